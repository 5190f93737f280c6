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
  lab.connect(a, b);
  lab.connect(b, a);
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

TEST(SessionTest, CrossedHandshakesKeepTheAnsweredSession) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.connect(a, b);
  lab.connect(b, a);
  ASSERT_TRUE(lab.deliver(a, b));
  ASSERT_TRUE(lab.deliver(b, a));
  lab.clock.advance(6s);  // past the initiation rate limit
  a.bind->drop_ = true;
  b.bind->drop_ = true;
  ASSERT_FALSE(a.dev->lookupPeer(b.pub)->sendHandshakeInitiation());
  ASSERT_FALSE(b.dev->lookupPeer(a.pub)->sendHandshakeInitiation());
  Bytes initA = lastSent(a, kInitiation), initB = lastSent(b, kInitiation);
  // Each answers the other's initiation, then receives the answer to its own.
  feed(a, initB, b);
  feed(b, initA, a);
  Bytes respA = lastSent(a, kResponse), respB = lastSent(b, kResponse);
  ASSERT_FALSE(respA.empty());
  ASSERT_FALSE(respB.empty());
  feed(b, respA, a);
  feed(a, respB, b);
  // Each now sends with the session of its own initiation; the other answered that one and
  // must still open it although its own handshake finished after.
  for (auto [from, to, src, dst] :
       {std::tuple{&a, &b, "10.0.0.1", "10.0.0.2"}, std::tuple{&b, &a, "10.0.0.2", "10.0.0.1"}}) {
    SCOPED_TRACE(src);
    Bytes p = ipv4Packet(src, dst, 70);
    size_t before = from->bind->count(kTransport, 0);
    from->tun->send(p);
    ASSERT_TRUE(waitFor([&] { return from->bind->count(kTransport) > before; }));
    feed(*to, lastSent(*from, kTransport), *from);
    std::optional<Bytes> got;
    while ((got = to->tun->receive(1s)) && *got != p) {
    }
    EXPECT_TRUE(got.has_value());
  }
}

// Both ends send all the time while the timer clock runs through five rekeys: every packet
// arrives, and only the initiator ever starts a handshake.
TEST(SessionTest, BothEndsSendingAcrossRekeys) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.connect(a, b);
  lab.connect(b, a);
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
