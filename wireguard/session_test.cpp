// Session rotation when both ends send: a responder waits for the initiator's confirmation
// instead of starting a crossing handshake, a crossed pair of handshakes loses no session that
// the other side may already use, and traffic in both directions survives several rekeys.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "wireguard/test_lab.h"

namespace kelvor::wg {
namespace {

using namespace std::chrono_literals;
using testing::ipv4Packet;
using testing::Lab;
using testing::Node;

// The newest datagram of a type that n sent.
Bytes lastSent(Node& n, uint8_t type) {
  Bytes out;
  for (auto& s : n.bind->sent())
    if (!s.data.empty() && s.data[0] == type) out = s.data;
  return out;
}

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 250 && !cond(); i++) std::this_thread::sleep_for(10ms);
  return cond();
}

void feed(Node& to, Bytes msg, Node& from) {
  to.dev->receiveDatagram(msg.data(), msg.size(), parseEndpoint(from.endpoint()).value());
}

TEST(SessionTest, ResponderWithWaitingDataAwaitsConfirmation) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.link(a, b);
  a.bind->drop_ = true;  // a's datagrams are recorded and handed over by hand
  a.tun->send(ipv4Packet("10.0.0.1", "10.0.0.2", 40));
  ASSERT_TRUE(waitFor([&] { return a.bind->count(kInitiation) == 1; }));
  feed(b, lastSent(a, kInitiation), a);
  ASSERT_TRUE(waitFor([&] { return a.bind->count(kTransport) == 1; }));  // a has the session

  // b answered but a has not confirmed: b's own data waits for the confirmation.
  Bytes reply = ipv4Packet("10.0.0.2", "10.0.0.1", 50);
  b.tun->send(reply);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b.bind->count(kInitiation), 0u);
  feed(b, lastSent(a, kTransport), a);
  auto first = b.tun->receive(2s);
  ASSERT_TRUE(first);
  auto got = a.tun->receive(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, reply);
  EXPECT_EQ(b.bind->count(kInitiation), 0u);
}

// a answers b's initiation, b completes that session and sends with it, but before that data
// arrives a completes a handshake of its own: the answered session must still open b's data.
TEST(SessionTest, CrossedHandshakesKeepTheAnsweredSession) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.link(a, b);
  ASSERT_TRUE(lab.deliver(a, b));
  ASSERT_TRUE(lab.deliver(b, a));
  a.bind->drop_ = true;  // from here every datagram is handed over by hand
  b.bind->drop_ = true;
  lab.clock.advance(6s);  // past the initiation rate limit
  ASSERT_FALSE(b.dev->lookupPeer(a.pub)->sendHandshakeInitiation());
  feed(a, lastSent(b, kInitiation), b);
  feed(b, lastSent(a, kResponse), a);  // b now sends with the session a answered
  Bytes p = ipv4Packet("10.0.0.2", "10.0.0.1", 70);
  size_t before = b.bind->count(kTransport);
  b.tun->send(p);
  ASSERT_TRUE(waitFor([&] { return b.bind->count(kTransport) > before; }));
  Bytes sealed = lastSent(b, kTransport);

  lab.clock.advance(6s);
  ASSERT_FALSE(a.dev->lookupPeer(b.pub)->sendHandshakeInitiation());
  feed(b, lastSent(a, kInitiation), a);
  feed(a, lastSent(b, kResponse), b);  // a's own handshake completes first
  feed(a, sealed, b);
  std::optional<Bytes> got;
  while ((got = a.tun->receive(1s)) && *got != p) {
  }
  EXPECT_TRUE(got.has_value());
}

// Both ends send all the time while the timer clock runs through five rekeys: every packet
// arrives, and only the initiator ever starts a handshake.
TEST(SessionTest, BothEndsSendingAcrossRekeys) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.link(a, b);
  constexpr int kPackets = 400;
  std::atomic<bool> failed{false};
  auto sender = [&](Node& n, const char* src, const char* dst) {
    for (int i = 0; i < kPackets; i++) {
      Bytes p = ipv4Packet(src, dst, 8);
      p[20] = static_cast<uint8_t>(i >> 8);
      p[21] = static_cast<uint8_t>(i);
      if (!n.tun->send(p)) failed = true;
      std::this_thread::sleep_for(2ms);
    }
  };
  auto receiver = [&](Node& n, std::set<int>& seen) {
    while (seen.size() < size_t(kPackets)) {
      auto got = n.tun->receive(3s);
      if (!got) return;
      if (got->size() == 28) seen.insert((*got)[20] << 8 | (*got)[21]);
    }
  };
  a.tun->send(ipv4Packet("10.0.0.1", "10.0.0.2", 8));  // a starts the first handshake
  ASSERT_TRUE(b.tun->receive(2s));
  std::set<int> atB, atA;
  std::thread ra([&] { receiver(b, atB); }), rb([&] { receiver(a, atA); });
  std::thread sa([&] { sender(a, "10.0.0.1", "10.0.0.2"); });
  std::thread sb([&] { sender(b, "10.0.0.2", "10.0.0.1"); });
  // Five timer seconds every ~6 ms of real time: 600 seconds while the packets flow.
  for (int i = 0; i < 120; i++) {
    std::this_thread::sleep_for(6ms);
    lab.clock.advance(5s);
    a.dev->tick();
    b.dev->tick();
  }
  sa.join();
  sb.join();
  ra.join();
  rb.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(atB.size(), size_t(kPackets));
  EXPECT_EQ(atA.size(), size_t(kPackets));
  EXPECT_GE(a.bind->count(kInitiation), 5u);
  EXPECT_EQ(b.bind->count(kInitiation), 0u);
}

}  // namespace
}  // namespace kelvor::wg
