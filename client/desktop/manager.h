// The desktop companion link of the main program: keeps a companion running beside the window
// shell (writes it out, starts it as the desktop user, connects and checks it, acts on its
// messages, forwards notices, starts a fresh one 5 seconds after any failure), and owns the
// window operations, including whether closing the window hides it to the tray (only while a
// companion reports its icon present) or minimises it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/desktop/carried.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/desktopbridge/conn.h"
#include "platform/process.h"

namespace kelvor::core {
class App;
class OperationTable;
}  // namespace kelvor::core

namespace kelvor::desktop {

// The waits of the link; tests shorten them.
struct DesktopLimits {
  int connectAttempts = 100;
  std::chrono::milliseconds connectPause{100};
  std::chrono::milliseconds readyWait{10000};
  std::chrono::milliseconds restartPause{5000};
  // Runs that end before their companion answers (no desktop user, a companion that cannot
  // start) are retried ever more slowly, up to this pause, rather than every 5 seconds for the
  // whole life of the program.
  std::chrono::milliseconds maxRestartPause{300000};
};

// The pause before the next companion start, after `failed` runs in a row ended without an
// answer from their companion: restartPause, doubled for each such run past the first, at most
// maxRestartPause.
std::chrono::milliseconds restartPauseAfter(const DesktopLimits& limits, int failed);

// What the link needs from the rest of the program; the composition root fills it in.
struct DesktopConfig {
  std::string_view carried;  // the gzip stream of the companion
  std::string helperDir;     // where it is written
  bool portable = false;
  DesktopLimits limits;
  std::function<void(core::App&)> disconnect;           // Disconnect of the tunnel
  std::function<void(core::App&)> stopReleaseServices;  // before the link stops at quit
  std::function<bool(core::App&)> updateInstalling;     // the update state is "installing"
};

class desktopManager {
 public:
  explicit desktopManager(DesktopConfig c) : cfg(std::move(c)) {}
  ~desktopManager();
  const DesktopConfig cfg;

  std::mutex mu;  // guards conn and the changes of ready and hidden tied to window actions
  std::shared_ptr<desktopbridge::Conn> conn;  // guarded by mu
  CancelFunc cancel;
  std::atomic<bool> ready{false};
  // The companion of the current run has answered, with "ready" or with "unready" (it runs
  // but has no icon host); it is kept either way.
  std::atomic<bool> answered{false};
  std::atomic<bool> hidden{false};
  std::atomic<bool> quitting{false};
  std::mutex joinMu;  // held while a stop waits for the loop, so every stop returns after it
  std::thread loop;   // guarded by joinMu once started
  // The threads that act on the companion's "quit" and "disconnect", joined by stopDesktop so
  // that none outlives the application.
  struct Work {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    bool claimed = false;  // a stop is joining it
  };
  std::mutex workMu;
  std::condition_variable workDone;         // a claimed thread was joined
  std::list<Work> work;                     // guarded by workMu
  std::atomic<platform::ProcessId> pid{0};  // the companion of the current run
  std::atomic<int> runs{0};                 // companion starts so far (the log and tests read it)
};

// Life of the link.
void startDesktop(core::App& app, DesktopConfig cfg);
void stopDesktop(core::App& app);
std::shared_ptr<desktopManager> desktopState(core::App& app);
bool desktopQuitting(core::App& app);

// Window operations.
void hideWindow(core::App& app);
void HideWindow(core::App& app);
void ShowWindow(core::App& app);
void MinimizeWindow(core::App& app);
void ToggleMaximizeWindow(core::App& app);
void QuitApp(core::App& app);

// Sends a notice when a companion is ready; otherwise the notice is dropped.
void showDesktopNotification(core::App& app, const std::string& id, const std::string& title,
                             const std::string& body, const std::string& action);

// One companion run from start to end; returns what ended it.
Error runDesktop(const Context& ctx, core::App& app, desktopManager& m);
// The connected part of a run: acts on the companion's messages until the connection ends
// (closed by the companion, the ready timer or the context); returns what ended it.
Error serveCompanion(const Context& ctx, core::App& app, desktopManager& m,
                     std::shared_ptr<desktopbridge::Conn> c);

// Binds HideWindow, ShowWindow, MinimizeWindow, ToggleMaximizeWindow and QuitApp.
void bindDesktopOperations(core::OperationTable& table);

}  // namespace kelvor::desktop
