// Stopping the tunnel and the Disconnect operation, under their final names. The tunnel
// service is not part of this build yet: both answer errNoTunnel() and change nothing, so no
// caller mistakes them for a tunnel that was really stopped.
#pragma once

#include "internal/base/error.h"

namespace kelvor::core {
class App;
}

namespace kelvor::tunnel {

// "No tunnel exists in this build."
const Error& errNoTunnel();

// Removes the tunnel service.
Error stopTunnel();

// Ends the wanted connection and removes the tunnel service.
Error Disconnect(core::App& app);

}  // namespace kelvor::tunnel
