/*
 * Installs, starts, stops and inspects the Windows service that runs the tunnel, through the
 * platform service-control wrappers. startTunnel stages the executable, removes any existing
 * entry, creates one from tunnelServiceDefinition and starts it; stopTunnel only removes.
 * removeService stops the service, killing it if needed, deletes it and polls until the entry is
 * gone. queryService maps the status and exit codes to a serviceQuery, and serviceError turns a
 * runner code into the user's message.
 */
#include "client/tunnel/service.h"

#include "client/core/locations.h"
#include "client/tunnel/config.h"
#include "client/tunnel/staging.h"
#include "internal/base/log.h"

namespace kelvor::tunnel {

using platform::ServiceAccess;
using platform::ServiceState;

// Demand-started, in its own process under LocalSystem, after the Nsi and TcpIp services; the
// command line runs the given executable in its "/service" role with the configuration path, each
// argument quoted.
platform::ServiceDefinition tunnelServiceDefinition(const std::string& exe,
                                                    const std::string& configPath) {
  platform::ServiceDefinition d;
  d.name = kServiceName;
  d.displayName = kServiceDisplayName;
  d.description = kServiceDescription;
  d.ownProcess = true;
  d.startType = platform::StartType::kDemand;
  d.errorControl = platform::ErrorControl::kNormal;
  d.account = "LocalSystem";
  d.sidType = platform::ServiceSidType::kUnrestricted;
  d.dependencies = {"Nsi", "TcpIp"};
  d.commandLine = platform::quoteArgument(exe) + " " + platform::quoteArgument("/service") + " " +
                  platform::quoteArgument(configPath);
  return d;
}

Result<std::unique_ptr<platform::ServiceManager>> openManager(platform::ServiceControl& sc) {
  auto m = sc.connect(platform::ManagerAccess::kAll);
  if (!m.ok()) return Error::wrap("open service manager: ", m.error());
  return std::move(*m);
}

Result<platform::ServiceStatus> waitForState(platform::Service& s, ServiceState want,
                                             std::chrono::milliseconds limit,
                                             std::chrono::milliseconds poll, const Context& ctx) {
  // A zero or negative poll falls back to 100 ms, so the loop never spins.
  if (poll.count() <= 0) poll = std::chrono::milliseconds(100);
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto st = s.query();
    if (!st.ok()) return st.error();
    if (st->state == want) return *st;
    // The state is checked before the deadline, so a service already in the wanted state is
    // returned even with a zero limit; a cancelled ctx ends the wait with the error from sleep.
    if (std::chrono::steady_clock::now() >= end) {
      return Error::make("timed out waiting for tunnel service");
    }
    if (Error err = ctx.sleep(poll)) return err;
  }
}

namespace {

// Sends the stop control and waits for the stop; a body that ignores it is killed, so that no
// tunnel outlives the wish to end it. Errors are left to the deletion that follows.
void stopOrKill(platform::Service& svc, const serviceTimings& t, const Context& ctx) {
  auto st = svc.query();
  if (!st.ok() || st->state == ServiceState::kStopped) return;
  (void)svc.stop();
  auto stopped = waitForState(svc, ServiceState::kStopped, t.stopLimit, t.poll, ctx);
  // A cancelled ctx also skips the kill, leaving the service to the removal that follows.
  if (stopped.ok() || ctx.done()) return;
  logf("tunnel service did not stop within %lld ms; killing it",
       static_cast<long long>(t.stopLimit.count()));
  (void)svc.kill();
  (void)waitForState(svc, ServiceState::kStopped, t.killLimit, t.poll, ctx);
}

}  // namespace

Error removeService(platform::ServiceManager& m, const serviceTimings& t, const Context& ctx) {
  {
    auto svc = m.open(kServiceName, ServiceAccess::kAll);
    // Any failure to open, not only a missing service, is taken as nothing to remove.
    if (!svc.ok()) return Error();  // nothing to remove
    stopOrKill(**svc, t, ctx);
    Error err = (*svc)->remove();
    // Marked for deletion means an earlier removal is already pending; the loop below waits for it
    // like any other.
    if (err && platform::systemErrorCode(err) != platform::kErrServiceMarkedForDelete) {
      return Error::wrap("remove tunnel service: ", err);
    }
  }
  // The entry goes once every handle is closed and the process has ended.
  for (int i = 0; i < t.goneTries; i++) {
    auto again = m.open(kServiceName, ServiceAccess::kQueryStatus);
    if (!again.ok()) return Error();
    // The handle is closed at once so this check does not itself keep the entry alive.
    again->reset();
    if (ctx.sleep(t.poll)) break;
  }
  // If goneTries checks pass with the entry still present, no error is reported unless ctx ended.
  if (ctx.done()) return Error::wrap("remove tunnel service: ", ctx.err());
  return Error();
}

Error startTunnel(platform::ServiceControl& sc, const std::string& exe, const serviceTimings& t,
                  const Context& ctx) {
  // The portable copy's own folder may belong to an ordinary user: the service, which runs as
  // the system, runs the protected copy instead.
  auto serviceExe = stagePortableService(exe);
  if (!serviceExe.ok()) return Error::wrap("prepare portable tunnel service: ", serviceExe.error());
  auto m = openManager(sc);
  if (!m.ok()) return m.error();
  // Removing first replaces any entry left from before, with its old executable or path, by the
  // new definition.
  if (Error err = removeService(**m, t, ctx)) return err;
  auto svc = (*m)->create(tunnelServiceDefinition(*serviceExe, core::configPath()));
  if (!svc.ok()) return Error::wrap("install tunnel service: ", svc.error());
  if (Error err = (*svc)->start()) return Error::wrap("start tunnel service: ", err);
  return Error();
}

Error stopTunnel(platform::ServiceControl& sc, const serviceTimings& t, const Context& ctx) {
  auto m = openManager(sc);
  if (!m.ok()) return m.error();
  return removeService(**m, t, ctx);
}

serviceQuery queryService(platform::ServiceControl& sc) {
  auto m = sc.connect(platform::ManagerAccess::kConnect);
  // Without a manager connection the state is unknown, reported as absent with the connection
  // error.
  if (!m.ok()) return {serviceState::absent, m.error()};
  auto svc = (*m)->open(kServiceName, ServiceAccess::kQueryStatus);
  if (!svc.ok()) {
    // A service that does not exist gives the default-constructed result, with no error.
    if (platform::systemErrorCode(svc.error()) == platform::kErrServiceDoesNotExist) return {};
    return {serviceState::absent, svc.error()};
  }
  auto st = (*svc)->query();
  if (!st.ok()) {
    // A deleted service can vanish between the open and the query.
    if (platform::systemErrorCode(st.error()) == platform::kErrServiceDoesNotExist) return {};
    return {serviceState::absent, st.error()};
  }
  switch (st->state) {
    case ServiceState::kStartPending:
      return {serviceState::starting, Error()};
    case ServiceState::kStopPending:
      return {serviceState::stopping, Error()};
    case ServiceState::kRunning:
      return {serviceState::running, Error()};
    default:
      break;
  }
  // A runner exit code wins and becomes the user's message; a system exit code other than the
  // service-specific marker, which only says the code is in serviceExitCode, becomes a system
  // error.
  if (st->serviceExitCode != 0) return {serviceState::stopped, serviceError(st->serviceExitCode)};
  if (st->win32ExitCode != 0 && st->win32ExitCode != platform::kErrServiceSpecificError) {
    return {serviceState::stopped,
            Error::wrap("tunnel stopped: ", platform::systemError(st->win32ExitCode))};
  }
  return {serviceState::stopped, Error()};
}

bool resumeTunnelAtStartup(platform::ServiceControl& sc, const serviceTimings& t) {
  serviceQuery q = queryService(sc);
  // A tunnel already starting or running is kept; a stopped one is logged and removed, and an
  // absent one needs nothing.
  if (q.state == serviceState::starting || q.state == serviceState::running) return true;
  if (q.state == serviceState::stopped) {
    if (q.err) logf("tunnel service left stopped: %s", q.err.message().c_str());
    if (Error err = stopTunnel(sc, t))
      logf("remove stale tunnel service: %s", err.message().c_str());
  }
  return false;
}

const char* runnerCodeText(uint32_t code) {
  static const char* const texts[] = {
      "Unable to open log file",
      "Unable to load configuration from path",
      "Unable to create network adapter",
      "Unable to resolve one or more DNS hostname endpoints",
      "Unable to enable firewall rules",
      "Unable to set device configuration",
      "Unable to bring up adapter",
      "Unable to bind sockets to default route",
      "Unable to monitor default route MTU for changes",
      "Unable to configure adapter network settings",
      "Unable to determine path of running executable",
      "Unable to track existing tunnels",
      "Unable to enumerate current sessions",
      "Unable to drop privileges",
      "An error occurred while running a configuration script command",
      "An internal Windows error has occurred",
  };
  // Codes 1 to 16 index the table from zero: code 3 reads texts[2]; 0 or anything above 16 is
  // unknown.
  if (code >= 1 && code <= 16) return texts[code - 1];
  return "An unknown error has occurred";
}

Error serviceError(uint32_t code) {
  // Three codes get advice the user can act on; every other code gets the generic table text.
  switch (code) {
    case kRunnerCreateAdapter:
      return Error::make("Couldn't create the network adapter. Restart your PC and try again.");
    case kRunnerDNSLookup:
      return Error::make("Couldn't resolve the server address. Check your internet connection.");
    case kRunnerFirewall:
      return Error::make(
          "Couldn't set up the firewall. Another VPN or security app may be interfering.");
    default:
      return Error::format("Tunnel stopped: %s", runnerCodeText(code));
  }
}

}  // namespace kelvor::tunnel
