/*
 * Creates each shared error once, on first call, and returns that same object to every caller.
 */
#include "wireguard/bind.h"

namespace kelvor::wg {

const Error& kNetClosed() {
  static const Error e = Error::make("use of closed network connection");
  return e;
}

const Error& kBindAlreadyOpen() {
  static const Error e = Error::make("bind is already open");
  return e;
}

}  // namespace kelvor::wg
