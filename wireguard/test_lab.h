// Test support: devices over in-memory adapters and real loopback UDP binds that record what
// they send, IPv4 packet builders, and fake clocks (timers and wall time) shared by all devices
// of a lab.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "wireguard/device.h"
#include "wireguard/linux/udp_bind.h"
#include "wireguard/memory_device.h"
#include "wireguard/messages.h"

namespace kelvor::wg::testing {

// A loopback UDP bind that keeps a copy of every datagram it sends.
class RecordingBind : public UdpBind {
 public:
  // shortQueue: short datagrams get a socket and receiver of their own, as in the runner.
  explicit RecordingBind(bool shortQueue = false) : UdpBind(false, {}, true, shortQueue) {}
  struct Sent {
    Bytes data;
    Endpoint to;
  };
  Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    {
      std::lock_guard lock(mu_);
      for (auto b : bufs) sent_.push_back(Sent{Bytes(b.begin(), b.end()), ep});
    }
    if (drop_) return {};
    return UdpBind::send(bufs, ep);
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Number of sent datagrams of a message type (for transport: of a given total size or any).
  size_t count(uint8_t type, size_t size = 0) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& s : sent_)
      if (!s.data.empty() && s.data[0] == type && (size == 0 || s.data.size() == size)) n++;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  // The next datagram the first receiver takes is replaced by this batch, handed to the device
  // in one call as if from `from`: a batch of exactly these datagrams, whatever the timing.
  void replaceNextReceive(std::vector<Bytes> batch, Endpoint from) {
    std::lock_guard lock(mu_);
    replacement_ = std::move(batch);
    replacementFrom_ = from;
  }
  // While closed, the receivers after the first (the short one) wait before they receive.
  void holdOtherReceivers(bool hold) {
    {
      std::lock_guard lock(gateMu_);
      gateClosed_ = hold;
    }
    gateCv_.notify_all();
  }
  // Closing opens the gate as well: a receiver left waiting there would never see the close.
  Error close() override {
    holdOtherReceivers(false);
    return UdpBind::close();
  }
  // Waits until n of those receivers are waiting there; false after five seconds.
  bool otherReceiversWaiting(size_t n) {
    std::unique_lock lock(gateMu_);
    return gateCv_.wait_for(lock, std::chrono::seconds(5), [&] { return atGate_ >= n; });
  }
  Result<Opened> open(uint16_t port) override {
    auto opened = UdpBind::open(port);
    if (!opened.ok() || opened->receivers.empty()) return opened;
    for (size_t i = 1; i < opened->receivers.size(); i++) {
      opened->receivers[i] = [this, real = opened->receivers[i]](std::span<std::span<uint8_t>> bufs,
                                                                 std::span<size_t> sizes,
                                                                 std::span<Endpoint> eps) {
        {
          std::unique_lock lock(gateMu_);
          atGate_++;
          gateCv_.notify_all();
          gateCv_.wait(lock, [&] { return !gateClosed_; });
          atGate_--;
        }
        return real(bufs, sizes, eps);
      };
    }
    opened->receivers[0] = [this, real = opened->receivers[0]](
                               std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               std::span<Endpoint> eps) -> Result<size_t> {
      auto n = real(bufs, sizes, eps);
      std::lock_guard lock(mu_);
      if (!n.ok() || *n == 0 || replacement_.empty()) return n;
      handedOut_ = std::move(replacement_);
      replacement_.clear();
      size_t k = 0;
      for (; k < handedOut_.size() && k < bufs.size(); k++) {
        bufs[k] = std::span<uint8_t>(handedOut_[k]);
        sizes[k] = handedOut_[k].size();
        eps[k] = replacementFrom_;
      }
      return k;
    };
    return opened;
  }
  // While set, datagrams are recorded but never leave (a cut cable).
  std::atomic<bool> drop_{false};

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::vector<Bytes> replacement_, handedOut_;
  Endpoint replacementFrom_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool gateClosed_ = false;
  size_t atGate_ = 0;
};

// Wall time that runs with a lab's timer clock and can be set apart from it, as when the
// system time is changed.
class SteppedClock : public Clock {
 public:
  explicit SteppedClock(const Clock& base) : base_(base) {}
  TimePoint now() const override { return base_.now() + std::chrono::nanoseconds(offset_.load()); }
  void step(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  const Clock& base_;
  std::atomic<int64_t> offset_{0};
};

Bytes ipv4Packet(const std::string& src, const std::string& dst, size_t payloadSize,
                 uint8_t fill = 0xab);

struct Node {
  Key priv = generatePrivateKey();
  Key pub = publicKey(priv);
  MemoryPacketDevice* tun = nullptr;
  RecordingBind* bind = nullptr;
  std::unique_ptr<Device> dev;
  uint16_t port = 0;
  std::string tunnelIp;

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
};

// A lab of nodes on loopback; every node gets the same clock and limits.
class Lab {
 public:
  explicit Lab(Limits limits = {}) : limits_(limits) {}
  ~Lab();
  FakeClock clock;           // the devices' timer clock
  SteppedClock wall{clock};  // their wall clock: handshake timestamps and last handshake times
  Node& add(const std::string& tunnelIp, Limits limits, DeviceOptions opts = {},
            bool shortQueue = false);
  Node& add(const std::string& tunnelIp) { return add(tunnelIp, limits_); }
  // Makes b a peer of a with the given allowed IPs (default: b's tunnel address /32).
  void connect(Node& a, Node& b, const std::string& allowed = "", const std::string& extra = "");
  // Makes a and b peers of each other, each with the other's tunnel address.
  void link(Node& a, Node& b) {
    connect(a, b);
    connect(b, a);
  }
  // Sends src→dst through a and expects the same packet out of b's adapter.
  bool deliver(Node& a, Node& b, size_t payload = 100);
  std::string get(Node& n, const std::string& key, size_t peer = 0);

 private:
  Limits limits_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace kelvor::wg::testing
