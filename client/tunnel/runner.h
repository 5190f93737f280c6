// The tunnel runner: the body of the tunnel service. It reads the protected configuration,
// creates the adapter through the carried library, applies addresses, routes, DNS, MTU and the
// peer, reports running and holds the tunnel until the stop control. On a failure it stops with
// one of the runner's exit codes. Whatever it added to the system it removes on every way out.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvor::platform {
class DataProtection;
}

namespace kelvor::tunnel {

struct runnerOptions {
  std::string libraryFolder;                    // folder of "wireguard.dll"
  platform::DataProtection* machine = nullptr;  // machineDataProtection() when null
  std::function<void()> running;                // reported once the tunnel is up
};

// Runs the tunnel for the configuration file until stop ends; returns the runner's exit code
// (0 for a clean stop; kRunnerDeviceBringUp when the adapter vanished under it). The adapter is
// named after the file (its name minus ".conf.dpapi"), and the configuration socket lives in the
// file's folder.
uint32_t runTunnel(const std::string& configPath, const Context& stop, const runnerOptions& opt);

// The "/service" role's body: runs the tunnel as the service this process was started as.
Error runTunnelService(const std::string& configPath);

}  // namespace kelvor::tunnel
