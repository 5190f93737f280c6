// Connect, Reconnect and the guarded connect of the route tests. A connect checks the account,
// registers this device's key, fetches the plan, chooses a route, takes the tunnel identity
// lock, checks the tunnel is idle, writes the protected configuration and starts the tunnel
// service; it returns once the service was started and the monitor takes over from there.
// The want/busy pair makes connects exclusive, and a Disconnect that arrives during a connect
// wins before anything is installed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "client/api/records.h"
#include "client/routes/plan.h"
#include "client/routes/probe.h"
#include "client/tunnel/records.h"
#include "client/tunnel/service.h"
#include "internal/base/json.h"

namespace kelvor::core {
class App;
class OperationTable;
}  // namespace kelvor::core

namespace kelvor::tunnel {

inline constexpr const char* kErrSelectionChanged =
    "Selected connection mode or server changed. Try again.";
inline constexpr const char* kErrTestRunning = "Wait for the ping test to finish.";
inline constexpr const char* kErrLoginAgain = "Please log in again.";
inline constexpr const char* kErrCancelled = "Connection cancelled.";

// What connecting calls outside this file; the defaults are the program's own.
struct connectDeps {
  std::function<Result<api::account>(core::App&)> account;
  // POST "/api/device" with the body; the answer goes to *out.
  std::function<Error(const Context&, const std::string& token, const Json& body, Json* out)>
      registerDevice;
  std::function<void(core::App&)> sessionExpired;
  std::function<Result<routes::plan>(const Context&, std::string_view token)> fetchPlan;
  routes::PingFunc ping;  // entry pings; pingSized when empty
  // The app-routing preparation; the device configuration stays as the service sent it while
  // it is not part of the build.
  std::function<Error(core::App&, deviceConfig&, const std::string& token)> prepareGamesOnly;
  std::function<Error(const std::string& folder)> ensureDLL;
  std::function<Error(const std::string& text)> writeConfig;
  std::function<std::string()> hostName;
  serviceTimings timings;
  std::chrono::milliseconds entryPingLimit{3000};
  std::chrono::milliseconds reconnectPause{500};
};

// Fills every empty member with the program's own.
connectDeps withDefaults(connectDeps d);

Error Connect(core::App& app, const connectDeps& d);
// With a non-empty mode, connects only while the stored mode and its selected route are still
// exactly the expected ones.
Error connectMode(core::App& app, const std::string& mode, const std::string& route,
                  const connectDeps& d);
Error Reconnect(core::App& app, const connectDeps& d);

// Binds Connect, Disconnect and Reconnect.
void bindTunnelOperations(core::OperationTable& table, connectDeps d = {});

}  // namespace kelvor::tunnel
