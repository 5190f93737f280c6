/*
 * Tests App through its hooks and a recording window shell. Each test builds an App over a fresh
 * key-file protection in a temporary root and replaces chosen hooks with counters or step lists.
 * It then drives startup, events, closing or shutdown and checks what the App did. App fields such
 * as lastErr, want and probed are read and written directly, always under app->mu.
 */
#include "client/core/app.h"

#include <mutex>
#include <vector>

#include "client/core/testenv.h"
#include "internal/base/json.h"
#include "platform/protect.h"

namespace kelvor::core {
namespace {

// Records what the back end asks of the window.
class RecordingShell : public WindowShell {
 public:
  // Records the event name, then a space and the payload JSON when there is one:
  // emit("route-mode", "\"direct\"") gives route-mode "direct".
  void emit(std::string_view event, const std::string* payload) override {
    std::lock_guard lk(mu);
    events.push_back(std::string(event) + (payload ? " " + *payload : ""));
  }
  void show() override { log("show"); }
  void minimize() override { log("minimize"); }
  void unminimize() override { log("unminimize"); }
  void setAlwaysOnTop(bool on) override { log(on ? "top" : "untop"); }
  void log(const char* s) {
    std::lock_guard lk(mu);
    commands.push_back(s);
  }
  std::mutex mu;
  std::vector<std::string> events, commands;
};

// Route ids in JSON carry their ">" in the HTML-safe form.
std::string escaped(std::string id) {
  size_t pos = id.find('>');
  return pos == std::string::npos ? id : id.replace(pos, 1, "\\u003e");
}

class AppTest : public testing::TempRoot {
 protected:
  std::unique_ptr<App> makeApp(localState st, AppHooks hooks = {}) {
    // dp is a member because cfg.protect keeps only its raw pointer, so the protection must
    // outlive the App; each call replaces it, so an earlier App must be gone first.
    dp = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                        (root / "keys/user.key").string(), "uid:1");
    AppConfig cfg;
    cfg.exe = "/opt/Kelvor/Kelvor.exe";
    cfg.state = std::move(st);
    cfg.protect = dp.get();
    cfg.hooks = std::move(hooks);
    return std::make_unique<App>(std::move(cfg));
  }
  std::unique_ptr<platform::DataProtection> dp;
};

TEST_F(AppTest, InfoNormalisesTheMode) {
  // Upper-case modes are lowered, and an unknown mode falls back to iran. The route comes from
  // SelectedRoute in iran mode and from SelectedDirectRoute in direct mode, so the bogus case
  // reports the empty iran route.
  struct Case {
    std::string mode, iran, direct;
    std::string wantMode, wantRoute;
  } cases[] = {
      {"IRAN", "ir-teh>de-fra", "direct>de-fra", "iran", "ir-teh>de-fra"},
      {"bogus", "", "direct>de-fra", "iran", ""},
      {"direct", "ir-teh>de-fra", "direct>de-fra", "direct", "direct>de-fra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    localState st;
    st.RouteMode = c.mode;
    st.SelectedRoute = c.iran;
    st.SelectedDirectRoute = c.direct;
    auto app = makeApp(st);
    InfoRecord info = app->Info();
    EXPECT_EQ(info.RouteMode, c.wantMode);
    EXPECT_EQ(info.SelectedRoute, c.wantRoute);
    EXPECT_FALSE(info.LoggedIn);
    EXPECT_EQ(info.Username, "");
    EXPECT_TRUE(info.GamesOnly);
    EXPECT_EQ(marshal(toJson(info)),
              R"({"route_mode":")" + c.wantMode + R"(","selected_route":")" + escaped(c.wantRoute) +
                  R"(","logged_in":false,"username":"","version":"1.6.1","games_only":true})");
  }
  // A stored token counts as signed in under the stored user name, and token() returns the token
  // itself.
  localState signedIn;
  signedIn.Token = "tok";
  signedIn.Username = "ali";
  auto app = makeApp(signedIn);
  EXPECT_TRUE(app->Info().LoggedIn);
  EXPECT_EQ(app->Info().Username, "ali");
  EXPECT_EQ(app->token(), "tok");
}

TEST_F(AppTest, EventsOnlyOnceTheWindowExistsAndClearError) {
  auto app = makeApp(localState{});
  app->emit("loggedout");  // no window yet: dropped
  RecordingShell shell;
  app->startup(&shell);
  app->emit("loggedout");
  app->emit("route-mode", Json("direct"));
  {
    std::lock_guard lk(app->mu);
    app->lastErr = "Something failed.";
  }
  app->ClearError();
  {
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->lastErr, "");
  }
  EXPECT_EQ(shell.events, (std::vector<std::string>{"loggedout", "route-mode \"direct\""}));
  // A second launch brings the window back: unminimize, show, then always-on-top set and cleared
  // again, so it is not left pinned.
  app->onSecondInstance({"x"}, "/");
  EXPECT_EQ(shell.commands, (std::vector<std::string>{"unminimize", "show", "top", "untop"}));
}

TEST_F(AppTest, StartupTakesOverARunningTunnelOrCleansSplitDNS) {
  // When the tunnel service is already running, it is taken over: want and probed are true and
  // there is no split-DNS cleanup. Otherwise cleanup runs once, and its error does not keep the
  // monitor from starting.
  for (bool running : {true, false}) {
    SCOPED_TRACE(running);
    int cleanups = 0, monitors = 0;
    AppHooks hooks;
    hooks.tunnelServiceActive = [&](App&) { return running; };
    hooks.cleanupSplit = [&](App&) {
      ++cleanups;
      return Error::make("no rules file");
    };
    hooks.monitor = [&](App& a) {
      ++monitors;
      a.ctx().wait();  // runs until shutdown
    };
    auto app = makeApp(localState{}, hooks);
    RecordingShell shell;
    app->startup(&shell);
    {
      std::lock_guard lk(app->mu);
      EXPECT_EQ(app->want, running);
      EXPECT_EQ(app->probed, running);
    }
    // shutdown must end the context the monitor waits on, or this call would hang.
    app->shutdown();
    EXPECT_EQ(cleanups, running ? 0 : 1);
    EXPECT_EQ(monitors, 1);
  }
}

TEST_F(AppTest, StopServicesStopsReleasesThenTheCompanion) {
  std::vector<std::string> steps;
  AppHooks hooks;
  hooks.stopReleaseServices = [&](App&) { steps.push_back("releases"); };
  hooks.stopDesktop = [&](App&) { steps.push_back("desktop"); };
  auto app = makeApp(localState{}, hooks);
  app->stopServices();
  EXPECT_EQ(steps, (std::vector<std::string>{"releases", "desktop"}));
}

TEST_F(AppTest, BeforeCloseHidesUnlessQuitting) {
  bool quitting = false;
  int stops = 0, hides = 0;
  AppHooks hooks;
  hooks.desktopQuitting = [&](App&) { return quitting; };
  hooks.stopTunnel = [&](App&) {
    ++stops;
    return Error::make("ignored");
  };
  hooks.hideWindow = [&](App&) { ++hides; };
  auto app = makeApp(localState{}, hooks);
  // While not quitting, the close is refused and the window is hidden instead.
  EXPECT_TRUE(app->beforeClose());
  EXPECT_EQ(hides, 1);
  quitting = true;
  // Once quitting, the close goes ahead even though stopTunnel fails; over both calls the tunnel
  // is stopped exactly once.
  EXPECT_FALSE(app->beforeClose());
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace kelvor::core
