/*
 * Limits handshakes per source address with a token bucket. allow tops the bucket up by the
 * nanoseconds elapsed, charges one message and, about once a second, sweeps idle buckets.
 */
#include "wireguard/ratelimiter.h"

namespace kelvor::wg {

bool RateLimiter::allow(const Endpoint& from, Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  // A clock that went backwards also forces a sweep, which drops every bucket stamped later than
  // now.
  if (now - lastSweep_ >= std::chrono::seconds(1) || now < lastSweep_) sweepLocked(now);
  Source key{from.family, from.ip};
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    buckets_.emplace(key, Bucket{kMax - kCost, now});
    return true;
  }
  Bucket& b = it->second;
  int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  if (elapsed > 0) b.tokens = std::min(kMax, b.tokens + elapsed);
  b.last = now;
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

void RateLimiter::sweepLocked(Clock::TimePoint now) {
  lastSweep_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (now - it->second.last >= std::chrono::seconds(1) || now < it->second.last)
      it = buckets_.erase(it);
    else
      ++it;
  }
}

}  // namespace kelvor::wg
