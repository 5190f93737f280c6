/*
 * Implements the in-memory device on one mutex and one condition variable shared by both queues
 * and by close. Every push, pop and close notifies all waiters, so a sender waiting for room and a
 * taker waiting for data both recheck on any change. The test side's send() fills tx_ and the
 * device's read() drains it. The device's write() fills rx_ and receive()/receiveWritten() drain
 * it. close() only sets the flag, and each wait then ends on its next check.
 */
#include "wireguard/memory_device.h"

#include <algorithm>
#include <cstring>

namespace kelvor::wg {

const Error& kFileClosed() {
  static const Error e = Error::make("file already closed");
  return e;
}

MemoryPacketDevice::MemoryPacketDevice(std::string name, int mtu, size_t capacity)
    : name_(std::move(name)), mtu_(mtu), capacity_(capacity) {}

bool MemoryPacketDevice::send(Bytes packet) {
  std::unique_lock lock(mu_);
  // A full queue blocks the caller here until read() takes a packet or close() sets the flag.
  cv_.wait(lock, [&] { return closed_ || tx_.size() < capacity_; });
  if (closed_) return false;
  tx_.push_back(std::move(packet));
  cv_.notify_all();
  return true;
}

std::optional<Bytes> MemoryPacketDevice::receive(std::chrono::milliseconds timeout) {
  auto w = receiveWritten(timeout);
  if (!w) return std::nullopt;
  return std::move(w->packet);
}

std::optional<MemoryPacketDevice::Written> MemoryPacketDevice::receiveWritten(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // wait_for returns false only on timeout. After close, packets already queued are still handed
  // out one per call, and only an empty queue returns nothing.
  if (!cv_.wait_for(lock, timeout, [&] { return closed_ || !rx_.empty(); })) return std::nullopt;
  if (rx_.empty()) return std::nullopt;
  Written w = std::move(rx_.front());
  rx_.pop_front();
  cv_.notify_all();
  return w;
}

Result<size_t> MemoryPacketDevice::read(std::span<const std::span<uint8_t>> bufs,
                                        std::span<size_t> sizes, size_t offset) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !tx_.empty(); });
  // Close wins over queued packets: a read after close fails even while tx_ still holds some.
  if (closed_) return kFileClosed();
  // Only the first buffer is filled and at most one packet is returned per call, in line with
  // batchSize() of 1.
  if (bufs.empty() || sizes.empty() || bufs[0].size() < offset) {
    return Error::make("read buffer too small");
  }
  Bytes p = std::move(tx_.front());
  tx_.pop_front();
  cv_.notify_all();
  // A packet longer than the room after offset is cut short. For example, a 1500-byte packet into
  // a 1000-byte buffer at offset 16 copies 984 bytes, and the rest is lost.
  size_t n = std::min(p.size(), bufs[0].size() - offset);
  std::memcpy(bufs[0].data() + offset, p.data(), n);
  sizes[0] = n;
  return size_t(1);
}

Result<size_t> MemoryPacketDevice::write(std::span<const std::span<const uint8_t>> bufs,
                                         size_t offset) {
  size_t written = 0;
  for (auto b : bufs) {
    // A buffer shorter than offset is skipped and not counted, so the result can be less than
    // bufs.size().
    if (b.size() < offset) continue;
    Bytes p(b.begin() + offset, b.end());
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || rx_.size() < capacity_; });
    // If close comes mid-batch, the packets already queued stay in rx_, but the caller gets only
    // the error, not their count.
    if (closed_) return kFileClosed();
    rx_.push_back(Written{std::move(p), std::chrono::steady_clock::now()});
    cv_.notify_all();
    written++;
  }
  return written;
}

Result<AdapterEvent> MemoryPacketDevice::nextEvent() {
  // Nothing is ever announced; the only thing to wait for is the end.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
  return kFileClosed();
}

Error MemoryPacketDevice::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
  return {};
}

}  // namespace kelvor::wg
