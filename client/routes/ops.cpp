/*
 * Route operations over the shared App state. setRouteMode and setRoute take app.mu, refuse while
 * a connection or test is active, save state, and roll the in-memory value back if the save fails.
 * A successful change increments routeEpoch and clears the cached preview and suggestion.
 * routeRows reads the mode, token and epoch under the lock and fetches the plan unlocked. It then
 * locks again and checks the token and epoch before building rows. bindRouteOperations exposes all
 * three under names in an OperationTable.
 */
#include "client/routes/ops.h"

#include <mutex>

#include "client/core/app.h"
#include "client/core/operations.h"
#include "client/routes/fetch.h"
#include "client/routes/routeid.h"
#include "internal/base/json.h"

namespace kelvor::routes {

namespace {

// Caller must hold app.mu. Any one of the four flags counts as an active connection.
bool connectionActiveLocked(const core::App& app) {
  return app.busy || app.want || app.tunnelUp || app.routeTesting;
}

// The zero time point makes the next preview due at once; -1 means no measured preview.
void clearPreviewLocked(core::App& app) {
  app.previewAt = Clock::TimePoint{};  // a new preview is due at once
  app.previewMs = -1;
  app.previewRoute.clear();
}

void clearSuggestionLocked(core::App& app) {
  app.suggest.reset();
  app.suggestCandidate.clear();
  app.suggestN = 0;
}

}  // namespace

// Returns an empty Error, which callers treat as success.
Error tunnelIdleAlways() {
  return {};
}

// The mode check needs no lock. Setting the mode already in force returns success before the busy
// check and the guard, so it succeeds even while connected. The guard runs under the lock, only
// after the busy checks pass.
Error setRouteMode(core::App& app, const std::string& mode, const TunnelGuard& guard) {
  if (!isConnectionMode(mode)) return Error::make(kErrInvalidMode);
  {
    std::lock_guard<std::mutex> lock(app.mu);
    if (app.st.connectionMode() == mode) return {};
    if (connectionActiveLocked(app) || app.testProgress.Running) {
      return Error::make(kErrModeBusy);
    }
    if (guard) {
      if (Error err = guard()) return err;
    }
    // Kept so a failed save can restore the old mode before any cached state has been reset.
    std::string previous = app.st.RouteMode;
    app.st.RouteMode = mode;
    if (Error err = app.saveStateLocked()) {
      app.st.RouteMode = previous;
      return err;
    }
    // Cached state is cleared only after a successful save. pathResults is kept, because fresh()
    // compares modes when a result is used. The new progress keeps ScanID, and its other fields
    // take routeTestProgress defaults apart from Mode.
    app.routeEpoch++;
    clearPreviewLocked(app);
    app.route.reset();
    app.entryPings.clear();
    clearSuggestionLocked(app);
    app.testPlan.reset();
    routeTestProgress fresh;
    fresh.Mode = mode;
    fresh.ScanID = app.testProgress.ScanID;
    app.testProgress = std::move(fresh);
  }
  // Sent after the lock scope has ended.
  app.emit("route-mode", Json(mode));
  return {};
}

// Only the four connection flags block a route change; testProgress is not consulted. The id must
// have the current mode's form, and empty means Auto.
Error setRoute(core::App& app, const std::string& id) {
  std::lock_guard<std::mutex> lock(app.mu);
  if (connectionActiveLocked(app)) return Error::make(kErrRouteBusy);
  if (!routeIDMatchesMode(id, app.st.connectionMode())) return Error::make(kErrInvalidRoute);
  std::string previous = app.st.selectedRoute();
  app.st.setSelectedRoute(id);
  if (Error err = app.saveStateLocked()) {
    app.st.setSelectedRoute(previous);
    return err;
  }
  // Incrementing the epoch makes a routeRows call that is still fetching return kErrModeChanged.
  // The live route and the entry pings are kept.
  app.routeEpoch++;
  clearPreviewLocked(app);
  clearSuggestionLocked(app);
  return {};
}

Result<std::vector<routeRow>> routeRows(core::App& app, const PlanFetcher& fetch) {
  std::string mode, token;
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    mode = app.st.connectionMode();
    token = app.st.Token;
    epoch = app.routeEpoch;
  }
  // Checked before fetching, so no request goes out without a session token.
  if (token.empty()) return Error::make("not logged in");
  auto fetched = fetch(app.ctx(), token);
  if (!fetched.ok()) return fetched.error();

  std::lock_guard<std::mutex> lock(app.mu);
  // The user may have changed the mode, the route or the session while the plan was on its
  // way; rows for the old situation would mark the wrong route.
  if (app.st.Token != token || app.routeEpoch != epoch) return Error::make(kErrModeChanged);
  // Narrows the plan to the mode captured before the fetch; the epoch check has just shown that
  // this mode is still in force.
  plan p = planForMode(*fetched, mode);
  std::string chosen = app.st.selectedRoute();
  // While the tunnel is up, its active route is marked chosen, even if the saved selection
  // differs.
  if (app.tunnelUp && app.route) chosen = app.route->Route.ID;
  auto rows = measuredRouteTable(p, app.entryPings, chosen, app.pathResults, app.clock().now());
  // The live ping replaces the chosen row's measured value only when it is positive.
  if (app.tunnelUp && app.pingMs > 0) {
    for (auto& row : rows) {
      if (row.Chosen) row.Measured = app.pingMs;
    }
  }
  return rows;
}

void bindRouteOperations(core::OperationTable& table, TunnelGuard guard, PlanFetcher fetch) {
  // A null fetcher falls back to fetchPlan.
  if (!fetch) fetch = fetchPlan;
  // Each binding reads its argument at index 0 with argString. The SetRouteMode and SetRoute
  // bindings return JSON null on success through noResult.
  table.bind("SetRouteMode", [guard](core::App& app, const Json& args) -> Result<Json> {
    return core::noResult(setRouteMode(app, core::argString(args, 0), guard));
  });
  table.bind("SetRoute", [](core::App& app, const Json& args) -> Result<Json> {
    return core::noResult(setRoute(app, core::argString(args, 0)));
  });
  table.bind("Routes", [fetch](core::App& app, const Json&) -> Result<Json> {
    auto rows = routeRows(app, fetch);
    if (!rows.ok()) return rows.error();
    return Json(*rows);
  });
}

}  // namespace kelvor::routes
