// The UDP bind over one dual-stack socket (or IPv4 only when asked), receiving and sending in
// batches with recvmmsg and sendmmsg. Receives block in the system call; close wakes them by
// shutting the socket for reading.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "wireguard/bind.h"

namespace kelvor::wg {

// How a coalesced receive of len bytes splits into datagrams: count of them, each segSize bytes
// but the last, which may be shorter. segSize is what the system reported (0: the message came
// whole); a size that is not positive or not smaller than the message means one datagram. A
// message the system cut off (truncated) loses its last datagram, which cannot be whole.
struct DatagramCut {
  size_t segSize = 0;
  size_t count = 0;
};
DatagramCut cutCoalesced(size_t len, int segSize, bool truncated);

class UdpBind : public Bind {
 public:
  // `host`, for an IPv4-only bind, is the one address it listens on (all addresses when empty).
  // `coalesce`: let the system hand over a peer's segmented sends as one message where it can
  // (each receive function is then called by one thread at a time); off receives datagram by
  // datagram, as on a system without it.
  // `shortQueue`: datagrams shorter than kShortDatagram (handshakes, acknowledgements, game
  // packets) get a socket of their own on the same port, with its own receiver, so they never
  // queue behind a bulk transfer's coalesced messages. Where the system cannot steer them, one
  // socket takes everything, as without it.
  explicit UdpBind(bool ipv4Only = false, std::string host = {}, bool coalesce = true,
                   bool shortQueue = false)
      : ipv4Only_(ipv4Only),
        host_(std::move(host)),
        groAllowed_(coalesce),
        shortQueue_(shortQueue) {}
  ~UdpBind() override;

  Result<Opened> open(uint16_t port) override;
  Error close() override;
  Error setMark(uint32_t mark) override;
  // Wakes the bulk receiver when short datagrams have their own socket.
  void nudge() override;
  bool othersPending() override;
  Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<Endpoint> parseEndpoint(std::string_view text) override;
  size_t batchSize() override { return 64; }
  // Whether the open bind gets coalesced receives from the system.
  bool coalescing();
  // Whether short datagrams have their own socket on the open bind.
  bool shortQueueOpen();

  // UDP payloads below this many bytes take the short queue: a transport message carrying up to
  // about 500 bytes of packet, and every handshake message.
  static constexpr unsigned kShortDatagram = 576;
  // Receive buffers asked for (the system doubles them). The shallow one absorbs the bursts
  // between batches; every byte more of it is queue in front of small packets when one socket
  // takes everything (a quarter megabyte kept a loaded median of 1.5-2 ms above idle, this size
  // about 0.5 ms). The deep one is for the bulk socket when short datagrams have their own.
  static constexpr int kShallowBuffer = 1 << 17;
  static constexpr int kDeepBuffer = 1 << 21;
  static constexpr int kSendBuffer = 1 << 17;

  // The socket outlives close() while a receiver still holds it, so a receive never touches a
  // descriptor number that was closed and reused.
  struct Socket;

 private:
  std::shared_ptr<Socket> socket();

  const bool ipv4Only_;
  const std::string host_;
  const bool groAllowed_;
  const bool shortQueue_;
  std::mutex mu_;
  std::shared_ptr<Socket> sock_;   // guarded by mu_; null while closed
  std::shared_ptr<Socket> quick_;  // guarded by mu_; the short datagrams' socket, if any
  uint32_t mark_ = 0;              // guarded by mu_
};

}  // namespace kelvor::wg
