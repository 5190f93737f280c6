// The device's "network adapter": where it reads outgoing IP packets and writes incoming ones.
// Implementations: an in-memory pair of queues (tests, the path probe) and a Linux TUN device.
// read and write may be called from different threads at once; close may be called from any
// thread, once or more, and makes blocked and later reads and writes fail with kFileClosed().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/result.h"

namespace kelvor::wg {

// "file already closed": reads and writes after close.
const Error& kFileClosed();

enum class AdapterEvent { kUp, kDown, kMtuUpdate };

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Waits for at least one packet and reads up to bufs.size() packets, each into bufs[i] from
  // offset on (truncated to the room left), storing its length in sizes[i]. Returns how many.
  virtual Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) = 0;
  // Writes each buffer from offset on as one packet. Returns how many were written.
  virtual Result<size_t> write(std::span<const std::span<const uint8_t>> bufs, size_t offset) = 0;
  virtual Result<int> mtu() = 0;
  virtual Result<std::string> name() = 0;
  // Waits for the next adapter event; fails with kFileClosed() once closed.
  virtual Result<AdapterEvent> nextEvent() = 0;
  // Adapters that hand short packets over on a queue of their own: readShort reads them (as
  // read does), from a thread of its own, so that they never wait behind a bulk transfer's
  // super-packets.
  virtual bool hasShortQueue() { return false; }
  virtual Result<size_t> readShort(std::span<const std::span<uint8_t>> /*bufs*/,
                                   std::span<size_t> /*sizes*/, size_t /*offset*/) {
    return kFileClosed();
  }
  // The same in two steps, so that more than one thread can take from the short queue (taking
  // turns as they see fit): waitShort waits until a packet is there, or fails as read would;
  // takeShort reads what is there now, up to bufs.size() packets, without waiting (0: none).
  virtual Error waitShort() { return kFileClosed(); }
  virtual Result<size_t> takeShort(std::span<const std::span<uint8_t>> /*bufs*/,
                                   std::span<size_t> /*sizes*/, size_t /*offset*/) {
    return kFileClosed();
  }
  // Packets one read may return at most.
  virtual size_t batchSize() = 0;
  virtual Error close() = 0;
};

}  // namespace kelvor::wg
