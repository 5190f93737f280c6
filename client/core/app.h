// App: the one application object of the windowed program. It holds the per-user state and the
// connection, route and test state that the connect, monitor, planning and test code share,
// and it sends events to the page. Each subsystem's bound operations live in that subsystem's
// folder as functions over an App&; the operation table (operations.h) binds them by name.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/approuting/definition.h"
#include "client/core/state.h"
#include "client/routes/progress.h"
#include "client/tunnel/records.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace kelvor::platform {
class DataProtection;
class ServiceControl;
}  // namespace kelvor::platform

namespace kelvor::update {
class releaseManager;
}

namespace kelvor::desktop {
class desktopManager;
}

namespace kelvor::core {

using Json = nlohmann::ordered_json;

// The window context: where events go and the window commands the back end may give. The
// bridge implements it; tests use a recording fake.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Sends an event to the page; payloadJSON is null for an event without a payload.
  virtual void emit(std::string_view event, const std::string* payloadJSON) = 0;
  virtual void show() {}
  virtual void hide() {}
  virtual void minimize() {}
  virtual void unminimize() {}
  virtual void toggleMaximize() {}
  virtual void setAlwaysOnTop(bool) {}
  virtual void quit() {}
};

// The record Info returns to the page.
struct InfoRecord {
  std::string RouteMode;
  std::string SelectedRoute;
  bool LoggedIn = false;
  std::string Username;
  std::string Version;
  bool GamesOnly = true;
};
Json toJson(const InfoRecord& info);

// Steps of the life-cycle hooks that belong to other subsystems. The composition root fills
// them in; an empty one is skipped with a log line saying it is not built yet.
struct AppHooks {
  std::function<void(class App&)> startDesktop;
  std::function<void(class App&)> startReleaseServices;
  std::function<void(class App&)> stopReleaseServices;
  std::function<void(class App&)> stopDesktop;
  // True when the tunnel service is starting or running (a tunnel that survived a restart).
  std::function<bool(class App&)> tunnelServiceActive;
  std::function<Error(class App&)> cleanupSplit;
  std::function<void(class App&)> monitor;  // runs on its own thread
  std::function<bool(class App&)> desktopQuitting;
  std::function<Error(class App&)> stopTunnel;
  std::function<void(class App&)> hideWindow;
  // Installs the carried routing engine in the machine data folder and verifies it.
  std::function<Error(class App&)> ensureAppRouter;
};

struct AppConfig {
  std::string exe;
  localState state;
  int pingMs = -1;
  int previewMs = -1;
  const Clock* clock = nullptr;                  // systemClock() when null
  platform::DataProtection* protect = nullptr;   // the user-scope protection when null
  platform::ServiceControl* services = nullptr;  // the system's service manager when null
  AppHooks hooks;
};

class App {
 public:
  explicit App(AppConfig cfg);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Life-cycle hooks called by the window shell.
  void startup(WindowShell* shell);
  bool beforeClose();
  void onSecondInstance(const std::vector<std::string>& args, const std::string& cwd);
  // The shell's shutdown hook: stops the release services, then the companion link (each
  // skipped with a log line when not part of this build). shutdown runs after it.
  void stopServices();
  // Ends background work started by startup (the shell's shutdown hook calls it last).
  void shutdown();

  // Bound operations of the application core.
  InfoRecord Info();
  void ClearError();

  // The stored session token, read under mu.
  std::string token();

  // Sends an event to the page once the window context exists; call without mu held.
  void emit(std::string_view event);
  void emit(std::string_view event, const Json& payload);

  // The context of the window shell: parent of service calls made for the page. Ends at
  // shutdown.
  const Context& ctx() const { return ctx_; }
  bool hasWindow() const { return shell_.load() != nullptr; }
  WindowShell* shell() const { return shell_.load(); }
  const Clock& clock() const { return *clock_; }
  platform::DataProtection& protection() const { return *protect_; }
  platform::ServiceControl& services() const { return *services_; }
  const std::string exe;
  AppHooks hooks;

  // Saves st; expects mu held.
  Error saveStateLocked();

  // The main mutex; guards every field below. Never held across a service call, a ping, a
  // file write of the router configuration or a wait. Lock order: catalogMu before mu.
  std::mutex mu;
  localState st;                 // guarded by mu
  bool want = false;             // guarded by mu
  bool busy = false;             // guarded by mu
  Clock::TimePoint startedAt;    // guarded by mu
  std::string lastErr;           // guarded by mu
  int pingMs = -1;               // guarded by mu
  uint64_t prevRx = 0;           // guarded by mu
  uint64_t prevTx = 0;           // guarded by mu
  Clock::TimePoint prevAt;       // guarded by mu
  uint64_t baseRx = 0;           // guarded by mu
  uint64_t baseTx = 0;           // guarded by mu
  Clock::TimePoint acctChecked;  // guarded by mu
  int mtu = 0;                   // guarded by mu
  bool tunnelUp = false;         // guarded by mu
  bool probed = false;           // guarded by mu
  Clock::TimePoint lastReport;   // guarded by mu
  int previewMs = -1;            // guarded by mu
  std::string previewRoute;      // guarded by mu
  Clock::TimePoint previewAt;    // guarded by mu
  bool previewing = false;       // guarded by mu
  bool routeTesting = false;     // guarded by mu
  uint64_t routeEpoch = 0;       // guarded by mu
  uint64_t routeScanID = 0;      // guarded by mu

  // Route planning and test runs.
  std::optional<routes::routeChoice> route;    // guarded by mu
  routes::entryPingTable entryPings;           // guarded by mu
  std::optional<routes::routeChoice> suggest;  // guarded by mu
  std::string suggestCandidate;                // guarded by mu
  int suggestN = 0;                            // guarded by mu
  routes::pathResultTable pathResults;         // guarded by mu
  routes::routeTestProgress testProgress;      // guarded by mu
  std::optional<routes::plan> testPlan;        // guarded by mu

  // The tunnel connection.
  std::optional<tunnel::deviceConfig> dev;      // guarded by mu
  std::vector<tunnel::liveSample> liveSamples;  // guarded by mu
  CancelFunc testCancel;                        // guarded by mu: ends a running route test run

  // Records owned by later subsystems are added here beside their guard.
  std::shared_ptr<desktop::desktopManager> desktop;  // guarded by mu; set once by startDesktop

  // Updates: the release manager, created on first use (client/update/manager.h).
  std::mutex releaseMu;
  std::shared_ptr<update::releaseManager> releases;  // guarded by releaseMu

  // The app catalogue: the last discovery and its time (zero until the first one). Taken
  // before mu when both are needed; held for a whole discovery.
  std::mutex catalogMu;
  std::vector<approuting::appDefinition> catalog;  // guarded by catalogMu
  Clock::TimePoint catalogAt;                      // guarded by catalogMu

 private:
  Context ctx_;
  CancelFunc cancelCtx_;
  std::atomic<WindowShell*> shell_{nullptr};
  const Clock* clock_;
  platform::DataProtection* protect_;
  platform::ServiceControl* services_;
  std::thread monitorThread_;
};

}  // namespace kelvor::core
