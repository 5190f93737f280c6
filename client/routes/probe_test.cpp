/*
 * Tests entry probing: the summary arithmetic, the choice and de-duplication of probe targets, and
 * pingEntries run with fake echo functions that count calls, fail or cancel the context. Two tests
 * send real echoes to loopback and skip when the user may not open an ICMP socket. The last one
 * checks the errors that pingSized reports for bad input.
 */
#include "client/routes/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "client/routes/testplan.h"
#include "platform/icmp.h"

namespace kelvor::routes {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Echoes need a raw ICMP socket (root) or datagram ICMP sockets allowed for this group.
bool icmpAvailable() {
  // Any failure other than being unable to open the socket, such as a timeout, still counts as
  // available; only a message that starts with "open icmp socket" means skip.
  auto r = platform::pingSized("127.0.0.1", 8, false, 1000ms);
  return r.ok() || r.error().message().rfind("open icmp socket", 0) != 0;
}

TEST(Probe, SummarizeProbe) {
  FakeClock clock;
  struct Case {
    const char* name;
    std::vector<double> samples;
    int attempts;
    double median, loss, jitter;
    int64_t at;
  } cases[] = {
      {"all answered", {20, 22, 21, 40, 20}, 5, 21, 0, 7.73, 1'700'000'000},
      {"four of five", {13, 10, 12, 11}, 5, 12, 0.2, 1.118, 1'700'000'000},
      {"one of five", {33}, 5, 33, 0.8, -1, 1'700'000'000},
      {"none of five", {}, 5, -1, 1, -1, 1'700'000'000},
      {"none of three", {}, 3, -1, 1, -1, 1'700'000'000},
      {"no attempt", {}, 0, -1, -1, -1, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = summarizeProbe(c.samples, c.attempts, clock.now());
    EXPECT_EQ(p.RTT, c.median);
    EXPECT_NEAR(p.Loss, c.loss, 1e-9);
    // EXPECT_NEAR also compares the -1 marks exactly enough, so the unmeasured jitter of the last
    // four cases is checked by the same line.
    EXPECT_NEAR(p.Jitter, c.jitter, 0.01);
    EXPECT_EQ(p.At, c.at);
  }
}

TEST(Probe, TargetsFromPlan) {
  plan p = samplePlan();
  planRoute noPort = directRoute("nl-ams", "198.51.100.8");
  planRoute invalid = directRoute("se-sto", "10.1.1.1:51820");
  // noPort and invalid fail allowedRoute. Both iran routes share the key "ir-teh", so only the
  // first adds a target. The last route repeats the key "direct>de-fra" and is skipped, which
  // leaves three targets in route order.
  p.Routes = {noPort,
              iranRoute("ir-teh", "de-fra"),
              invalid,
              directRoute(),
              iranRoute("ir-teh", "nl-ams"),
              iranOnlyRoute(),
              directRoute("de-fra", "198.51.100.99:1")};
  // The same key again ("direct>de-fra" with another address) is skipped.
  auto targets = planProbeTargets(p);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], (planEntry{"ir-teh", "192.0.2.10", "IR"}));
  EXPECT_EQ(targets[1], (planEntry{"direct>de-fra", "198.51.100.7", "DE"}));
  EXPECT_EQ(targets[2], (planEntry{"iran-only>ir-mhd", "203.0.113.9", "IR"}));
}

TEST(Probe, PingEntriesSummarisesEachTarget) {
  FakeClock clock;
  std::atomic<int> calls{0};
  PingFunc fake = [&](std::string_view addr, int size, bool df,
                      std::chrono::milliseconds timeout) -> Result<std::chrono::microseconds> {
    calls++;
    EXPECT_EQ(size, 32);
    EXPECT_FALSE(df);
    EXPECT_EQ(timeout, 1000ms);
    if (addr == "192.0.2.1") return std::chrono::microseconds(12'345);
    return platform::pingSized(addr, size, df, timeout);  // the others fail at once
  };
  // "v6" parses and gets a worker but its echoes fail, because pingSized takes IPv4 only. "bad"
  // does not parse and gets neither a worker nor a table entry.
  std::vector<planEntry> targets = {
      {"a", "192.0.2.1", "IR"}, {"v6", "2001:db8::1", "IR"}, {"bad", "not-an-address", "IR"}};
  auto table = pingEntries(Context(), targets, clock, fake);
  // Two targets with workers, times five attempts each, gives ten calls.
  EXPECT_EQ(calls.load(), 10);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_DOUBLE_EQ(table["a"].RTT, 12.345);
  EXPECT_EQ(table["a"].Loss, 0);
  // Five identical 12.345 ms samples give zero deviation, so the jitter is 0 rather than -1.
  EXPECT_EQ(table["a"].Jitter, 0);
  EXPECT_EQ(table["a"].At, unixSeconds(clock.now()));
  // Five attempts with no reply give loss 1; the RTT and jitter stay -1, but the time is still
  // stamped.
  EXPECT_EQ(table["v6"], (entryProbe{-1, 1, -1, unixSeconds(clock.now())}));
  EXPECT_FALSE(table.count("bad"));
}

TEST(Probe, PingEntriesCancelledBeforeTheFirstAttempt) {
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  int calls = 0;
  PingFunc fake = [&](std::string_view, int, bool,
                      std::chrono::milliseconds) -> Result<std::chrono::microseconds> {
    calls++;
    return std::chrono::microseconds(1000);
  };
  auto table = pingEntries(ctx, {{"a", "192.0.2.1", "IR"}}, systemClock(), fake);
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(table.size(), 1u);
  // The worker still runs, but it stops before its first attempt, so attempts is 0 and the summary
  // is the default with At 0 and Loss -1.
  EXPECT_EQ(table["a"], entryProbe{});
}

TEST(Probe, PingEntriesStopsWhenTheContextEnds) {
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<int> calls{0};
  PingFunc fake = [&](std::string_view, int, bool,
                      std::chrono::milliseconds) -> Result<std::chrono::microseconds> {
    if (++calls == 2) cancel();
    return Error::make("request timed out");
  };
  auto start = std::chrono::steady_clock::now();
  auto table = pingEntries(ctx, {{"a", "192.0.2.1", "IR"}}, systemClock(), fake);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The context is checked before each attempt, so the cancel made during the second call prevents
  // a third. Two failed attempts give loss 1 - 0/2 = 1.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(table["a"].Loss, 1);
  EXPECT_EQ(table["a"].RTT, -1);
}

// Real echoes over the loopback interface: every 127.0.0.0/8 address answers.
TEST(Probe, RealPingsToLoopback) {
  if (!icmpAvailable()) GTEST_SKIP() << "no ICMP socket for this user";
  std::vector<planEntry> targets;
  // All four targets are pinged at once, each with the five default attempts, so the elapsed time
  // tracks one target rather than four.
  for (int i = 1; i <= 4; i++) {
    targets.push_back({"lo" + std::to_string(i), "127.0.0." + std::to_string(i), "IR"});
  }
  auto start = std::chrono::steady_clock::now();
  auto table = pingEntries(Context(), targets);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(table.size(), 4u);
  for (const auto& [name, p] : table) {
    SCOPED_TRACE(name);
    EXPECT_EQ(p.Loss, 0);
    EXPECT_GE(p.RTT, 0.5);
    EXPECT_LT(p.RTT, 100);
    EXPECT_GE(p.Jitter, 0);
    EXPECT_GT(p.At, 0);
  }
  // Four pauses of 100 ms per target, and all targets at once.
  EXPECT_GE(took, 400ms);
}

TEST(Probe, PingSizedErrors) {
  struct Case {
    const char* addr;
    int size;
    const char* err;
  } cases[] = {
      {"2001:db8::1", 32, "IPv4 only"},
      {"::1", 32, "IPv4 only"},
      {"localhost", 32, "IPv4 only"},
      {"127.0.0.1", -1, "invalid echo size -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto r = platform::pingSized(c.addr, c.size, false, 1000ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
  if (!icmpAvailable()) GTEST_SKIP() << "no ICMP socket for this user";
  // Loopback answers a large echo with don't-fragment: its MTU is far above it.
  auto big = platform::pingSized("127.0.0.5", 1400, true, 1000ms);
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_GE(big->count(), 500);
}

}  // namespace
}  // namespace kelvor::routes
