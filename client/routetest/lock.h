// The tunnel identity lock and the idle check. A full-route test uses the same WireGuard key
// pair as the real tunnel, so tests and connections exclude each other, also across processes:
// each takes an exclusive per-user lock on "route-test.lock" before using the identity. The
// kernel drops the lock when its holder's process ends, however it ends.
#pragma once

#include <functional>
#include <string>

#include "internal/base/result.h"

namespace kelvor::platform {
class ServiceControl;
}

namespace kelvor::routetest {

inline constexpr const char* kErrIdentityBusy =
    "Another Kelvor connection or route test is running.";
inline constexpr const char* kErrTunnelBusy = "Disconnect Kelvor before testing full routes.";

// "route-test.lock" in "Kelvor" under the roaming application-data folder (the temporary
// folder when that is unknown).
std::string tunnelIdentityLockPath();

// Ends the lock; calling it again does nothing.
using releaseFunc = std::function<void()>;
// Takes the lock without waiting; kErrIdentityBusy when another process or operation holds it.
Result<releaseFunc> lockTunnelIdentity();

// Success when the tunnel service is absent or stopped, whatever its exit code; kErrTunnelBusy
// while it starts, runs or stops; "Cannot verify tunnel state: " and the cause when the query
// itself fails.
Error tunnelIdle(platform::ServiceControl& sc);
Error tunnelIdle();

}  // namespace kelvor::routetest
