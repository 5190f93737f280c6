/*
 * Connects the tunnel: checks the account, registers the device's public key, picks a route from
 * the fetched plan and entry pings, writes the protected WireGuard configuration and starts the
 * tunnel service. connectMode decides under app.mu whether a connect may start and records its
 * end. connectSteps does the work, taking app.mu only for short reads and writes. Every outside
 * call goes through connectDeps, whose empty members withDefaults fills with the real functions,
 * so tests can replace any of them.
 */
#include "client/tunnel/connect.h"

#include <thread>

#include "client/api/client.h"
#include "client/api/session_ops.h"
#include "client/core/app.h"
#include "client/core/operations.h"
#include "client/routes/fetch.h"
#include "client/routes/score.h"
#include "client/routetest/lock.h"
#include "client/tunnel/adapter.h"
#include "client/tunnel/config.h"
#include "client/tunnel/connection.h"
#include "client/tunnel/disconnect.h"
#include "internal/base/log.h"
#include "platform/folders.h"
#include "platform/host.h"
#include "platform/icmp.h"

namespace kelvor::tunnel {

// Fills only empty members. entryPingLimit, timings, reconnectPause and prepareGamesOnly stay as
// given, and prepareGamesOnly may stay empty.
connectDeps withDefaults(connectDeps d) {
  if (!d.account) d.account = [](core::App& app) { return api::Account(app); };
  if (!d.registerDevice) {
    d.registerDevice = [](const Context& ctx, const std::string& token, const Json& body,
                          Json* out) {
      return api::call(ctx, "POST", "/api/device", token, &body, out);
    };
  }
  if (!d.sessionExpired) d.sessionExpired = api::sessionExpired;
  if (!d.fetchPlan) d.fetchPlan = routes::fetchPlan;
  if (!d.ping) d.ping = platform::pingSized;
  if (!d.ensureDLL) d.ensureDLL = [](const std::string& folder) { return ensureDLL(folder); };
  if (!d.writeConfig) d.writeConfig = [](const std::string& t) { return writeTunnelConfig(t); };
  if (!d.hostName) d.hostName = platform::hostName;
  return d;
}

namespace {

// The entry table the way the log shows it: name, then median, loss and jitter.
std::string describeEntries(const routes::entryPingTable& t) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, p] : t) {
    if (!first) out += " ";
    first = false;
    // One entry "a" with RTT 23.4, loss 0.05, jitter 1.2 and time 7 gives "map[a:{23.4 0.05 1.2
    // 7}]".
    out += strformat("%s:{%.1f %.2f %.1f %lld}", name.c_str(), p.RTT, p.Loss, p.Jitter,
                     static_cast<long long>(p.At));
  }
  return out + "]";
}

// The steps after the flags are set; every error here is the connect's error.
Error connectSteps(core::App& app, const core::localState& st, const connectDeps& d,
                   std::function<void()>& release) {
  const Context& ctx = app.ctx();
  // release is set once the tunnel identity lock is taken, so connectMode can free it after any
  // later return.
  auto acct = d.account(app);
  if (!acct.ok()) return acct.error();
  // An account that may not connect ends the attempt, with the service's reason as the error.
  if (!acct->CanConnect) return Error::make(acct->Reason);

  Json body{{"public_key", st.PublicKey}, {"name", d.hostName()}};
  Json answer;
  if (Error err = d.registerDevice(ctx, st.Token, body, &answer)) {
    // An unauthorized answer ends the session and asks for a new login instead of showing the raw
    // error.
    if (isError(err, api::errUnauthorized())) {
      d.sessionExpired(app);
      return Error::make(kErrLoginAgain);
    }
    return err;
  }
  deviceConfig dev;
  try {
    // get throws on a field of the wrong type; the exception becomes the connect's error.
    dev = answer.get<deviceConfig>();
  } catch (const std::exception& e) {
    return Error::format("register device: bad answer: %s", e.what());
  }

  auto fetched = d.fetchPlan(ctx, st.Token);
  if (!fetched.ok()) return Error::wrap("Could not load routes: ", fetched.error());
  routes::plan p = routes::planForMode(*fetched, st.connectionMode());

  routes::entryPingTable pings;
  {
    std::lock_guard lk(app.mu);
    pings = app.entryPings;
  }
  const std::string selected = st.selectedRoute();
  // A chosen route uses the cached pings; with no choice, the entries are pinged afresh within
  // entryPingLimit.
  if (selected.empty()) {
    auto [limited, cancel] = withTimeout(ctx, d.entryPingLimit);
    pings = routes::pingEntries(limited, routes::planProbeTargets(p), app.clock(), d.ping);
    cancel();
  }

  // Starts as an error so that the locked assignment below has a value to replace.
  Result<routes::routeChoice> choice = Error::make("no route");
  {
    std::lock_guard lk(app.mu);
    choice = routes::selectConnectionRoute(p, pings, app.pathResults, selected, app.clock().now());
  }
  if (!choice.ok()) return choice.error();

  dev.Endpoint = choice->Route.Endpoint;
  dev.ServerPublicKey = choice->Route.ExitPubkey;
  // Only a route whose exit is "main" keeps the service's tunnel API address.
  if (choice->Route.Exit != "main") dev.TunnelAPI.clear();
  logf("route %s: entry %.0f ms, estimate %.0f ms, score %.1f (entries %s)",
       choice->Route.ID.c_str(), choice->EntryMs, choice->Estimate, choice->Score,
       describeEntries(pings).c_str());
  {
    std::lock_guard lk(app.mu);
    app.entryPings = pings;
  }
  // The service's MTU is always replaced by kConnectionMTU (1360).
  dev.MTU = kConnectionMTU;

  auto lock = routetest::lockTunnelIdentity();
  if (!lock.ok()) return lock.error();
  release = *lock;
  if (Error err = routetest::tunnelIdle(app.services())) return err;

  {
    std::lock_guard lk(app.mu);
    // A Disconnect or session change during route selection ends the attempt here, before any
    // configuration is written.
    if (!connectStillWantedLocked(app, st.Token)) return Error::make(kErrCancelled);
  }
  if (d.prepareGamesOnly) {
    if (Error err = d.prepareGamesOnly(app, dev, st.Token)) return err;
  }
  // Checked before buildConfig so that no value from the service can add lines to the text.
  if (Error err = checkConfigFields(st.PrivateKey, dev)) return err;
  if (Error err = d.writeConfig(buildConfig(st.PrivateKey, dev))) return err;
  logf("connecting via %s, mtu %d, games only %s, %zu routes", dev.Endpoint.c_str(), dev.MTU,
       dev.TableOff ? "true" : "false", dev.AllowedIPs.size());

  {
    std::lock_guard lk(app.mu);
    app.st.ServerAddr = dev.ServerAddress;
    app.st.TunnelAPI = dev.TunnelAPI;
    (void)app.saveStateLocked();
    app.dev = dev;
    app.mtu = dev.MTU;
    app.route = *choice;
    app.suggest.reset();
    app.suggestN = 0;
    const auto now = app.clock().now();
    app.lastReport = now;
    attemptStartedLocked(app, now);
  }
  // The adapter library is put beside the executable before the service starts.
  if (Error err = d.ensureDLL(platform::dirName(app.exe))) return err;
  if (Error err = startTunnel(app.services(), app.exe, d.timings, ctx)) return err;
  // A Disconnect or a change of session that came in while the service was being started
  // found nothing to remove yet: the tunnel it did not want must not stay up unwatched.
  bool cancelled;
  {
    std::lock_guard lk(app.mu);
    cancelled = !connectStillWantedLocked(app, st.Token);
    if (!cancelled) app.acctChecked = app.clock().now();
  }
  if (cancelled) {
    // A failed stop is only logged; the result is still kErrCancelled.
    if (Error err = stopTunnel(app.services(), d.timings, ctx)) {
      logf("connect: cancelled: %s", err.message().c_str());
    }
    return Error::make(kErrCancelled);
  }
  return Error();
}

}  // namespace

Error connectMode(core::App& app, const std::string& mode, const std::string& route,
                  const connectDeps& deps) {
  core::localState st;
  {
    std::lock_guard lk(app.mu);
    // Only requests that carry a mode check that the user's mode and route are still the ones
    // chosen; Connect and Reconnect pass an empty mode.
    if (!mode.empty() && (mode != app.st.connectionMode() || route != app.st.selectedRoute())) {
      return Error::make(kErrSelectionChanged);
    }
    if (app.routeTesting) return Error::make(kErrTestRunning);
    // A connect already running or a tunnel already up: nothing to do.
    if (!connectRequestedLocked(app)) return Error();
    // A snapshot, so connectSteps never holds app.mu for its slow steps.
    st = app.st;
  }
  std::function<void()> release;
  Error err = connectSteps(app, st, withDefaults(deps), release);
  {
    std::lock_guard lk(app.mu);
    // Runs for every outcome, cancellation included, and is told whether the attempt failed.
    connectEndedLocked(app, static_cast<bool>(err));
  }
  // The identity lock is freed only after the end has been recorded.
  if (release) release();
  return err;
}

Error Connect(core::App& app, const connectDeps& d) {
  return connectMode(app, "", "", d);
}

Error Reconnect(core::App& app, const connectDeps& d) {
  // A failed disconnect is only logged; after the pause the connect runs anyway.
  if (Error err = Disconnect(app, d.timings)) {
    logf("reconnect: disconnect: %s", err.message().c_str());
  }
  (void)app.ctx().sleep(d.reconnectPause);
  return connectMode(app, "", "", d);
}

// Each operation copies d and ignores its JSON argument.
void bindTunnelOperations(core::OperationTable& table, connectDeps d) {
  table.bind("Connect",
             [d](core::App& app, const Json&) { return core::noResult(Connect(app, d)); });
  table.bind("Disconnect", [d](core::App& app, const Json&) {
    return core::noResult(Disconnect(app, d.timings));
  });
  table.bind("Reconnect",
             [d](core::App& app, const Json&) { return core::noResult(Reconnect(app, d)); });
}

}  // namespace kelvor::tunnel
