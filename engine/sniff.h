// Sniffers: the host name a flow's first bytes name, from an HTTP request's Host header, a TLS
// ClientHello's server name, or the server name inside a QUIC Initial (decrypted with the
// keys every QUIC version 1 client derives from the packet itself). Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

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
// The ClientHello of a QUIC connection, read from a flow's first UDP datagrams as they come:
// the Initial packets among them (several may share a datagram) are opened once each, and
// their CRYPTO frames kept and put together, so a hello spread over several Initials is read
// whole without opening the earlier ones again.
class QuicHelloReader {
 public:
  // Takes the flow's next datagram and answers for all of them so far: kNeedMore while an
  // Initial opened but the hello is not complete yet, kNo while none opened.
  SniffResult add(std::span<const uint8_t> datagram);
  // The same, taking only the datagram (the answer is looked at once all are in).
  void feed(std::span<const uint8_t> datagram);
  SniffResult result() const;

 private:
  std::vector<uint8_t> dcid_;                        // the connection every Initial must belong to
  std::map<uint64_t, std::vector<uint8_t>> pieces_;  // the CRYPTO stream by offset
  size_t bytes_ = 0;
  bool opened_ = false;  // at least one Initial opened
  // Opens one protected Initial at the start of data and keeps its CRYPTO frames; its length,
  // or 0 when it is not an Initial of version 1 of this connection that opens.
  size_t openInitial(const uint8_t* data, size_t size);
};

// The first UDP datagrams of a flow, in the order they came, read at once.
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
