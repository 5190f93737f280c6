// The device's UDP side. open starts listening on a port and hands back receive functions (one
// per socket) that the device calls from its own threads; send writes datagrams to one
// endpoint. close makes blocked receives return kNetClosed() and may be called more than once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "wireguard/endpoint.h"

namespace kelvor::wg {

// "use of closed network connection": receives and sends on a closed bind.
const Error& kNetClosed();
// "bind is already open": open on an open bind.
const Error& kBindAlreadyOpen();

class Bind {
 public:
  // Waits for at least one datagram (or a nudge) and receives up to bufs.size(): bufs[i] gets the
  // bytes, sizes[i] their count, eps[i] the sender. Returns how many. A receiver that already holds
  // the bytes may point bufs[i] at them instead of copying: they stay writable and valid until
  // its next call, so callers read datagram i through bufs[i] and aim it again before each call.
  using ReceiveFunc = std::function<Result<size_t>(
      std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<Endpoint> eps)>;
  struct Opened {
    std::vector<ReceiveFunc> receivers;
    // Per receiver, the largest datagram it hands out when that is known to be small (its
    // caller then needs only small buffers); 0 or missing: any size.
    std::vector<size_t> receiveLimits;
    uint16_t port = 0;  // the port actually bound (when 0 was asked)
  };

  virtual ~Bind() = default;
  virtual Result<Opened> open(uint16_t port) = 0;
  virtual Error close() = 0;
  virtual Error setMark(uint32_t mark) = 0;
  // Makes the waiting (or next) receive of the bind's first receiver return at once, with no
  // datagrams when none is queued. Binds whose receivers cannot be woken early ignore it.
  virtual void nudge() {}
  // Whether datagrams wait on the bind's other receivers (those after the first) that none of
  // them has taken yet. Binds with one receiver, or that cannot tell, say false.
  virtual bool othersPending() { return false; }
  // Sends each buffer as one datagram to ep, stopping at the first error.
  virtual Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  virtual Result<Endpoint> parseEndpoint(std::string_view text) = 0;
  virtual size_t batchSize() = 0;
};

}  // namespace kelvor::wg
