// Stopping the tunnel and the Disconnect operation. Disconnect ends the wanted connection,
// cancels a running route test run, removes the tunnel service and clears the split-DNS rules.
#pragma once

#include "client/tunnel/service.h"
#include "internal/base/error.h"

namespace kelvor::core {
class App;
}

namespace kelvor::tunnel {

// Removes the tunnel service through the system's service manager.
Error stopTunnel();

// Ends the wanted connection and removes the tunnel service through the application's service
// manager; the split-DNS clean-up that follows only logs its failure.
Error Disconnect(core::App& app, const serviceTimings& t = {});

}  // namespace kelvor::tunnel
