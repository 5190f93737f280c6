// The timer rules, driven by a fake clock and explicit ticks: retries and giving up, keepalives,
// dead-peer detection, rekeying after time and after messages, rejection of old sessions,
// persistent keepalive, and cookies when the responder is under load.
#include <gtest/gtest.h>

#include <thread>

#include "wireguard/test_lab.h"

namespace kelvor::wg {
namespace {

using namespace std::chrono_literals;
using testing::ipv4Packet;
using testing::Lab;
using testing::Node;
using testing::RecordingBind;

// Waits (briefly, in real time) for asynchronous sends to show up in the record.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 250; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

constexpr size_t kKeepaliveSize = 32;
// Past the retransmit deadline whatever the jitter.
constexpr auto kRetry = 5s + 340ms;

TEST(TimersTest, RetriesThenGivesUp) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& silent = lab.add("10.0.0.2");
  silent.dev->close();  // its port no longer answers
  lab.connect(a, silent);
  a.tun->send(ipv4Packet("10.0.0.1", "10.0.0.2", 20));
  ASSERT_TRUE(eventually([&] { return a.bind->count(kInitiation) == 1; }));
  // The first initiation and one retry more than the limit: 20 in all with the default times.
  int retries = Limits{}.maxHandshakeAttempts() + 1;
  for (int i = 0; i < retries; i++) {
    lab.clock.advance(kRetry);
    a.dev->tick();
  }
  EXPECT_EQ(a.bind->count(kInitiation), 20u);
  lab.clock.advance(kRetry);
  a.dev->tick();
  lab.clock.advance(kRetry);
  a.dev->tick();
  EXPECT_EQ(a.bind->count(kInitiation), 20u);  // gave up
}

// Setting the system time back or forward during a session moves no timer: the session is
// neither expired nor renewed, and the next rekey still comes after its own time.
TEST(TimersTest, WallClockStepsLeaveTimersAlone) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.link(a, b);
  ASSERT_TRUE(lab.deliver(a, b));
  ASSERT_TRUE(lab.deliver(b, a));
  std::string handshake = lab.get(a, "last_handshake_time_sec");
  for (std::chrono::hours step : {-1h, 2h}) {
    SCOPED_TRACE(step.count());
    lab.wall.step(step);
    lab.clock.advance(1s);
    a.dev->tick();
    b.dev->tick();
    ASSERT_TRUE(lab.deliver(a, b));
    ASSERT_TRUE(lab.deliver(b, a));
    EXPECT_EQ(a.bind->count(kInitiation), 1u);
    EXPECT_EQ(b.bind->count(kInitiation), 0u);
    EXPECT_EQ(lab.get(a, "last_handshake_time_sec"), handshake);
  }
  lab.clock.advance(119s);
  ASSERT_TRUE(lab.deliver(a, b));
  EXPECT_TRUE(eventually([&] { return a.bind->count(kInitiation) == 2; }));
  EXPECT_TRUE(eventually([&] {
    return lab.get(a, "last_handshake_time_sec") == std::to_string(unixSeconds(lab.wall.now()));
  }));
}

// The new-handshake deadline after unanswered data carries up to a third of a second of
// jitter, so peers that lost the same path do not all retry in step.
TEST(TimersTest, NewHandshakeTimerIsJittered) {
  int notYet = 0;  // rounds whose deadline lay past the unjittered one
  for (int round = 0; round < 3; round++) {
    Lab lab;
    Node& a = lab.add("10.0.0.1");
    Node& b = lab.add("10.0.0.2");
    lab.link(a, b);
    ASSERT_TRUE(lab.deliver(a, b));
    ASSERT_TRUE(lab.deliver(b, a));
    b.dev->close();  // nothing answers a any more
    lab.clock.advance(6s);
    size_t sent = a.bind->count(kTransport);
    a.tun->send(ipv4Packet("10.0.0.1", "10.0.0.2", 20));
    ASSERT_TRUE(eventually([&] { return a.bind->count(kTransport) > sent; }));
    lab.clock.advance(15s);  // keepalive timeout + rekey timeout, no jitter
    a.dev->tick();
    if (a.bind->count(kInitiation) == 1) notYet++;
    lab.clock.advance(334ms);
    a.dev->tick();
    EXPECT_TRUE(eventually([&] { return a.bind->count(kInitiation) == 2; }));
  }
  EXPECT_GT(notYet, 0);
}

TEST(TimersTest, KeepaliveAndDeadPeerDetection) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.link(a, b);
  ASSERT_TRUE(lab.deliver(a, b));
  EXPECT_EQ(b.bind->count(kTransport), 0u);
  lab.clock.advance(9s);
  b.dev->tick();
  EXPECT_EQ(b.bind->count(kTransport), 0u);
  // Data received and nothing sent for ten seconds: a keepalive, once.
  b.bind->drop_ = true;  // ... which never arrives
  lab.clock.advance(1s + 10ms);
  b.dev->tick();
  EXPECT_EQ(b.bind->count(kTransport, kKeepaliveSize), 1u);
  lab.clock.advance(10s);
  b.dev->tick();
  EXPECT_EQ(b.bind->count(kTransport, kKeepaliveSize), 1u);
  // a sent data and heard nothing for keepalive + rekey timeout: it starts a new handshake.
  EXPECT_EQ(a.bind->count(kInitiation), 1u);
  a.dev->tick();
  EXPECT_TRUE(eventually([&] { return a.bind->count(kInitiation) == 2; }));
}

TEST(TimersTest, RekeyAfterTimeKeepsTrafficFlowing) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.link(a, b);
  ASSERT_TRUE(lab.deliver(a, b));
  std::string first = lab.get(a, "last_handshake_time_sec");
  lab.clock.advance(121s);
  // The old session still carries this packet; sending it also starts the next handshake.
  ASSERT_TRUE(lab.deliver(a, b));
  EXPECT_TRUE(eventually([&] { return a.bind->count(kInitiation) == 2; }));
  EXPECT_TRUE(eventually([&] { return lab.get(a, "last_handshake_time_sec") != first; }));
  EXPECT_EQ(lab.get(a, "last_handshake_time_sec"), std::to_string(unixSeconds(lab.wall.now())));
  ASSERT_TRUE(lab.deliver(a, b));
  ASSERT_TRUE(lab.deliver(b, a));
}

TEST(TimersTest, OldSessionIsNotUsedAfterRejectTime) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.link(a, b);
  ASSERT_TRUE(lab.deliver(a, b));
  b.bind->drop_ = true;
  lab.clock.advance(181s);
  a.bind->clear();
  Bytes p = ipv4Packet("10.0.0.1", "10.0.0.2", 40);
  a.tun->send(p);
  ASSERT_TRUE(eventually([&] { return a.bind->count(kInitiation) == 1; }));
  EXPECT_EQ(a.bind->count(kTransport), 0u);  // held back, not sealed with the expired keys
  // b has answered (into the void) before the retry, or it would take the retry for a flood.
  ASSERT_TRUE(eventually([&] { return b.bind->count(kResponse) == 2; }));
  b.bind->drop_ = false;
  lab.clock.advance(kRetry);
  a.dev->tick();
  auto got = b.tun->receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p);
}

TEST(TimersTest, PersistentKeepalive) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.link(a, b);
  // Turning it on sends at once; with no session yet that means a handshake first.
  ASSERT_FALSE(
      a.dev->ipcSet("public_key=" + keyToHex(b.pub) + "\npersistent_keepalive_interval=25\n"));
  EXPECT_EQ(lab.get(a, "persistent_keepalive_interval"), "25");
  EXPECT_TRUE(eventually([&] { return a.bind->count(kTransport, kKeepaliveSize) == 1; }));
  EXPECT_TRUE(eventually([&] { return lab.get(b, "last_handshake_time_sec") != "0"; }));
  lab.clock.advance(24s);
  a.dev->tick();
  EXPECT_EQ(a.bind->count(kTransport, kKeepaliveSize), 1u);
  lab.clock.advance(1s);
  a.dev->tick();
  EXPECT_EQ(a.bind->count(kTransport, kKeepaliveSize), 2u);
  ASSERT_FALSE(
      a.dev->ipcSet("public_key=" + keyToHex(b.pub) + "\npersistent_keepalive_interval=0\n"));
  lab.clock.advance(30s);
  a.dev->tick();
  EXPECT_EQ(a.bind->count(kTransport, kKeepaliveSize), 2u);
}

TEST(TimersTest, MessageLimits) {
  struct Case {
    const char* name;
    uint64_t rekeyAfter, rejectAfter;
  } cases[] = {{"rekey after messages", 4, UINT64_MAX - 8192},
               {"reject after messages", UINT64_MAX, 6}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits lim;
    lim.rekeyAfterMessages = c.rekeyAfter;
    lim.rejectAfterMessages = c.rejectAfter;
    Lab lab(lim);
    Node& a = lab.add("10.0.0.1");
    Node& b = lab.add("10.0.0.2");
    lab.link(a, b);
    // The first handshake is confirmed by a keepalive, which uses counter 0.
    for (int i = 0; i < 8; i++) {
      SCOPED_TRACE(i);
      lab.clock.advance(1s);
      ASSERT_TRUE(lab.deliver(a, b, 30 + i));
    }
    EXPECT_GE(a.bind->count(kInitiation), 2u);
    EXPECT_EQ(b.bind->count(kResponse), a.bind->count(kInitiation));
  }
}

TEST(TimersTest, CookieReplyUnderLoad) {
  Limits busy;
  busy.underLoadPerSecond = 0;  // every handshake message counts as load
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2", busy);
  lab.link(a, b);
  Bytes p = ipv4Packet("10.0.0.1", "10.0.0.2", 64);
  a.tun->send(p);
  ASSERT_TRUE(eventually([&] { return b.bind->count(kCookieReply) == 1; }));
  EXPECT_EQ(b.bind->count(kResponse), 0u);
  // A retry after the cookie arrived carries MAC2 and is answered. (The cookie reply travels
  // on its own thread, so a retry may still beat it; each such retry earns another cookie.)
  std::optional<Bytes> got;
  int retries = 0;
  while (!got && retries < 3) {
    lab.clock.advance(kRetry);
    a.dev->tick();
    retries++;
    got = b.tun->receive(1s);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p);
  EXPECT_EQ(b.bind->count(kResponse), 1u);
  EXPECT_EQ(b.bind->count(kCookieReply), size_t(retries));
}

TEST(TimersTest, KeysZeroedAfterThreeRejectTimes) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.link(a, b);
  ASSERT_TRUE(lab.deliver(a, b));
  // Capture a sealed packet b has never seen.
  a.bind->drop_ = true;
  size_t before = a.bind->count(kTransport);
  a.tun->send(ipv4Packet("10.0.0.1", "10.0.0.2", 64));
  ASSERT_TRUE(eventually([&] { return a.bind->count(kTransport) == before + 1; }));
  Bytes captured = a.bind->sent().back().data;
  a.bind->drop_ = false;

  lab.clock.advance(541s);
  b.dev->tick();  // before a starts a new handshake, which would give b a fresh session
  // Even with the clock set back into the session's lifetime, the zeroed keys open nothing.
  lab.clock.advance(-540s);
  b.dev->receiveDatagram(captured.data(), captured.size(), parseEndpoint(a.endpoint()).value());
  EXPECT_FALSE(b.tun->receive(200ms));
}

}  // namespace
}  // namespace kelvor::wg
