// Sniffers: the host name a flow's first bytes name, from an HTTP request's Host header, a TLS
// ClientHello's server name, or the server name inside a QUIC Initial (decrypted with the
// keys every QUIC version 1 client derives from the packet itself). Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kelvor::engine {

enum class SniffStatus {
  kFound,     // host holds the name
  kNeedMore,  // the bytes so far are a plausible start; more may tell
  kNo,        // not this protocol, or it names no host
};

struct SniffResult {
  SniffStatus status = SniffStatus::kNo;
  std::string host;
};

SniffResult sniffHTTP(const uint8_t* data, size_t size);
SniffResult sniffTLS(const uint8_t* data, size_t size);
// The first UDP datagrams of a flow, in the order they came: the Initial packets among them
// (several may share a datagram) are opened and their CRYPTO frames put together, so a
// ClientHello spread over several Initials is read whole. kNeedMore while an Initial opened
// but the hello is not complete yet.
SniffResult sniffQUIC(std::span<const std::span<const uint8_t>> datagrams);
// One UDP datagram.
SniffResult sniffQUIC(const uint8_t* data, size_t size);

// The server name of a TLS ClientHello handshake message (type byte first, no record layer).
SniffResult clientHelloServerName(const uint8_t* data, size_t size);

// The client's Initial key, IV and header-protection key for a destination connection id
// (QUIC version 1). Exposed for tests against published values.
struct QuicInitialKeys {
  uint8_t key[16], iv[12], hp[16];
};
bool quicClientInitialKeys(const uint8_t* dcid, size_t dcidLen, QuicInitialKeys& out);

}  // namespace kelvor::engine
