// Order across the bulk and short receivers: held TCP segments go in front of the first packet
// their sender sent after them, or at the end once nothing more is queued or the limit passed.
#include "wireguard/held.h"

#include <gtest/gtest.h>

#include "wireguard/test_packets.h"

namespace kelvor::wg {
namespace {

using namespace kelvor::wg::testing;
using namespace std::chrono_literals;

TEST(HeldTest, OnlyTcpCarryingDataIsHeld) {
  struct Case {
    const char* what;
    Spec spec;
    bool held;
  } cases[] = {
      {"TCP data", Spec{.proto = 6, .payload = 10}, true},
      {"TCP data, IPv6", Spec{.family = 6, .proto = 6, .payload = 1}, true},
      {"bare acknowledgement", Spec{.proto = 6, .payload = 0}, false},
      {"bare acknowledgement, IPv6", Spec{.family = 6, .proto = 6, .payload = 0}, false},
      {"UDP", Spec{.proto = 17, .payload = 40}, false},
      {"UDP, IPv6", Spec{.family = 6, .proto = 17, .payload = 40}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tcpWithData(makePacket(c.spec)), c.held);
  }
  Bytes cut = makePacket(Spec{.proto = 6, .payload = 10});
  cut.resize(30);  // the TCP header does not fit
  EXPECT_FALSE(tcpWithData(cut));
}

// Packets named by session (1 or 2) and counter; the byte after the IP header tells them apart.
struct Lab {
  const Keypair* session(int s) { return reinterpret_cast<const Keypair*>(uintptr_t(s) * 64); }
  std::vector<Bytes> store;
  Delivery out;
  std::vector<HeldSegment> held;
  std::vector<Bytes> keep;
  Clock::TimePoint t0{};

  std::span<const uint8_t> packet(bool tcpData, uint8_t tag) {
    Spec s{.proto = uint8_t(tcpData ? 6 : 17), .payload = 20, .fill = tag};
    store.push_back(makePacket(s));
    return store.back();
  }
  void add(int s, uint64_t counter, bool tcpData) {
    out.packets.push_back(packet(tcpData, uint8_t(s * 100 + counter)));
    out.order.emplace_back(session(s), counter);
  }
  // The counters of out, in order, as "session:counter".
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (auto& [sess, c] : out.order)
      n.push_back(std::to_string(reinterpret_cast<uintptr_t>(sess) / 64) + ":" + std::to_string(c));
    return n;
  }
};

TEST(HeldTest, HeldSegmentsGoInFrontOfWhatTheirSenderSentLater) {
  Lab lab;
  lab.store.reserve(64);
  // The short receiver got a game datagram and two TCP segments of session 1, one of session 2.
  lab.add(1, 10, false);
  lab.add(1, 12, true);
  lab.add(1, 11, true);
  lab.add(2, 7, true);
  EXPECT_TRUE(holdSegments(lab.out, lab.held, lab.t0, 100));
  EXPECT_EQ(lab.names(), (std::vector<std::string>{"1:10"}));  // the datagram goes at once
  ASSERT_EQ(lab.held.size(), 3u);

  // The bulk receiver delivers 1:9 and 1:13 of session 1 and 2:6: 1:11 and 1:12 belong in front
  // of 1:13, lowest first; 2:7 waits, as its sender's later packets have not come yet.
  lab.out.clear();
  lab.add(1, 9, true);
  lab.add(2, 6, true);
  lab.add(1, 13, true);
  placeHeld(lab.held, lab.out, false, lab.t0 + 1ms, 5ms, lab.keep);
  EXPECT_EQ(lab.names(), (std::vector<std::string>{"1:9", "2:6", "1:11", "1:12", "1:13"}));
  ASSERT_EQ(lab.held.size(), 1u);
  // The bytes placed are the held segments' own.
  auto segment = [](uint8_t tag) {
    return makePacket(Spec{.proto = 6, .payload = 20, .fill = tag});
  };
  EXPECT_EQ(Bytes(lab.out.packets[2].begin(), lab.out.packets[2].end()), segment(111));
  EXPECT_EQ(Bytes(lab.out.packets[3].begin(), lab.out.packets[3].end()), segment(112));

  // Nothing more queued: what is left goes at the end.
  lab.out.clear();
  lab.add(1, 14, true);
  placeHeld(lab.held, lab.out, true, lab.t0 + 1ms, 5ms, lab.keep);
  EXPECT_EQ(lab.names(), (std::vector<std::string>{"1:14", "2:7"}));
  EXPECT_TRUE(lab.held.empty());
}

TEST(HeldTest, TheLimitReleasesASegmentWhoseSenderWentQuiet) {
  Lab lab;
  lab.store.reserve(16);
  lab.add(2, 5, true);
  lab.add(2, 4, true);
  holdSegments(lab.out, lab.held, lab.t0, 100);
  lab.out.clear();
  lab.add(1, 1, true);  // another session keeps the bulk receiver busy
  placeHeld(lab.held, lab.out, false, lab.t0 + 4ms, 5ms, lab.keep);
  EXPECT_EQ(lab.names(), (std::vector<std::string>{"1:1"}));
  lab.out.clear();
  lab.add(1, 2, true);
  placeHeld(lab.held, lab.out, false, lab.t0 + 5ms, 5ms, lab.keep);
  EXPECT_EQ(lab.names(), (std::vector<std::string>{"1:2", "2:4", "2:5"}));
  EXPECT_TRUE(lab.held.empty());
}

TEST(HeldTest, BeyondTheCapSegmentsGoAtOnce) {
  Lab lab;
  lab.store.reserve(16);
  for (uint64_t c = 1; c <= 4; c++) lab.add(1, c, true);
  EXPECT_TRUE(holdSegments(lab.out, lab.held, lab.t0, 3));
  EXPECT_EQ(lab.held.size(), 3u);
  EXPECT_EQ(lab.names(), (std::vector<std::string>{"1:4"}));
}

}  // namespace
}  // namespace kelvor::wg
