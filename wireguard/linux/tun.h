// The Linux TUN adapter (IFF_TUN | IFF_NO_PI): creates or attaches the named interface, sets its
// MTU, and reads packets in batches (one blocking read, then whatever else is already queued).
// When the interface is deleted (also with its namespace), reads fail: a link-event socket
// tells, since a TUN descriptor whose interface vanished does not wake a waiting poll.
#pragma once

#include <memory>
#include <mutex>

#include "wireguard/packet_device.h"

namespace kelvor::wg {

class LinuxTun : public PacketDevice {
 public:
  static Result<std::unique_ptr<LinuxTun>> create(const std::string& name, int mtu);
  ~LinuxTun() override;

  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override;
  Result<int> mtu() override;
  Result<std::string> name() override { return name_; }
  Result<AdapterEvent> nextEvent() override;
  size_t batchSize() override { return 32; }
  Error close() override;

 private:
  LinuxTun(int fd, int wake, int links, int index, std::string name)
      : fd_(fd), wake_(wake), links_(links), index_(index), name_(std::move(name)) {}
  // True when the link socket reports our interface deleted.
  bool interfaceRemoved();

  const int fd_;
  const int wake_;   // eventfd: close() wakes blocked reads and event waits
  const int links_;  // rtnetlink socket subscribed to link events
  const int index_;  // our interface index
  const std::string name_;
  std::mutex mu_;
  bool closed_ = false;     // guarded by mu_
  bool announced_ = false;  // guarded by mu_: the "up" event was delivered
};

}  // namespace kelvor::wg
