/*
 * Two background jobs over the shared application object, each taking a snapshot under app.mu,
 * doing its network work unlocked, then locking again to publish only if the snapshot still holds.
 * previewBest fetches the plan, pings its entry targets within a time limit and stores the pings
 * and the measured estimate. reportAndReplan posts live figures, refetches the plan and counts
 * consecutive reports in which one other tested route beats the connected one.
 */
#include "client/tunnel/preview.h"

#include <cmath>
#include <mutex>

#include "client/api/client.h"
#include "client/core/app.h"
#include "client/routes/fetch.h"
#include "client/routes/score.h"
#include "client/tunnel/monitor.h"
#include "internal/base/log.h"
#include "platform/icmp.h"

namespace kelvor::tunnel {

// Taken by value, so only this copy is filled; a member the caller set is kept as is.
previewDeps withDefaults(previewDeps d) {
  if (!d.fetchPlan) d.fetchPlan = routes::fetchPlan;
  if (!d.ping) d.ping = platform::pingSized;
  if (!d.report) {
    d.report = [](const Context& ctx, const std::string& token, const Json& body) {
      return api::call(ctx, "POST", "/api/report", token, &body, nullptr);
    };
  }
  if (!d.reportAt) {
    d.reportAt = [](const Context& ctx, const std::string& base, const std::string& token,
                    const Json& body) {
      return api::callAt(ctx, base, "POST", "/api/report", token, &body, nullptr);
    };
  }
  return d;
}

namespace {

// Caller holds app.mu; dropping the candidate along with the suggestion makes any later better
// route count from zero.
void clearSuggestionLocked(core::App& app) {
  app.suggest.reset();
  app.suggestCandidate.clear();
  app.suggestN = 0;
}

}  // namespace

void previewBest(core::App& app, const previewDeps& deps) {
  const previewDeps d = withDefaults(deps);
  std::string mode, selected, token;
  uint64_t epoch = 0, scan = 0;
  {
    std::lock_guard lk(app.mu);
    mode = app.st.connectionMode();
    selected = app.st.selectedRoute();
    token = app.st.Token;
    epoch = app.routeEpoch;
    scan = app.routeScanID;
  }
  // Its destructor runs on every return below; declared before lk, it outlives lk, so app.mu is
  // already released when it locks again.
  struct finish {
    core::App& app;
    const std::string& token;
    uint64_t epoch;
    ~finish() {
      std::lock_guard lk(app.mu);
      app.previewing = false;
      // A mode or session change meanwhile leaves previewAt cleared, so the next preview
      // for the new situation starts at once.
      if (app.st.Token == token && app.routeEpoch == epoch) app.previewAt = app.clock().now();
    }
  } done{app, token, epoch};

  if (token.empty()) return;
  auto fetched = d.fetchPlan(app.ctx(), token);
  if (!fetched.ok()) return;
  routes::plan p = routes::planForMode(*fetched, mode);
  auto [limited, cancel] = withTimeout(app.ctx(), d.pingLimit);
  routes::entryPingTable pings =
      routes::pingEntries(limited, routes::planProbeTargets(p), app.clock(), d.ping);
  cancel();

  std::lock_guard lk(app.mu);
  auto choice = routes::selectMeasuredRoute(p, app.pathResults, selected, app.clock().now());
  // A new session, mode or route scan, a running route test or a connection under way makes the
  // result stale, so nothing is stored, not even the pings.
  if (app.st.Token != token || app.routeEpoch != epoch || app.routeScanID != scan ||
      app.routeTesting || app.want || app.busy || app.tunnelUp) {
    return;
  }
  app.entryPings = std::move(pings);
  if (choice.ok()) {
    // Rounds halves up: an estimate of 40.5 gives floor(41.0) = 41.
    app.previewMs = static_cast<int>(std::floor(choice->Estimate + 0.5));
    app.previewRoute = choice->describe();
  } else {
    app.previewMs = -1;
    app.previewRoute.clear();
  }
}

void reportAndReplan(core::App& app, const previewDeps& deps) {
  const previewDeps d = withDefaults(deps);
  std::optional<routes::routeChoice> current;
  int ping = -1;
  std::string token, tunnelAPI;
  bool up = false;
  {
    std::lock_guard lk(app.mu);
    current = app.route;
    ping = app.pingMs;
    token = app.st.Token;
    tunnelAPI = app.st.TunnelAPI;
    up = app.tunnelUp;
  }
  if (!current || token.empty()) return;

  // A ping of 0 or -1 means no live measurement yet: no report, but the plan is still fetched
  // again.
  if (ping > 0) {
    Json body{{"route", current->Route.ID},
              {"entry_ms", current->EntryMs < 0 ? 0.0 : current->EntryMs},
              {"tunnel_ms", ping}};
    Error err;
    bool sent = false;
    if (up && !tunnelAPI.empty()) {
      // Inside the tunnel the report measures the same path the games use; only a service
      // that cannot be reached there is tried again through the ordinary endpoints.
      err = d.reportAt(app.ctx(), tunnelAPI, token, body);
      // Only an unreachable in-tunnel address counts as unsent; any other error, such as a server
      // refusal, ends the attempt without trying the pool.
      sent = !err || !isError(err, api::errUnreachable());
    }
    if (!sent) err = d.report(app.ctx(), token, body);
    if (err && !isError(err, api::errUnauthorized())) {
      logf("route report: %s", err.message().c_str());
    }
  }

  auto fetched = d.fetchPlan(app.ctx(), token);
  if (!fetched.ok()) return;

  std::lock_guard lk(app.mu);
  routes::plan p = routes::planForMode(*fetched, routes::routeMode(current->Route));
  // No pinned route is passed, so the best tested route of the connected route's own mode is
  // found.
  auto best = routes::selectMeasuredRoute(p, app.pathResults, "", app.clock().now());
  if (!app.route || app.route->Route != current->Route || app.st.Token != token || !app.tunnelUp) {
    return;
  }
  if (!app.st.selectedRoute().empty() || !best.ok() || best->Route.ID == current->Route.ID) {
    clearSuggestionLocked(app);
    return;
  }
  double score = app.route->Score;
  liveSummary live = liveQuality(app.liveSamples, app.clock().now());
  // With enough live samples in the window the live figures replace the stored score, and an
  // unknown loss or jitter counts as the routes' fixed penalty.
  if (live.window >= kLiveSamplesForScore && live.median >= 0) {
    double loss = live.loss < 0 ? routes::kLossUnknown : live.loss;
    double jitter = live.jitter < 0 ? routes::kJitterUnknown : live.jitter;
    score = live.median + routes::kLossWeight * loss + routes::kJitterWeight * jitter;
  }
  // The current route must be worse by the margin or more: against a best of 40, a score of 47
  // clears the suggestion and 48 counts.
  if (score < best->Score + kSuggestMargin) {
    clearSuggestionLocked(app);
    return;
  }
  if (app.suggestCandidate != best->Route.ID) {
    app.suggestN = 0;
    app.suggest.reset();
    app.suggestCandidate = best->Route.ID;
  }
  // The count carries across calls for the same candidate: first report 1, second 2, which reaches
  // kAgreeingReports and suggests.
  if (++app.suggestN >= kAgreeingReports) app.suggest = *best;
}

}  // namespace kelvor::tunnel
