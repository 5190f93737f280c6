// Control of the tunnel service: it is created fresh for every connect with the whole
// definition, started without arguments, and stopped and deleted on disconnect. The rest of
// the program sees its state as absent, starting, running, stopping or stopped, and a stop with
// an exit code as an error the user can read.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "platform/service_manager.h"

namespace kelvor::tunnel {

enum class serviceState { absent = 0, starting = 1, running = 2, stopping = 3, stopped = 4 };

struct serviceQuery {
  serviceState state = serviceState::absent;
  Error err;  // a failed query, or the reason a stopped service stopped
};

// How long removeService waits for a stop, how long for the end of a process it killed after
// that, and how often and long it looks for the deleted entry to go. Tests shorten them.
struct serviceTimings {
  std::chrono::milliseconds stopLimit{15000};
  std::chrono::milliseconds poll{100};
  int goneTries = 50;
  std::chrono::milliseconds killLimit{5000};
};

// The tunnel service's definition for this executable and configuration path.
platform::ServiceDefinition tunnelServiceDefinition(const std::string& exe,
                                                    const std::string& configPath);

// "open service manager: %w"
Result<std::unique_ptr<platform::ServiceManager>> openManager(platform::ServiceControl& sc);
// Replaces any earlier tunnel service with a fresh one and starts it.
Error startTunnel(platform::ServiceControl& sc, const std::string& exe,
                  const serviceTimings& t = {}, const Context& ctx = {});
// Stops and deletes the tunnel service; success when there is none.
Error stopTunnel(platform::ServiceControl& sc, const serviceTimings& t = {},
                 const Context& ctx = {});
// A service that does not obey the stop control within its limit is killed. Every wait ends
// early when ctx ends: the service is still marked for deletion (it goes once its process has
// ended) and the context's error is returned.
Error removeService(platform::ServiceManager& m, const serviceTimings& t = {},
                    const Context& ctx = {});
// Polls until the service is in `want` or the limit passed ("timed out waiting for tunnel
// service"); ctx's error when it ends first.
Result<platform::ServiceStatus> waitForState(platform::Service& s, platform::ServiceState want,
                                             std::chrono::milliseconds limit,
                                             std::chrono::milliseconds poll = {},
                                             const Context& ctx = {});
serviceQuery queryService(platform::ServiceControl& sc);
// At start-up: true when a tunnel service is starting or running, for the monitor to take
// over. A stopped one (left by a crash, a runner error or a reboot) is removed here.
bool resumeTunnelAtStartup(platform::ServiceControl& sc, const serviceTimings& t = {});
// The message the user reads for a runner's exit code.
Error serviceError(uint32_t code);
// The runner's own description of a code.
const char* runnerCodeText(uint32_t code);

// The runner's exit codes.
enum runnerCode : uint32_t {
  kRunnerLog = 1,
  kRunnerLoadConfig = 2,
  kRunnerCreateAdapter = 3,
  kRunnerDNSLookup = 4,
  kRunnerFirewall = 5,
  kRunnerDeviceSetConfig = 6,
  kRunnerDeviceBringUp = 7,
  kRunnerBindSockets = 8,
  kRunnerMonitorMTU = 9,
  kRunnerSetNetConfig = 10,
  kRunnerDetermineExe = 11,
  kRunnerTrackTunnels = 12,
  kRunnerEnumerateSessions = 13,
  kRunnerDropPrivileges = 14,
  kRunnerScript = 15,
  kRunnerWindowsInternal = 16,
};

}  // namespace kelvor::tunnel
