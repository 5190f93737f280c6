// Packet builders, the reply matcher and classification, over raw bytes and plain values.
#include "client/routetest/packets.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/routetest/probe.h"

namespace kelvor::routetest {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The tunnel address on this side and the server's tunnel address; replies in these tests go from
// kServer to kSrc.
constexpr IPv4 kSrc{10, 66, 66, 2};
constexpr IPv4 kServer{10, 66, 66, 1};
const Bytes kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

uint16_t get16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// Recomputes the ICMP checksum at bytes 22 and 23 behind a 20-byte IP header, zeroing the field
// first so the old value is not summed. Cases call it after changing ICMP bytes, so that only the
// change is judged and not a broken checksum.
void fixIcmpChecksum(Bytes& p) {
  put16(p, 22, 0);
  put16(p, 22, internetChecksum(std::span(p).subspan(20)));
}

TEST(ProbePacketsTest, Layouts) {
  Bytes e = echoRequest(kSrc, kServer, 7, 60, kNonce);
  ASSERT_EQ(e.size(), 60u);
  EXPECT_EQ(e[0], 0x45);
  EXPECT_EQ(get16(e, 2), 60);
  // Identification stays zero, and 0x4000 is don't-fragment alone.
  EXPECT_EQ(get16(e, 4), 0);
  EXPECT_EQ(get16(e, 6), 0x4000);
  EXPECT_EQ(e[8], 64);
  EXPECT_EQ(e[9], kProtoICMP);
  // A header whose checksum field is filled in sums to zero.
  EXPECT_EQ(internetChecksum(std::span(e).first(20)), 0);
  EXPECT_TRUE(std::equal(kSrc.begin(), kSrc.end(), e.begin() + 12));
  EXPECT_TRUE(std::equal(kServer.begin(), kServer.end(), e.begin() + 16));
  EXPECT_EQ(e[20], 8);
  EXPECT_EQ(e[21], 0);
  EXPECT_EQ(get16(e, 24), 7);
  EXPECT_EQ(get16(e, 26), 0);
  EXPECT_EQ(internetChecksum(std::span(e).subspan(20)), 0);
  EXPECT_TRUE(std::equal(kNonce.begin(), kNonce.end(), e.begin() + 28));
  // The zero padding starts at 20 + 8 + 16 = 44.
  EXPECT_TRUE(std::all_of(e.begin() + 44, e.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(echoRequest(kSrc, kServer, 101, 1360, kNonce).size(), 1360u);

  Bytes d = dnsRequest(kSrc, kResolverGoogle, 206);
  EXPECT_EQ(d[9], kProtoUDP);
  EXPECT_EQ(get16(d, 2), d.size());
  EXPECT_EQ(internetChecksum(std::span(d).first(20)), 0);
  EXPECT_EQ(get16(d, 20), 40000);
  EXPECT_EQ(get16(d, 22), 53);
  EXPECT_EQ(get16(d, 24), d.size() - 20);
  // No UDP checksum.
  EXPECT_EQ(get16(d, 26), 0);
  EXPECT_EQ(get16(d, 28), 206);
  EXPECT_EQ(get16(d, 30), 0x0100);  // a query, recursion desired
  // The DNS message starts after the 20-byte IP header and the 8-byte UDP header.
  auto q = decodeDNS(std::span(d).subspan(28));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->questions, 1);
  EXPECT_EQ(q->answers, 0);
  EXPECT_EQ(q->firstName, kProbeHost);
  EXPECT_EQ(q->firstType, 1);
  EXPECT_EQ(get16(d, d.size() - 2), 1);  // class IN
}

// A correct reply to a request as the exit would send it.
Bytes echoReplyFor(const Bytes& req) {
  Bytes icmp(req.begin() + 20, req.end());
  // Type 0 makes it an echo reply. The identifier, sequence and nonce stay as sent, and the
  // checksum is recomputed over the changed message.
  icmp[0] = 0;
  icmp[2] = icmp[3] = 0;
  uint16_t sum = internetChecksum(icmp);
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  // The addresses swap, so the reply goes from the server to the tunnel address.
  return ipv4Packet(kServer, kSrc, kProtoICMP, icmp);
}

struct dnsReplySpec {
  uint16_t id = 201;
  uint8_t flags2 = 0x81;  // response, recursion desired
  uint8_t flags3 = 0x80;  // recursion available, rcode 0
  std::string name = std::string(kProbeHost);
  uint16_t type = 1;
  int questions = 1;
  int answers = 1;
  uint16_t srcPort = 53;
  // Added to the true UDP length so that the header disagrees with the body.
  int udpLengthDelta = 0;
};

Bytes dnsReply(const dnsReplySpec& s, const IPv4& from) {
  Bytes msg = {0, 0, s.flags2, s.flags3, 0, 0, 0, 0, 0, 0, 0, 0};
  put16(msg, 0, s.id);
  put16(msg, 4, static_cast<uint16_t>(s.questions));
  put16(msg, 6, static_cast<uint16_t>(s.answers));
  for (int q = 0; q < s.questions; ++q) {
    std::string_view n = s.name;
    while (!n.empty()) {
      size_t dot = n.find('.');
      // Each label's length is the distance to the next dot, so names given here must end with a
      // dot.
      msg.push_back(static_cast<uint8_t>(dot));
      msg.insert(msg.end(), n.begin(), n.begin() + static_cast<std::ptrdiff_t>(dot));
      n.remove_prefix(dot + 1);
    }
    msg.push_back(0);
    msg.insert(msg.end(), {0, static_cast<uint8_t>(s.type), 0, 1});
  }
  for (int a = 0; a < s.answers; ++a) {
    // Each answer names the first question through pointer C0 0C (offset 12, just after the DNS
    // header), then gives type A, class IN, TTL 60, data length 4 and a four-byte address.
    msg.insert(msg.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 80});
  }
  Bytes udp(8);
  put16(udp, 0, s.srcPort);
  put16(udp, 2, 40000);
  put16(udp, 4, static_cast<uint16_t>(8 + msg.size() + s.udpLengthDelta));
  udp.insert(udp.end(), msg.begin(), msg.end());
  return ipv4Packet(from, kSrc, kProtoUDP, udp);
}

// Each row builds a fresh request, may adjust it, and feeds one reply through acceptReply with a
// 1500 ms limit.
TEST(ProbePacketsTest, MatcherTable) {
  const auto now = steady::now();
  auto echoReq = [&] {
    // Identifier 7 and a 60-byte packet, sent 30 ms before now so that it is well inside the
    // limit.
    probeRequest r{echoRequest(kSrc, kServer, 7, 60, kNonce), kServer, kProtoICMP, 7, kNonce};
    r.sent = now - 30ms;
    return r;
  };
  auto dnsReq = [&] {
    probeRequest r{dnsRequest(kSrc, kResolverCloudflare, 201), kResolverCloudflare, kProtoUDP, 201};
    r.kind = probeRequest::Kind::kDNS;
    r.sent = now - 30ms;
    return r;
  };
  // Built once; the echoWith cases copy it before changing a byte.
  const Bytes goodEcho = echoReplyFor(echoReq().packet);
  struct Case {
    const char* name;
    std::function<probeRequest()> req;
    std::function<Bytes()> reply;
    bool accepted;
    std::function<void(probeRequest&)> adjust = nullptr;
  };
  auto echoWith = [&](std::function<void(Bytes&)> f) {
    return [&, f] {
      Bytes b = goodEcho;
      f(b);
      return b;
    };
  };
  auto dnsWith = [&](std::function<void(dnsReplySpec&)> f) {
    return [&, f] {
      dnsReplySpec s;
      f(s);
      return dnsReply(s, kResolverCloudflare);
    };
  };
  // Sent 1600 ms ago is rejected, while sent exactly 1500 ms ago is still accepted, so a reply
  // right at the limit counts as in time.
  const Case cases[] = {
      {"echo reply", echoReq, [&] { return goodEcho; }, true},
      {"late echo reply", echoReq, [&] { return goodEcho; }, false,
       [&](probeRequest& r) { r.sent = now - 1600ms; }},
      {"reply at the deadline", echoReq, [&] { return goodEcho; }, true,
       [&](probeRequest& r) { r.sent = now - 1500ms; }},
      {"never sent", echoReq, [&] { return goodEcho; }, false,
       [](probeRequest& r) { r.sent = {}; }},
      {"already answered", echoReq, [&] { return goodEcho; }, false,
       [](probeRequest& r) { r.received = true; }},
      {"damaged checksum", echoReq, echoWith([](Bytes& b) { b[22] ^= 0x40; }), false},
      {"other size", echoReq,
       [&] {
         // Rebuilds the request with 8 more bytes, so the reply is valid in every way except its
         // 68-byte size against the 60-byte request.
         Bytes req = echoReq().packet;
         req.resize(req.size() + 8);
         return echoReplyFor(ipv4Packet(kSrc, kServer, kProtoICMP, std::span(req).subspan(20)));
       },
       false},
      {"other nonce", echoReq, echoWith([](Bytes& b) {
         // Byte 30 is the nonce's third byte, since the nonce starts at 28; the checksum is fixed
         // so only the nonce differs.
         b[30] ^= 1;
         fixIcmpChecksum(b);
       }),
       false},
      {"other identifier", echoReq, echoWith([](Bytes& b) {
         // Byte 25 is the identifier's low byte, so 7 becomes 8.
         b[25] = 8;
         fixIcmpChecksum(b);
       }),
       false},
      {"echo request, not a reply", echoReq, echoWith([](Bytes& b) {
         // Type 8 turns the reply back into an echo request.
         b[20] = 8;
         fixIcmpChecksum(b);
       }),
       false},
      {"from another address", echoReq, echoWith([](Bytes& b) { b[15] = 9; }), false},
      {"to another address", echoReq, echoWith([](Bytes& b) { b[19] = 9; }), false},
      {"a fragment", echoReq, echoWith([](Bytes& b) { b[6] = 0x20; }), false},
      {"total length beyond the packet", echoReq,
       echoWith([](Bytes& b) { put16(b, 2, static_cast<uint16_t>(b.size() + 1)); }), false},
      {"cut short", echoReq, echoWith([](Bytes& b) { b.resize(19); }), false},
      {"IPv6", echoReq, echoWith([](Bytes& b) { b[0] = 0x65; }), false},
      {"DNS answer", dnsReq, dnsWith([](dnsReplySpec&) {}), true},
      {"DNS rcode 3", dnsReq, dnsWith([](dnsReplySpec& s) { s.flags3 = 0x83; }), false},
      {"DNS truncated", dnsReq, dnsWith([](dnsReplySpec& s) { s.flags2 = 0x83; }), false},
      {"DNS from port 5353", dnsReq, dnsWith([](dnsReplySpec& s) { s.srcPort = 5353; }), false},
      {"DNS name in other case", dnsReq,
       dnsWith([](dnsReplySpec& s) { s.name = "Store.SteamPowered.com."; }), false},
      {"DNS other id", dnsReq, dnsWith([](dnsReplySpec& s) { s.id = 202; }), false},
      {"DNS query, not a response", dnsReq, dnsWith([](dnsReplySpec& s) { s.flags2 = 0x01; }),
       false},
      {"DNS without answers", dnsReq, dnsWith([](dnsReplySpec& s) { s.answers = 0; }), false},
      {"DNS with two questions", dnsReq, dnsWith([](dnsReplySpec& s) { s.questions = 2; }), false},
      {"DNS type AAAA", dnsReq, dnsWith([](dnsReplySpec& s) { s.type = 28; }), false},
      {"DNS UDP length off", dnsReq, dnsWith([](dnsReplySpec& s) { s.udpLengthDelta = -1; }),
       false},
      {"DNS from the other resolver", dnsReq,
       [&] { return dnsReply(dnsReplySpec{}, kResolverGoogle); }, false},
      {"DNS answer cut inside a record", dnsReq,
       [&] {
         // Drops the last two address bytes and corrects the IP and UDP lengths. Only the DNS walk
         // can then notice that data length 4 runs past the end.
         Bytes b = dnsReply(dnsReplySpec{}, kResolverCloudflare);
         b.resize(b.size() - 2);
         put16(b, 2, static_cast<uint16_t>(b.size()));
         put16(b, 24, static_cast<uint16_t>(b.size() - 20));
         return b;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<probeRequest> reqs = {c.req()};
    if (c.adjust) c.adjust(reqs[0]);
    Bytes reply = c.reply();
    auto got = acceptReply(reply, kSrc, reqs, now, 1500ms);
    EXPECT_EQ(got.has_value(), c.accepted);
    // received is set only by an accepted reply, except in the case that presets it.
    EXPECT_EQ(reqs[0].received, c.accepted || c.name == std::string("already answered"));
  }
}

// A reply is credited to the first matching request that is still open.
TEST(ProbePacketsTest, AcceptMarksTheFirstOpenRequest) {
  const auto now = steady::now();
  probeRequest small{echoRequest(kSrc, kServer, 1, 60, kNonce), kServer, kProtoICMP, 1, kNonce};
  probeRequest large{echoRequest(kSrc, kServer, 101, 1360, kNonce), kServer, kProtoICMP, 101,
                     kNonce};
  small.sent = large.sent = now;
  std::vector<probeRequest> reqs = {small, large};
  // The large reply does not fit the 60-byte request, so it goes to index 1. Sending it again
  // finds that request already answered.
  EXPECT_EQ(acceptReply(echoReplyFor(large.packet), kSrc, reqs, now, 1500ms), 1u);
  EXPECT_FALSE(acceptReply(echoReplyFor(large.packet), kSrc, reqs, now, 1500ms));
  // The small reply then takes index 0.
  EXPECT_EQ(acceptReply(echoReplyFor(small.packet), kSrc, reqs, now, 1500ms), 0u);
}

// Each row gives the small-echo samples and the large and DNS reply counts, out of 10 and 4.
// classify is expected to fill State, Reason and Received from them.
TEST(ProbeClassifyTest, QualityTable) {
  struct Case {
    const char* name;
    std::vector<double> samples;
    bool handshake = true;
    int large = 10, dns = 4;
    std::string state, reason;
    double p95 = -2;  // -2: not checked
  };
  std::vector<double> steady20, loss19, spike2(18, 30.0), spike1(19, 30.0);
  // The values 30, 31, 32, 33, 34 repeat four times, giving twenty samples with no loss and no
  // spike.
  for (int i = 0; i < 20; ++i) steady20.push_back(30 + i % 5);
  loss19.assign(steady20.begin(), steady20.end() - 1);
  // spike2 is 18 samples of 30 followed by two of 70; spike1 is 19 samples of 30 followed by one
  // of 70.
  spike2.insert(spike2.end(), {70, 70});
  spike1.push_back(70);
  const std::string passed = "Short tunnel and internet UDP test passed.";
  const std::string unstable = "Loss or ping spikes during the short test.";
  const Case cases[] = {
      {"steady", steady20, true, 10, 4, "passed", passed},
      {"one small echo lost", loss19, true, 10, 4, "unstable", unstable},
      {"two spikes", spike2, true, 10, 4, "unstable", unstable, 70},
      {"one spike", spike1, true, 10, 4, "passed", passed, 30},
      {"one large echo lost", steady20, true, 9, 4, "unstable", unstable},
      {"large echoes lost", steady20, true, 0, 4, "failed",
       "Small packets return; large packets fail. Packet-size problem suspected."},
      {"no DNS", steady20, true, 10, 0, "failed",
       "Tunnel responds, but internet UDP/DNS did not return."},
      {"no data", {}, true, 0, 0, "failed", "Handshake succeeded, but tunnel data did not return."},
      {"no handshake", {}, false, 0, 0, "failed", "No WireGuard reply from this PC.", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes::pathResult r;
    r.Handshake = c.handshake;
    // Send counts are set only with a handshake; the no-handshake row expects Sent to stay 0.
    if (c.handshake) {
      r.Sent = 20;
      r.LargeSent = 10;
      r.DNSSent = 4;
    }
    r.LargeReceived = c.large;
    r.DNSReceived = c.dns;
    classify(r, c.samples);
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Received, static_cast<int>(c.samples.size()));
    // The expected P95 fits the 19th of 20 sorted samples: 30 with one spike and 70 with two.
    if (c.p95 != -2) {
      EXPECT_DOUBLE_EQ(r.P95, c.p95);
    }
    if (std::string(c.name) == "two spikes") {
      // 12 matches the population standard deviation: mean 34, squared deviations 18 × 16 + 2 ×
      // 1296 = 2880, then 2880 / 20 = 144, whose root is 12. RTT 30 is the value that 18 of the 20
      // samples share.
      EXPECT_NEAR(r.Jitter, 12, 1e-9);
      EXPECT_DOUBLE_EQ(r.RTT, 30);
    }
    if (std::string(c.name) == "one small echo lost") {
      // One of 20 small echoes is lost: 1 / 20 = 0.05.
      EXPECT_NEAR(r.Loss, 0.05, 1e-12);
    }
    if (!c.handshake) {
      EXPECT_EQ(r.Sent, 0);
      // -1 marks a figure that had nothing to measure.
      EXPECT_EQ(r.RTT, -1);
      EXPECT_EQ(r.Loss, -1);
      EXPECT_EQ(r.Jitter, -1);
    }
  }
}

}  // namespace
}  // namespace kelvor::routetest
