// Devices talking to each other over loopback UDP: handshakes in both roles, transport both
// ways, routing by allowed IPs, source checks, and what bad datagrams must not change.
#include "wireguard/device.h"

#include <gtest/gtest.h>

#include "wireguard/test_lab.h"
#include "wireguard/test_packets.h"

namespace kelvor::wg {
namespace {

using testing::ipv4Packet;
using testing::Lab;
using testing::makePacket;
using testing::Node;
using testing::Spec;

// The transport messages a seals for packets, captured with its bind cut (nothing leaves).
std::vector<Bytes> sealedBy(Node& a, const std::vector<Bytes>& packets) {
  a.bind->drop_ = true;
  a.bind->clear();
  for (auto& p : packets) a.tun->send(p);
  for (int i = 0; i < 250 && a.bind->count(kTransport) < packets.size(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<Bytes> msgs;
  for (auto& s : a.bind->sent())
    if (s.data[0] == kTransport) msgs.push_back(s.data);
  return msgs;
}

// One datagram from a's socket to b's, past a's recording.
Error sendDatagram(Node& a, Node& b, const Bytes& d) {
  std::span<const uint8_t> one(d);
  return a.bind->UdpBind::send(std::span<const std::span<const uint8_t>>(&one, 1),
                               b.bind->parseEndpoint(b.endpoint()).value());
}

TEST(DeviceTest, HandshakeAndTransportInEitherRole) {
  for (bool aStarts : {true, false}) {
    SCOPED_TRACE(aStarts ? "a initiates" : "b initiates");
    Lab lab;
    Node& a = lab.add("10.0.0.1");
    Node& b = lab.add("10.0.0.2");
    lab.link(a, b);
    Node& first = aStarts ? a : b;
    Node& second = aStarts ? b : a;
    EXPECT_EQ(lab.get(first, "last_handshake_time_sec"), "0");
    ASSERT_TRUE(lab.deliver(first, second));
    ASSERT_TRUE(lab.deliver(second, first, 1300));
    ASSERT_TRUE(lab.deliver(first, second, 0));
    for (Node* n : {&a, &b}) {
      EXPECT_EQ(lab.get(*n, "last_handshake_time_sec"),
                std::to_string(unixSeconds(lab.wall.now())));
      EXPECT_NE(lab.get(*n, "rx_bytes"), "0");
      EXPECT_NE(lab.get(*n, "tx_bytes"), "0");
    }
    EXPECT_EQ(first.bind->count(kInitiation), 1u);
    EXPECT_EQ(second.bind->count(kInitiation), 0u);
    EXPECT_EQ(lab.get(first, "endpoint"), second.endpoint());
  }
}

TEST(DeviceTest, ProbeStyleHandshakeOnRequest) {
  // The path probe asks for the handshake itself and then watches the "get" answer.
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.link(a, b);
  auto peer = a.dev->lookupPeer(b.pub);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(a.dev->lookupPeer(generatePrivateKey()), nullptr);
  ASSERT_FALSE(peer->sendHandshakeInitiation());
  for (int i = 0; i < 250 && !peer->lastHandshake(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(peer->lastHandshake().has_value());
  EXPECT_NE(lab.get(a, "last_handshake_time_sec"), "0");
}

TEST(DeviceTest, RoutesByLongestPrefixAndChecksSources) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& wide = lab.add("10.9.0.1");
  Node& narrow = lab.add("10.1.0.1");
  lab.connect(a, wide, "10.0.0.0/8");
  lab.connect(a, narrow, "10.1.0.0/16");
  lab.connect(wide, a, "0.0.0.0/0");
  lab.connect(narrow, a, "0.0.0.0/0");

  struct Case {
    const char* dst;
    Node* expect;
  } cases[] = {{"10.1.2.3", &narrow}, {"10.2.0.1", &wide}, {"10.1.255.255", &narrow}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.dst);
    Bytes p = ipv4Packet("10.0.0.1", c.dst, 64);
    a.tun->send(p);
    auto got = c.expect->tun->receive(std::chrono::seconds(5));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, p);
  }
  // No route: dropped, nothing sent.
  size_t before = a.bind->sent().size();
  a.tun->send(ipv4Packet("10.0.0.1", "192.168.1.1", 64));
  // A packet from "wide" claiming a source that belongs to "narrow" is refused; a proper one
  // from narrow's range arrives.
  wide.tun->send(ipv4Packet("10.1.0.7", "10.0.0.1", 64));
  EXPECT_FALSE(a.tun->receive(std::chrono::milliseconds(300)));
  Bytes good = ipv4Packet("10.1.0.7", "10.0.0.1", 64);
  narrow.tun->send(good);
  auto got = a.tun->receive(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, good);
  EXPECT_EQ(a.bind->sent().size(), before);  // a itself sent nothing for the unroutable packet
}

// Replays of captured datagrams, and damaged or truncated copies, delivered straight to the
// receiving device: none may deliver a packet or change what "get" reports.
TEST(DeviceTest, BadAndReplayedDatagramsChangeNothing) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.link(a, b);
  ASSERT_TRUE(lab.deliver(a, b));
  ASSERT_TRUE(lab.deliver(a, b));
  auto sent = a.bind->sent();
  Bytes initiation, transport;
  for (auto& s : sent) {
    if (s.data[0] == kInitiation) initiation = s.data;
    if (s.data[0] == kTransport && s.data.size() > 32) transport = s.data;
  }
  ASSERT_FALSE(initiation.empty());
  ASSERT_FALSE(transport.empty());
  Bytes response;
  for (auto& s : b.bind->sent())
    if (s.data[0] == kResponse) response = s.data;
  ASSERT_FALSE(response.empty());

  Endpoint from = parseEndpoint(a.endpoint()).value();
  std::string before = b.dev->ipcGet();
  std::string beforeA = a.dev->ipcGet();
  struct Case {
    std::string name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"replayed transport", transport},
      {"replayed initiation", initiation},
      {"empty", {}},
      {"type only", {4, 0, 0, 0}},
      {"unknown type", Bytes(64, 9)},
      {"transport too short", Bytes(transport.begin(), transport.begin() + 31)},
      {"initiation truncated", Bytes(initiation.begin(), initiation.end() - 1)},
      {"initiation extended",
       [&] {
         Bytes x = initiation;
         x.push_back(0);
         return x;
       }()},
      {"reserved bytes set",
       [&] {
         Bytes x = transport;
         x[1] = 1;
         return x;
       }()},
  };
  for (size_t i : {size_t(5), size_t(12), size_t(16), transport.size() - 1}) {
    Bytes x = transport;
    x[i] ^= 0x80;
    cases.push_back({"transport flipped at " + std::to_string(i), x});
  }
  for (size_t i : {size_t(10), size_t(100), size_t(120), size_t(140)}) {
    Bytes x = initiation;
    x[i] ^= 0x80;
    cases.push_back({"initiation flipped at " + std::to_string(i), x});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes copy = c.data;
    b.dev->receiveDatagram(copy.data(), copy.size(), from);
  }
  // The response goes to the initiator, whose handshake is long finished.
  Bytes resp = response;
  a.dev->receiveDatagram(resp.data(), resp.size(), parseEndpoint(b.endpoint()).value());
  EXPECT_FALSE(b.tun->receive(std::chrono::milliseconds(200)));
  EXPECT_EQ(b.dev->ipcGet(), before);
  EXPECT_EQ(a.dev->ipcGet(), beforeA);
  ASSERT_TRUE(lab.deliver(a, b));  // and the session still works
}

TEST(DeviceTest, ABatchIsAcceptedOnceAndInOrder) {
  // One receive hands the device several messages of one session at once, with replays and a
  // stray datagram among them: each packet comes out once, in order, and only those count.
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.link(a, b);
  ASSERT_TRUE(lab.deliver(a, b));
  std::vector<Bytes> packets;
  for (size_t i = 0; i < 3; i++)
    packets.push_back(ipv4Packet(a.tunnelIp, b.tunnelIp, 200 + i, static_cast<uint8_t>(i)));
  std::vector<Bytes> msgs = sealedBy(a, packets);
  ASSERT_EQ(msgs.size(), 3u);

  uint64_t rxBefore = std::stoull(lab.get(b, "rx_bytes"));
  Endpoint fromA = b.bind->parseEndpoint(a.endpoint()).value();
  b.bind->replaceNextReceive({msgs[0], msgs[1], Bytes(64, 9), msgs[0], msgs[2], msgs[1], msgs[2]},
                             fromA);
  ASSERT_FALSE(sendDatagram(a, b, Bytes(1, 0)));
  for (size_t i = 0; i < 3; i++) {
    auto got = b.tun->receive(std::chrono::seconds(5));
    ASSERT_TRUE(got) << "packet " << i;
    EXPECT_EQ(*got, packets[i]) << "packet " << i;
  }
  EXPECT_FALSE(b.tun->receive(std::chrono::milliseconds(200)));
  EXPECT_EQ(std::stoull(lab.get(b, "rx_bytes")),
            rxBefore + msgs[0].size() + msgs[1].size() + msgs[2].size());
  EXPECT_EQ(lab.get(b, "endpoint"), a.endpoint());
}

TEST(DeviceTest, LaterSegmentsWaitForAnEarlierShortOne) {
  // A connection's short segment takes the short socket and the longer ones sent after it the
  // bulk socket. Until the short receiver has taken the short one and set it aside, the bulk
  // receiver must not deliver the later ones: the connection gets all three in order.
  Lab lab;
  Node& a = lab.add("10.77.0.1");
  DeviceOptions opts;
  opts.shortReceiverWait = std::chrono::seconds(20);  // long enough to see who waits for whom
  Node& b = lab.add("10.77.0.2", Limits{}, opts, true);
  ASSERT_TRUE(b.bind->shortQueueOpen());
  lab.link(a, b);
  ASSERT_TRUE(lab.deliver(a, b));
  std::vector<Bytes> packets = {makePacket(Spec{.seq = 1000, .payload = 100}),
                                makePacket(Spec{.seq = 1100, .payload = 1000}),
                                makePacket(Spec{.seq = 2100, .payload = 1000})};
  std::vector<Bytes> msgs = sealedBy(a, packets);
  ASSERT_EQ(msgs.size(), 3u);
  ASSERT_LT(msgs[0].size(), UdpBind::kShortDatagram);
  ASSERT_GE(msgs[1].size(), UdpBind::kShortDatagram);

  auto sendToB = [&](const Bytes& d) { return sendDatagram(a, b, d); };
  // The short receiver takes one stray datagram and then stops before its next receive.
  b.bind->holdOtherReceivers(true);
  ASSERT_FALSE(sendToB(Bytes(100, 7)));
  ASSERT_TRUE(b.bind->otherReceiversWaiting(1));
  ASSERT_FALSE(sendToB(msgs[0]));  // waits on the short socket, not taken yet
  b.bind->replaceNextReceive({msgs[1], msgs[2]}, b.bind->parseEndpoint(a.endpoint()).value());
  ASSERT_FALSE(sendToB(Bytes(1000, 0)));  // long: the bulk receiver's batch comes with it
  EXPECT_FALSE(b.tun->receive(std::chrono::milliseconds(300)));
  b.bind->holdOtherReceivers(false);
  for (size_t i = 0; i < packets.size(); i++) {
    auto got = b.tun->receive(std::chrono::seconds(5));
    ASSERT_TRUE(got) << "packet " << i;
    EXPECT_EQ(*got, packets[i]) << "packet " << i;
  }
}

TEST(DeviceTest, CarriesIpv6AndDropsMalformedInnerPackets) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  lab.connect(a, b, "fd00::2/128");
  lab.connect(b, a, "fd00::1/128");
  Bytes v6(40 + 24, 0x5a);
  v6[0] = 0x60;
  v6[4] = 0;
  v6[5] = 24;  // payload length
  v6[6] = 17;
  v6[7] = 64;
  std::fill(v6.begin() + 8, v6.begin() + 40, 0);
  v6[8] = 0xfd, v6[23] = 1;   // fd00::1
  v6[24] = 0xfd, v6[39] = 2;  // fd00::2
  a.tun->send(v6);
  auto got = b.tun->receive(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, v6);
  // Inner packets whose length field claims more than arrived, or no IP at all, are dropped.
  Bytes longer = v6;
  longer[5] = 200;
  Bytes notIp(60, 0x00);
  notIp[24] = 0xfd, notIp[39] = 2;
  for (Bytes* p : {&longer, &notIp}) {
    a.tun->send(*p);
    EXPECT_FALSE(b.tun->receive(std::chrono::milliseconds(200)));
  }
}

TEST(DeviceTest, ClosedDeviceRefusesConfigurationAndStops) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  a.dev->close();
  EXPECT_TRUE(a.dev->closed());
  EXPECT_TRUE(a.dev->ipcSet("listen_port=1\n"));
  a.dev->wait();  // returns at once
}

}  // namespace
}  // namespace kelvor::wg
