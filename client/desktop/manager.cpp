#include "client/desktop/manager.h"

#include <algorithm>

#include "client/core/app.h"
#include "client/core/operations.h"
#include "client/desktop/launch.h"
#include "internal/base/log.h"
#include "internal/desktopbridge/endpoints.h"
#include "internal/desktopbridge/peer.h"
#include "platform/spawn.h"

namespace kelvor::desktop {

namespace {

using desktopbridge::Message;

// Brings back, minimised, a window that was hidden to an icon that is gone, so the user can
// still reach it from the taskbar.
void restoreMinimized(core::App& app) {
  if (core::WindowShell* s = app.shell()) {
    s->show();
    s->minimize();
  }
}

// Stops the ready timer: the wait ends without closing the connection.
struct ReadyTimer {
  Context ctx;
  CancelFunc cancel;
  uint64_t hook = 0;
  void stop() {
    if (hook) ctx.removeOnDone(hook);
    hook = 0;
    cancel();
  }
};

// Runs fn on a thread of its own that stopDesktop joins; threads that have finished are
// joined here already, so a companion that sends many messages leaves no pile behind.
void startWork(desktopManager& m, std::function<void()> fn) {
  std::list<desktopManager::Work> finished;
  {
    std::lock_guard lk(m.workMu);
    for (auto it = m.work.begin(); it != m.work.end();) {
      auto next = std::next(it);
      if (!it->claimed && it->done->load()) finished.splice(finished.end(), m.work, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    m.work.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        *done = true;
                      }),
                      done});
  }
  for (auto& w : finished) w.thread.join();
}

// Returns once every work thread but the caller's own has ended (QuitApp runs on one and
// stops the link). Several stops may run at once: each joins what it claims and waits for the
// threads the others claimed.
void joinWork(desktopManager& m) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lk(m.workMu);
  for (;;) {
    auto it = std::find_if(m.work.begin(), m.work.end(), [&](const desktopManager::Work& w) {
      return !w.claimed && w.thread.get_id() != self;
    });
    if (it != m.work.end()) {
      it->claimed = true;
      lk.unlock();
      it->thread.join();
      lk.lock();
      m.work.erase(it);
      m.workDone.notify_all();
      continue;
    }
    bool othersBusy = std::any_of(m.work.begin(), m.work.end(), [&](const desktopManager::Work& w) {
      return w.thread.get_id() != self;
    });
    if (!othersBusy) return;
    m.workDone.wait(lk);
  }
}

void act(core::App& app, desktopManager& m, const Message& msg, ReadyTimer& timer) {
  const std::string& k = msg.Kind;
  if (k == desktopbridge::kOpen) {
    ShowWindow(app);
  } else if (k == desktopbridge::kQuit) {
    // A new thread: quitting disconnects and stops this very loop.
    startWork(m, [&app] { QuitApp(app); });
  } else if (k == desktopbridge::kReady) {
    timer.stop();
    m.answered = true;
    std::lock_guard lk(m.mu);
    m.ready = true;
  } else if (k == desktopbridge::kUnready) {
    // A companion without an icon host answers this way at once: it is alive and is kept (it
    // says "ready" when a host appears); only the window is not hidden meanwhile.
    timer.stop();
    m.answered = true;
    bool restore = false;
    {
      std::lock_guard lk(m.mu);
      m.ready = false;
      restore = m.hidden.exchange(false);
    }
    if (restore) restoreMinimized(app);
  } else if (k == desktopbridge::kActivate) {
    ShowWindow(app);
    app.emit("desktop-open", core::Json(msg.Action));
  } else if (k == desktopbridge::kDisconnect) {
    if (m.cfg.disconnect) startWork(m, [&app, &m] { m.cfg.disconnect(app); });
  } else if (k == desktopbridge::kNoticeResult) {
    if (!msg.Body.empty()) logf("Windows notification: %s", msg.Body.c_str());
  }
}

void supervise(Context ctx, core::App& app, std::shared_ptr<desktopManager> m) {
  int failed = 0;  // runs in a row whose companion never answered
  while (!ctx.done()) {
    m->answered = false;
    Error err = runDesktop(ctx, app, *m);
    if (err && !ctx.done()) logf("desktop companion: %s", err.message().c_str());
    failed = m->answered ? 0 : failed + 1;
    if (ctx.sleep(restartPauseAfter(m->cfg.limits, failed))) break;
  }
}

}  // namespace

std::chrono::milliseconds restartPauseAfter(const DesktopLimits& limits, int failed) {
  auto pause = limits.restartPause;
  for (int i = 1; i < failed && pause < limits.maxRestartPause; ++i) pause *= 2;
  return std::min(pause, std::max(limits.restartPause, limits.maxRestartPause));
}

desktopManager::~desktopManager() {
  // The last owner may be the quit thread itself, which cannot wait for its own end.
  for (auto& w : work) {
    if (!w.thread.joinable()) continue;
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
}

Error runDesktop(const Context& ctx, core::App& app, desktopManager& m) {
  auto helper = ensureDesktopBinary(m.cfg.carried, m.cfg.helperDir);
  if (!helper) return helper.error();
  std::string pipe = desktopbridge::newPipeName(platform::currentProcessId());
  auto core = desktopbridge::ProcessPath(platform::currentProcessId());
  if (!core) return core.error();
  auto pid = launchDesktopHelper(*helper, pipe, *core, m.cfg.portable);
  if (!pid) return pid.error();
  m.pid = *pid;
  m.runs++;

  Result<std::shared_ptr<desktopbridge::Conn>> conn = Error::make("desktop companion not reached");
  for (int i = 0; i < m.cfg.limits.connectAttempts; ++i) {
    conn = desktopbridge::Connect(pipe, helper->path, *pid);
    if (conn) break;
    if (Error err = ctx.sleep(m.cfg.limits.connectPause)) return err;
  }
  if (!conn) return conn.error();
  return serveCompanion(ctx, app, m, *conn);
}

Error serveCompanion(const Context& ctx, core::App& app, desktopManager& m,
                     std::shared_ptr<desktopbridge::Conn> c) {
  uint64_t cancelHook = ctx.onDone([c] { (void)c->Close(); });
  if (ctx.done()) {
    (void)c->Close();
    return ctx.err();
  }
  // A companion that does not report its icon within the wait is given up.
  ReadyTimer timer;
  std::tie(timer.ctx, timer.cancel) = withTimeout(Context(), m.cfg.limits.readyWait);
  timer.hook = timer.ctx.onDone([c] { (void)c->Close(); });
  {
    std::lock_guard lk(m.mu);
    m.conn = c;
  }

  Error ended;
  for (;;) {
    auto msg = c->Receive();
    if (!msg) {
      ended = msg.error();
      break;
    }
    act(app, m, *msg, timer);
  }

  bool restore = false;
  {
    std::lock_guard lk(m.mu);
    m.ready = false;
    if (!ctx.done() && !m.quitting && m.hidden.exchange(false)) restore = true;
    if (m.conn == c) m.conn.reset();
  }
  if (restore) restoreMinimized(app);
  (void)c->Close();  // the companion ends by itself once its pipe closes
  timer.stop();
  if (cancelHook) ctx.removeOnDone(cancelHook);
  return ended;
}

void startDesktop(core::App& app, DesktopConfig cfg) {
  auto m = std::make_shared<desktopManager>(std::move(cfg));
  auto [ctx, cancel] = withCancel(app.ctx());
  m->cancel = cancel;
  {
    std::lock_guard lk(app.mu);
    app.desktop = m;
  }
  std::lock_guard lk(m->joinMu);
  m->loop = std::thread(supervise, ctx, std::ref(app), m);
}

std::shared_ptr<desktopManager> desktopState(core::App& app) {
  std::lock_guard lk(app.mu);
  return app.desktop;
}

void stopDesktop(core::App& app) {
  auto m = desktopState(app);
  if (!m) return;
  m->cancel();
  std::shared_ptr<desktopbridge::Conn> c;
  {
    std::lock_guard lk(m->mu);
    c = std::move(m->conn);
  }
  if (c) (void)c->Close();
  // Every stop returns only once the loop has ended (the shutdown hook relies on it while a
  // quit from the tray may be stopping it at the same time).
  {
    std::lock_guard lk(m->joinMu);
    if (m->loop.joinable() && m->loop.get_id() != std::this_thread::get_id()) m->loop.join();
  }
  // After the loop: no new work can start once it has ended.
  joinWork(*m);
}

bool desktopQuitting(core::App& app) {
  auto m = desktopState(app);
  if (m && m->quitting) return true;
  return m && m->cfg.updateInstalling && m->cfg.updateInstalling(app);
}

void hideWindow(core::App& app) {
  core::WindowShell* s = app.shell();
  if (auto m = desktopState(app)) {
    std::unique_lock lk(m->mu);
    if (m->ready) {
      m->hidden = true;
      if (s) s->hide();
      return;
    }
    m->hidden = false;
  }
  if (s) s->minimize();
}

void HideWindow(core::App& app) {
  hideWindow(app);
}

void ShowWindow(core::App& app) {
  if (auto m = desktopState(app)) {
    std::lock_guard lk(m->mu);
    m->hidden = false;
  }
  if (core::WindowShell* s = app.shell()) {
    s->unminimize();
    s->show();
  }
}

void MinimizeWindow(core::App& app) {
  if (core::WindowShell* s = app.shell()) s->minimize();
}

void ToggleMaximizeWindow(core::App& app) {
  if (core::WindowShell* s = app.shell()) s->toggleMaximize();
}

void QuitApp(core::App& app) {
  auto m = desktopState(app);
  if (m) m->quitting = true;
  if (m && m->cfg.disconnect) m->cfg.disconnect(app);
  if (m && m->cfg.stopReleaseServices) m->cfg.stopReleaseServices(app);
  stopDesktop(app);
  if (core::WindowShell* s = app.shell()) s->quit();
}

void showDesktopNotification(core::App& app, const std::string& id, const std::string& title,
                             const std::string& body, const std::string& action) {
  auto m = desktopState(app);
  if (!m || !m->ready) return;
  std::shared_ptr<desktopbridge::Conn> c;
  {
    std::lock_guard lk(m->mu);
    c = m->conn;
  }
  if (c) (void)c->Send(Message{std::string(desktopbridge::kNotify), id, title, body, action});
}

void bindDesktopOperations(core::OperationTable& table) {
  auto bind0 = [&](const char* name, void (*op)(core::App&)) {
    table.bind(name, [op](core::App& app, const core::Json&) -> Result<core::Json> {
      op(app);
      return core::Json(nullptr);
    });
  };
  bind0("HideWindow", HideWindow);
  bind0("ShowWindow", ShowWindow);
  bind0("MinimizeWindow", MinimizeWindow);
  bind0("ToggleMaximizeWindow", ToggleMaximizeWindow);
  bind0("QuitApp", QuitApp);
}

}  // namespace kelvor::desktop
