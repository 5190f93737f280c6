// The route operations of the page over the application object: changing the connection mode,
// choosing a route, and the server list. They change only local state, except Routes, which
// fetches the plan without holding the application lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/routes/plan.h"
#include "client/routes/score.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace kelvor::core {
class App;
class OperationTable;
}  // namespace kelvor::core

namespace kelvor::routes {

// The check that the tunnel is idle before the mode may change. Called with the application
// lock held; its error is returned to the page unchanged.
using TunnelGuard = std::function<Error()>;
// A guard that always reports the tunnel idle, for programs built without the tunnel.
Error tunnelIdleAlways();

// Where Routes gets its plan; fetchPlan in the program.
using PlanFetcher = std::function<Result<plan>(const Context& ctx, std::string_view token)>;

inline constexpr const char* kErrInvalidMode = "Invalid connection mode.";
inline constexpr const char* kErrModeBusy =
    "Disconnect and finish testing before changing connection mode.";
inline constexpr const char* kErrRouteBusy = "Disconnect first to change the route.";
inline constexpr const char* kErrInvalidRoute = "Invalid route.";
inline constexpr const char* kErrModeChanged = "Connection mode changed. Reload servers.";

// Changes the mode, resets the route state and sends "route-mode" (after releasing the lock).
// A failed save leaves the previous mode in force.
Error setRouteMode(core::App& app, const std::string& mode, const TunnelGuard& guard);
// Selects a route of the current mode (empty for Auto). A failed save leaves the previous
// selection in force.
Error setRoute(core::App& app, const std::string& id);
// The rows of the server list for the current mode.
Result<std::vector<routeRow>> routeRows(core::App& app, const PlanFetcher& fetch);

// Binds SetRouteMode, SetRoute and Routes. The guard defaults to tunnelIdleAlways until the
// tunnel is part of the build; the fetcher defaults to fetchPlan.
void bindRouteOperations(core::OperationTable& table, TunnelGuard guard = tunnelIdleAlways,
                         PlanFetcher fetch = nullptr);

}  // namespace kelvor::routes
