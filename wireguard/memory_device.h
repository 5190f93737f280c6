// An in-memory packet device: two bounded queues of whole IP packets. The device reads what
// send() queued (outgoing traffic) and its writes land where receive() takes them. Writes
// wait for room rather than drop, like a real adapter applying back-pressure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/encoding.h"
#include "wireguard/packet_device.h"

namespace kelvor::wg {

class MemoryPacketDevice : public PacketDevice {
 public:
  explicit MemoryPacketDevice(std::string name = "kelvor-mem", int mtu = 1420,
                              size_t capacity = 128);

  // The test side: queue a packet for the device to read (waits for room; false once closed).
  bool send(Bytes packet);
  // The test side: the next packet the device wrote, or nothing after timeout or close.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout);
  // The same with the moment the device wrote it. A round trip timed by when the taker woke
  // would include the taker's own wake-up, which a system adapter's reader (ping, with the
  // system's receive time of the reply) does not count.
  struct Written {
    Bytes packet;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Written> receiveWritten(std::chrono::milliseconds timeout);

  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override;
  Result<int> mtu() override { return mtu_; }
  Result<std::string> name() override { return name_; }
  Result<AdapterEvent> nextEvent() override;
  size_t batchSize() override { return 1; }
  Error close() override;

 private:
  const std::string name_;
  const int mtu_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> tx_;    // guarded by mu_: test → device
  std::deque<Written> rx_;  // guarded by mu_: device → test
  bool closed_ = false;     // guarded by mu_
};

}  // namespace kelvor::wg
