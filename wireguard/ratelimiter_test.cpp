// The per-source handshake limit: a burst of five, then twenty a second; sources are told apart
// by address only, and a quiet second restores the whole burst.
#include "wireguard/ratelimiter.h"

#include <gtest/gtest.h>

namespace kelvor::wg {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiterTest, BurstRefillAndSources) {
  RateLimiter lim;
  Clock::TimePoint t(1000s);
  Endpoint a = parseEndpoint("192.0.2.1:1000").value();
  Endpoint aOtherPort = parseEndpoint("192.0.2.1:2000").value();
  Endpoint b = parseEndpoint("[2001:db8::1]:1000").value();
  int allowed = 0;
  for (int i = 0; i < 10; i++) allowed += lim.allow(i % 2 ? a : aOtherPort, t);
  EXPECT_EQ(allowed, RateLimiter::kBurst);
  EXPECT_TRUE(lim.allow(b, t));  // another address has its own bucket

  struct Step {
    std::chrono::milliseconds after;
    bool allowed;
  } steps[] = {{10ms, false}, {40ms, true}, {0ms, false}, {50ms, true}, {1s, true},
               {0ms, true},   {0ms, true},  {0ms, true},  {0ms, true},  {0ms, false}};
  for (auto& s : steps) {
    t += s.after;
    SCOPED_TRACE(t.time_since_epoch().count());
    EXPECT_EQ(lim.allow(a, t), s.allowed);
  }
}

}  // namespace
}  // namespace kelvor::wg
