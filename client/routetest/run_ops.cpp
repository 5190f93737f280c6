/*
 * Runs route tests for the app and exposes them as named operations. TestRoutes refuses while a
 * test or connection is active, narrows the fetched plan, and hands it to testPaths. testPaths
 * holds the tunnel identity lock and resets progress for the routes it will test. It then pings
 * entries on one thread, watches the tunnel service on another, registers this device, and scans
 * the paths. Results and pings are merged under app.mu only while the scan id, token, key and mode
 * captured at the start still hold.
 */
#include "client/routetest/run_ops.h"

#include <mutex>
#include <thread>

#include "client/api/client.h"
#include "client/core/app.h"
#include "client/core/operations.h"
#include "client/routes/fetch.h"
#include "client/routes/ops.h"
#include "client/routetest/lock.h"
#include "client/tunnel/config.h"
#include "platform/host.h"
#include "platform/icmp.h"

namespace kelvor::routetest {

// Fills only the hooks left empty, so a caller can replace any one of them and keep the defaults
// for the rest.
testRunDeps withDefaults(testRunDeps d) {
  if (!d.fetchPlan) d.fetchPlan = routes::fetchPlan;
  if (!d.registerDevice) {
    d.registerDevice = [](const Context& ctx, const std::string& token, const Json& body,
                          Json* out) {
      return api::call(ctx, "POST", "/api/device", token, &body, out);
    };
  }
  if (!d.ping) d.ping = platform::pingSized;
  if (!d.probe) {
    d.probe = [](const Context& ctx, const std::string& key, const probeDevice& dev,
                 const routes::planRoute& r) { return probePath(ctx, key, dev, r); };
  }
  if (!d.hostName) d.hostName = platform::hostName;
  return d;
}

namespace {

// Runs fn when the scope ends, however it ends.
template <typename F>
struct onExit {
  F fn;
  ~onExit() { fn(); }
};
template <typename F>
onExit(F) -> onExit<F>;

// A decoding exception from the answer becomes an error carrying its message instead of escaping.
Result<probeDevice> probeDeviceFrom(const Json& answer) {
  try {
    auto cfg = answer.get<tunnel::deviceConfig>();
    return probeDevice{cfg.Address, cfg.ServerAddress};
  } catch (const std::exception& e) {
    return Error::format("register device: bad answer: %s", e.what());
  }
}

}  // namespace

Error testPaths(core::App& app, const Context& parent, const routes::plan& given,
                const core::localState& st, const testRunDeps& d) {
  const std::string mode = st.connectionMode();
  const routes::plan p = routes::planForMode(given, mode);
  // The lock is held for the whole run and released by unlock on every return, including the
  // tunnelIdle failure just below.
  auto lock = lockTunnelIdentity();
  if (!lock.ok()) return lock.error();
  onExit unlock{[release = *lock] { release(); }};
  if (Error err = tunnelIdle(app.services())) return err;

  auto [runCtx, runCancel] = withTimeout(parent, d.deadline);
  const Context ctx = runCtx;
  const CancelFunc cancel = runCancel;
  // The tunnel service may be started behind our back (the installer, a second window, the
  // user from the command line); the identity must not be used twice, so the run stops.
  std::thread watch([&app, &d, ctx = ctx, cancel = cancel] {
    // sleep returns true once ctx ends, which ends the loop; an error from tunnelIdle means the
    // service is no longer idle, and the whole run is cancelled.
    while (!ctx.sleep(d.watchEvery)) {
      if (tunnelIdle(app.services())) {
        cancel();
        return;
      }
    }
  });

  uint64_t scan = 0;
  {
    std::lock_guard lk(app.mu);
    app.testCancel = cancel;
    // A new scan id makes every writer from an older run fail currentLocked, so its late results
    // are dropped.
    scan = ++app.routeScanID;
    routes::routeTestProgress fresh;
    fresh.Mode = mode;
    fresh.ScanID = scan;
    fresh.Running = true;
    fresh.Started = unixSeconds(app.clock().now());
    for (const auto& r : p.Routes) {
      if (!routes::allowedRoute(p, r)) continue;
      fresh.Total++;
      // Earlier results and pings of the routes about to be tested are erased, so nothing stale
      // shows while the run is under way. Total counts only the routes that allowedRoute accepts.
      app.pathResults.erase(r.ID);
      app.entryPings.erase(routes::probeKey(r));
    }
    app.testProgress = std::move(fresh);
    app.testPlan = p;
  }
  // Expects app.mu held: the user has not signed in again, changed the key or the mode, and
  // no newer run has started since this one.
  auto currentLocked = [&app, &st, &mode, scan] {
    return app.st.Token == st.Token && app.st.PublicKey == st.PublicKey &&
           app.st.connectionMode() == mode && app.routeScanID == scan;
  };

  // The ping table is built without the lock and merged in one step at the end, and only if this
  // run is still current.
  std::thread pings([&] {
    routes::entryPingTable fresh =
        routes::pingEntries(ctx, routes::planProbeTargets(p), app.clock(), d.ping);
    std::lock_guard lk(app.mu);
    if (!currentLocked()) return;
    for (auto& [key, probe] : fresh) app.entryPings[key] = probe;
  });

  // Registers the signed-in public key again; the answer supplies the address and server address
  // that the probe uses.
  Json body{{"public_key", st.PublicKey}, {"name", d.hostName()}};
  Json answer;
  Error err = d.registerDevice(ctx, st.Token, body, &answer);
  if (!err) {
    auto dev = probeDeviceFrom(answer);
    if (!dev.ok()) {
      err = dev.error();
    } else {
      auto record = [&app, &currentLocked](const std::string& id, const routes::pathResult& r) {
        std::lock_guard lk(app.mu);
        if (!currentLocked()) return;
        app.pathResults[id] = r;
        app.testProgress.Done++;
        // A state other than these three, such as "cancelled", raises only Done.
        if (r.State == "failed") app.testProgress.Failed++;
        if (r.State == "passed") app.testProgress.Passed++;
        if (r.State == "unstable") app.testProgress.Unstable++;
      };
      // A worker that meets the tunnel before the watch does ends the whole run, so the
      // run counts as cancelled whichever of the two noticed first.
      auto idle = [&app, &cancel] {
        Error busy = tunnelIdle(app.services());
        if (busy) cancel();
        return busy;
      };
      scanPaths(ctx, p, record, st.PrivateKey, *dev, d.probe, idle);
    }
  }

  pings.join();
  // ended and ctxErr are read before the cancel below, because after it the context is always done
  // and every run would look cancelled.
  const bool ended = ctx.done();
  Error ctxErr = ctx.err();
  cancel();
  // watch is joined only after cancel, which ends its sleep.
  watch.join();
  {
    std::lock_guard lk(app.mu);
    app.testCancel = CancelFunc();
    // Once a newer run has started, it owns the progress, so only this scan's entry is marked
    // finished.
    if (app.testProgress.ScanID == scan) {
      app.testProgress.Running = false;
      app.testProgress.Cancelled = ended;
    }
  }
  // A registration or scan error takes precedence; otherwise the context's own reason for ending
  // is returned.
  return err ? err : ctxErr;
}

Result<std::vector<routes::routeRow>> TestRoutes(core::App& app, const std::string& id,
                                                 const std::string& entry, const std::string& kind,
                                                 const testRunDeps& d) {
  core::localState st;
  Context ctx;
  CancelFunc cancel;
  {
    std::lock_guard lk(app.mu);
    // Refuses while another test runs or the tunnel is wanted, busy or up.
    if (app.routeTesting || app.testProgress.Running || app.want || app.busy || app.tunnelUp) {
      return Error::make(kErrTestBusy);
    }
    app.routeTesting = true;
    std::tie(ctx, cancel) = withCancel(app.ctx());
    app.testCancel = cancel;
    st = app.st;
  }
  // Cancels the run's context and clears the flags on every return, including the early checks
  // below.
  onExit done{[&app, cancel] {
    cancel();
    std::lock_guard lk(app.mu);
    app.routeTesting = false;
    app.testCancel = CancelFunc();
  }};

  if (st.Token.empty()) return Error::make("not logged in");
  if (Error err = tunnelIdle(app.services())) return err;
  auto fetched = d.fetchPlan(ctx, st.Token);
  if (!fetched.ok()) return fetched.error();
  // The answer's rows come from the whole mode plan, not the narrowed one, so untested routes keep
  // their earlier results.
  const routes::plan modePlan = routes::planForMode(*fetched, st.connectionMode());
  routes::plan narrowed = filteredTestPlan(modePlan, id, entry, kind);
  // Filters that match nothing end with an error before any device is registered.
  if (narrowed.Routes.empty()) return Error::make(kErrNoRoutesToTest);

  Error err = testPaths(app, ctx, narrowed, st, d);
  // A cancelled run (by the user or because the tunnel came up) still answers with what it
  // found; a run that ran out of time is an error.
  if (err && !isError(err, kCanceled())) return err;

  std::lock_guard lk(app.mu);
  return routes::measuredRouteTable(modePlan, app.entryPings, app.st.selectedRoute(),
                                    app.pathResults, app.clock().now());
}

routes::routeTestProgress RouteTestProgress(core::App& app) {
  std::lock_guard lk(app.mu);
  routes::routeTestProgress p = app.testProgress;
  // Before any run has set a mode, the current connection mode is reported.
  if (p.Mode.empty()) p.Mode = app.st.connectionMode();
  if (app.testPlan) {
    p.Rows = routes::measuredRouteTable(*app.testPlan, app.entryPings, app.st.selectedRoute(),
                                        app.pathResults, app.clock().now());
  }
  return p;
}

void CancelRouteTest(core::App& app) {
  CancelFunc cancel;
  {
    std::lock_guard lk(app.mu);
    cancel = app.testCancel;
  }
  // Ending the context wakes waiters on this thread; none of them may meet app.mu held.
  if (cancel) cancel();
}

Result<std::string> ConnectBestRoute(core::App& app, const testRunDeps& d) {
  std::string mode, token;
  uint64_t epoch = 0;
  {
    std::lock_guard lk(app.mu);
    if (app.want || app.busy || app.tunnelUp || app.routeTesting) {
      return Error::make(kErrConnectBestBusy);
    }
    mode = app.st.connectionMode();
    token = app.st.Token;
    epoch = app.routeEpoch;
  }
  // The plan is fetched without the lock; the epoch and token taken earlier are checked again
  // afterwards, so a route or login change during the fetch ends the call.
  auto fetched = d.fetchPlan(app.ctx(), token);
  if (!fetched.ok()) return fetched.error();
  std::string id;
  {
    std::lock_guard lk(app.mu);
    if (app.routeEpoch != epoch || app.st.Token != token) {
      return Error::make(kErrConnectBestChanged);
    }
    auto best = routes::selectMeasuredRoute(routes::planForMode(*fetched, mode), app.pathResults,
                                            "", app.clock().now());
    // The selection's own message speaks of a manual choice; here the user asked for any
    // tested route.
    if (!best.ok()) return Error::make(kErrNoPassedRoute);
    id = best->Route.ID;
  }
  // The chosen route is saved first and then connected, in the mode captured at the start.
  if (Error err = routes::setRoute(app, id)) return err;
  if (Error err = tunnel::connectMode(app, mode, id, d.connect)) return err;
  return id;
}

void bindRouteTestOperations(core::OperationTable& table, testRunDeps d) {
  d = withDefaults(std::move(d));
  auto rows = [](const Result<std::vector<routes::routeRow>>& r) -> Result<Json> {
    if (!r.ok()) return r.error();
    return Json(*r);
  };
  table.bind("TestRoutes", [d, rows](core::App& app, const Json& args) {
    // Arguments 0, 1 and 2 are the id, entry and kind filters; TestAllRoutes passes all three
    // empty.
    return rows(TestRoutes(app, core::argString(args, 0), core::argString(args, 1),
                           core::argString(args, 2), d));
  });
  table.bind("TestAllRoutes", [d, rows](core::App& app, const Json&) {
    return rows(TestRoutes(app, "", "", "", d));
  });
  table.bind("RouteTestProgress", [](core::App& app, const Json&) -> Result<Json> {
    return Json(RouteTestProgress(app));
  });
  table.bind("CancelRouteTest", [](core::App& app, const Json&) -> Result<Json> {
    CancelRouteTest(app);
    return Json();
  });
  table.bind("ConnectBestRoute", [d](core::App& app, const Json&) -> Result<Json> {
    auto id = ConnectBestRoute(app, d);
    if (!id.ok()) return id.error();
    return Json(*id);
  });
}

}  // namespace kelvor::routetest
