// Who is at the other end of a TCP connection within this machine: the user that owns the
// peer's socket, as the kernel itself reports it (on Linux through socket diagnostics). This
// is how a loopback server tells the users of the machine apart, since a loopback address
// alone says nothing about who connected.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "platform/process.h"

namespace kelvor::platform {

// The owner of the socket at the peer's end of an established TCP connection between
// `peerAddr`:`peerPort` and our `localAddr`:`localPort` (numeric IPv4 or IPv6 addresses). An
// error when the kernel knows no such socket (the peer is not on this machine, or it has
// closed its end already): the caller then knows nothing about the peer and must not trust it.
Result<UserId> tcpPeerOwner(const std::string& localAddr, int localPort,
                            const std::string& peerAddr, int peerPort);

}  // namespace kelvor::platform
