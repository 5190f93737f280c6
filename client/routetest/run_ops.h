// The test runs over the application object: the page's TestRoutes, TestAllRoutes,
// RouteTestProgress, CancelRouteTest and ConnectBestRoute, and testPaths, the one run they and
// the console diagnosis share. A run holds the tunnel identity lock from start to finish,
// stops as "cancelled" when the tunnel service shows up, and stores a result only while the
// session, the device key, the mode and the run's scan id are still the ones it started with.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/state.h"
#include "client/routes/plan.h"
#include "client/routes/probe.h"
#include "client/routes/progress.h"
#include "client/routes/score.h"
#include "client/routetest/runs.h"
#include "client/tunnel/connect.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace kelvor::core {
class App;
class OperationTable;
}  // namespace kelvor::core

namespace kelvor::routetest {

inline constexpr const char* kErrTestBusy = "Disconnect and finish the current test first.";
inline constexpr const char* kErrNoRoutesToTest = "No matching routes to test.";
inline constexpr const char* kErrConnectBestBusy = "Disconnect and finish testing first.";
inline constexpr const char* kErrConnectBestChanged = "Connection mode changed. Try again.";
inline constexpr const char* kErrNoPassedRoute =
    "No route passed a recent test. Test all servers or select a route manually.";

// What a run calls outside this folder; empty members get the program's own.
struct testRunDeps {
  std::function<Result<routes::plan>(const Context&, std::string_view token)> fetchPlan;
  // POST "/api/device" with the body; the answer goes to *out.
  std::function<Error(const Context&, const std::string& token, const Json& body, Json* out)>
      registerDevice;
  routes::PingFunc ping;  // entry pings; pingSized when empty
  probeFunc probe;        // probePath when empty
  std::function<std::string()> hostName;
  std::chrono::milliseconds deadline{120000};
  std::chrono::milliseconds watchEvery{200};
  tunnel::connectDeps connect;  // ConnectBestRoute's connect
};
testRunDeps withDefaults(testRunDeps d);

// One run over p with the state copy st: the lock, the idle check, the tunnel watch, the
// device registration, the probes and the entry pings. Returns the run's context error (none
// when every route was tested in time) or a setup error.
Error testPaths(core::App& app, const Context& ctx, const routes::plan& p,
                const core::localState& st, const testRunDeps& d);

// The rows of the whole mode after testing the routes the arguments narrow to.
Result<std::vector<routes::routeRow>> TestRoutes(core::App& app, const std::string& id,
                                                 const std::string& entry, const std::string& kind,
                                                 const testRunDeps& d);
// The progress with the rows of the last run's routes.
routes::routeTestProgress RouteTestProgress(core::App& app);
void CancelRouteTest(core::App& app);
// Connects through the best route of a fresh passing test and keeps it as the mode's
// selection; returns its id.
Result<std::string> ConnectBestRoute(core::App& app, const testRunDeps& d);

// Binds TestRoutes, TestAllRoutes, RouteTestProgress, CancelRouteTest and ConnectBestRoute.
void bindRouteTestOperations(core::OperationTable& table, testRunDeps d = {});

}  // namespace kelvor::routetest
