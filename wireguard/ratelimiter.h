// Handshake messages allowed per source address while the device is under load: a token
// bucket per address (the port does not count, so a host cannot escape by changing it), which
// refills at a steady rate and holds a small burst. Buckets idle for a second are forgotten, so
// the table stays as small as the set of recent senders.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "internal/base/clock.h"
#include "wireguard/endpoint.h"

namespace kelvor::wg {

class RateLimiter {
 public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;

  // True when a message from this source may be processed at time now.
  bool allow(const Endpoint& from, Clock::TimePoint now);

 private:
  using Source = std::pair<int, std::array<uint8_t, 16>>;
  struct Bucket {
    int64_t tokens;  // in nanoseconds of refill; one message costs kCost
    Clock::TimePoint last;
  };
  static constexpr int64_t kCost = 1'000'000'000 / kPerSecond;
  static constexpr int64_t kMax = kCost * kBurst;

  void sweepLocked(Clock::TimePoint now);

  std::mutex mu_;
  std::map<Source, Bucket> buckets_;  // guarded by mu_
  Clock::TimePoint lastSweep_{};      // guarded by mu_
};

}  // namespace kelvor::wg
