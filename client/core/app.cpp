/*
 * App is the application object. Its constructor fills any missing clock, protection or service
 * manager with the system ones, and creates a cancellable context. startup stores the window shell
 * and then runs the hooks in order: desktop link, release services, then either takes over a
 * surviving tunnel or cleans up split DNS. It then starts the monitor thread. shutdown clears the
 * shell so no more events reach the page, cancels the context and joins the monitor thread.
 */
#include "client/core/app.h"

#include "client/core/version.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "platform/protect.h"
#include "platform/service_manager.h"

namespace kelvor::core {

Json toJson(const InfoRecord& info) {
  Json j;
  j["route_mode"] = info.RouteMode;
  j["selected_route"] = info.SelectedRoute;
  j["logged_in"] = info.LoggedIn;
  j["username"] = info.Username;
  j["version"] = info.Version;
  j["games_only"] = info.GamesOnly;
  return j;
}

// Null pointers in the config are replaced by the system defaults; ctx_ is a root context that
// only shutdown cancels.
App::App(AppConfig cfg)
    : exe(std::move(cfg.exe)),
      hooks(std::move(cfg.hooks)),
      st(std::move(cfg.state)),
      pingMs(cfg.pingMs),
      previewMs(cfg.previewMs),
      clock_(cfg.clock ? cfg.clock : &systemClock()),
      protect_(cfg.protect ? cfg.protect : &platform::userDataProtection()),
      services_(cfg.services ? cfg.services : &platform::systemServiceControl()) {
  auto [ctx, cancel] = withCancel(Context());
  ctx_ = ctx;
  cancelCtx_ = cancel;
}

// Runs shutdown so the monitor thread is joined before the members it uses are destroyed.
App::~App() {
  shutdown();
}

namespace {
void notBuilt(const char* step) {
  logf("%s: not built yet", step);
}
}  // namespace

void App::startup(WindowShell* shell) {
  // Stored first so hooks can already emit events to the page.
  shell_.store(shell);
  if (hooks.startDesktop) {
    hooks.startDesktop(*this);
  } else {
    notBuilt("desktop companion link");
  }
  if (hooks.startReleaseServices) {
    hooks.startReleaseServices(*this);
  } else {
    notBuilt("release services");
  }
  // Split clean-up runs only when no tunnel survived, so a live tunnel's rules are left alone.
  if (hooks.tunnelServiceActive && hooks.tunnelServiceActive(*this)) {
    // A tunnel survived a restart of the window program: the monitor takes it over.
    std::lock_guard lk(mu);
    want = true;
    startedAt = clock_->now();
    probed = true;
  } else {
    if (!hooks.tunnelServiceActive) notBuilt("tunnel service query");
    if (hooks.cleanupSplit) {
      if (Error err = hooks.cleanupSplit(*this)) logf("split cleanup: %s", err.message().c_str());
    } else {
      notBuilt("split DNS clean-up");
    }
  }
  // Read under mu, then logged after the lock is released.
  int savedMTU;
  {
    std::lock_guard lk(mu);
    savedMTU = st.MTU;
  }
  logf("app %s started (saved mtu %d)", std::string(kProgramVersion).c_str(), savedMTU);
  if (hooks.monitor) {
    // Captures this; shutdown joins the thread before App goes away.
    monitorThread_ = std::thread([this] { hooks.monitor(*this); });
  } else {
    notBuilt("connection monitor");
  }
}

bool App::beforeClose() {
  // This path returns false; the other paths return true.
  if (hooks.desktopQuitting && hooks.desktopQuitting(*this)) {
    if (hooks.stopTunnel) (void)hooks.stopTunnel(*this);
    return false;
  }
  if (hooks.hideWindow) {
    hooks.hideWindow(*this);
    return true;
  }
  // Without the companion link there is no tray to hide to: minimise instead.
  if (WindowShell* s = shell()) s->minimize();
  return true;
}

void App::onSecondInstance(const std::vector<std::string>&, const std::string&) {
  WindowShell* s = shell();
  if (!s) return;
  // Setting and then clearing always-on-top leaves the window not topmost.
  s->unminimize();
  s->show();
  s->setAlwaysOnTop(true);
  s->setAlwaysOnTop(false);
}

void App::stopServices() {
  if (hooks.stopReleaseServices) {
    logf("shutdown: stopping the release services");
    hooks.stopReleaseServices(*this);
  } else {
    notBuilt("stopping the release services");
  }
  if (hooks.stopDesktop) {
    logf("shutdown: stopping the desktop companion link");
    hooks.stopDesktop(*this);
  } else {
    notBuilt("stopping the desktop companion link");
  }
}

void App::shutdown() {
  // The window is gone: events from threads still winding down must not reach it.
  shell_.store(nullptr);
  // Cancelled before the join so a monitor waiting on ctx can return.
  cancelCtx_();
  if (monitorThread_.joinable()) monitorThread_.join();
}

InfoRecord App::Info() {
  std::lock_guard lk(mu);
  InfoRecord info;
  info.RouteMode = st.connectionMode();
  info.SelectedRoute = st.selectedRoute();
  // Logged in means a token is stored; GamesOnly is always true.
  info.LoggedIn = !st.Token.empty();
  info.Username = st.Username;
  info.Version = std::string(kProgramVersion);
  info.GamesOnly = true;
  return info;
}

void App::ClearError() {
  std::lock_guard lk(mu);
  lastErr.clear();
}

std::string App::token() {
  std::lock_guard lk(mu);
  return st.Token;
}

void App::emit(std::string_view event) {
  if (WindowShell* s = shell()) s->emit(event, nullptr);
}

void App::emit(std::string_view event, const Json& payload) {
  if (WindowShell* s = shell()) {
    std::string text = marshal(payload);
    s->emit(event, &text);
  }
}

// Saves through the protection given at construction.
Error App::saveStateLocked() {
  return st.save(*protect_);
}

}  // namespace kelvor::core
