#include "client/tunnel/disconnect.h"

namespace kelvor::tunnel {

const Error& errNoTunnel() {
  static const Error e = Error::make("No tunnel exists in this build.");
  return e;
}

Error stopTunnel() {
  return errNoTunnel();
}

Error Disconnect(core::App&) {
  return errNoTunnel();
}

}  // namespace kelvor::tunnel
