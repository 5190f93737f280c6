// Cutting super-packets from the adapter into segments and merging opened packets back into
// frames: headers, lengths, checksums, order, and refusal of frames that do not add up.
#include "wireguard/offload.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/encoding.h"
#include "wireguard/test_packets.h"

namespace kelvor::wg {
namespace {

using namespace kelvor::wg::testing;

std::vector<Bytes> splitAll(const Bytes& frame) {
  auto plan = planSplit(frame);
  EXPECT_TRUE(plan.ok()) << plan.error().message();
  std::vector<Bytes> out;
  if (!plan.ok()) return out;
  for (size_t i = 0; i < plan->count; i++) {
    Bytes seg(2000);
    size_t n = writeSegment(*plan, i, seg);
    EXPECT_GT(n, 0u);
    seg.resize(n);
    out.push_back(seg);
  }
  return out;
}

TEST(OffloadTest, InternetSumMatchesTheWorkedExample) {
  // RFC 1071's example: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  const uint8_t b[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internetSum(b, 8), 0xddf2);
  EXPECT_EQ(internetSum(b, 7), 0xddf2 - 0xf7);  // an odd end counts as a padded word
  EXPECT_EQ(internetSum(b, 8, 0x220d), 0xffff);
}

// Against the sum straight from its definition (big-endian 16-bit words, end-around carry), at
// every length up to a few vector steps and the sizes segments have, from unaligned starts.
TEST(OffloadTest, InternetSumMatchesTheDefinitionAtEveryLength) {
  Bytes data(65536 + 8);
  uint32_t x = 12345;
  for (auto& d : data) {
    x = x * 1103515245 + 12345;
    d = static_cast<uint8_t>(x >> 16);
  }
  auto plain = [](const uint8_t* p, size_t n, uint32_t init) {
    uint64_t acc = init;
    for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2) acc += uint32_t(p[n - 1]) << 8;
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(acc);
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; n++) lengths.push_back(n);
  for (size_t n : {1380, 1400, 1420, 1500, 9000, 65535}) lengths.push_back(n);
  for (size_t n : lengths) {
    for (size_t start = 0; start < 4; start++) {
      SCOPED_TRACE(::testing::Message() << n << " bytes from " << start);
      ASSERT_EQ(internetSum(data.data() + start, n, 0x1234), plain(data.data() + start, n, 0x1234));
    }
  }
  // All ones everywhere: the largest words, where a lost carry shows.
  Bytes ones(65535, 0xff);
  EXPECT_EQ(internetSum(ones.data(), ones.size()), plain(ones.data(), ones.size(), 0));
}

TEST(OffloadTest, SuperPacketsSplitIntoCheckedSegments) {
  struct Case {
    const char* name;
    Spec spec;
    uint16_t gso;
    size_t wantCount;
  };
  Spec tcp4;
  tcp4.payload = 3 * 1368 + 500;
  tcp4.flags = 0x18 | 0x01 | 0x80;  // PSH, FIN and CWR: only where they belong
  Spec tcp6 = tcp4;
  tcp6.family = 6;
  Spec udp4;
  udp4.proto = 17;
  udp4.payload = 2 * 1000;
  Spec udp6 = udp4;
  udp6.family = 6;
  udp6.payload = 2001;
  const Case cases[] = {{"tcp4", tcp4, 1368, 4},
                        {"tcp6", tcp6, 1348, 4},
                        {"udp4", udp4, 1000, 2},
                        {"udp6", udp6, 1000, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segs = splitAll(superFrame(c.spec, c.gso));
    ASSERT_EQ(segs.size(), c.wantCount);
    size_t l3 = c.spec.family == 4 ? 20 : 40;
    size_t l4 = c.spec.proto == 6 ? 32 : 8;
    size_t sent = 0;
    for (size_t i = 0; i < segs.size(); i++) {
      SCOPED_TRACE(i);
      const Bytes& s = segs[i];
      size_t payload = s.size() - l3 - l4;
      EXPECT_EQ(payload, std::min<size_t>(c.gso, c.spec.payload - sent));
      EXPECT_TRUE(checksumsValid(s));
      if (c.spec.family == 4) {
        EXPECT_EQ(get16(s.data() + 2), s.size());
        EXPECT_EQ(get16(s.data() + 4), c.spec.id + i);
      } else {
        EXPECT_EQ(get16(s.data() + 4), s.size() - 40);
      }
      const uint8_t* t = s.data() + l3;
      if (c.spec.proto == 6) {
        EXPECT_EQ(get32(t + 4), c.spec.seq + sent);
        bool last = i + 1 == segs.size();
        EXPECT_EQ(t[13], (0x10 | (last ? 0x09 : 0) | (i == 0 ? 0x80 : 0)));
      } else {
        EXPECT_EQ(get16(t + 4), s.size() - l3);
      }
      // The payload is the right slice of the original.
      for (size_t k = 0; k < payload; k++)
        ASSERT_EQ(t[l4 + k], static_cast<uint8_t>(sent + k)) << k;
      sent += payload;
    }
    EXPECT_EQ(sent, c.spec.payload);
  }
}

TEST(OffloadTest, PlainFramesPassAndGetTheirChecksumCompleted) {
  Spec s;
  s.proto = 17;
  Bytes pkt = makePacket(s);
  Bytes want = pkt;
  // As the system hands it over: only the pseudo-header sum in the field.
  Bytes partial = pkt;
  put16(partial.data() + 26, 0);
  put16(partial.data() + 26, internetSum(partial.data() + 12, 8, 17 + (pkt.size() - 20)));
  VirtioHeader h;
  h.flags = VirtioHeader::kNeedsChecksum;
  h.csumStart = 20;
  h.csumOffset = 6;
  Bytes frame(VirtioHeader::kSize);
  h.write(frame.data());
  frame.insert(frame.end(), partial.begin(), partial.end());
  EXPECT_EQ(splitAll(frame), std::vector<Bytes>{want});

  Bytes plain(VirtioHeader::kSize, 0);
  plain.insert(plain.end(), pkt.begin(), pkt.end());
  EXPECT_EQ(splitAll(plain), std::vector<Bytes>{want});
}

TEST(OffloadTest, MalformedFramesAreRefused) {
  Spec s;
  s.payload = 3000;
  const Bytes good = superFrame(s, 1400);
  ASSERT_TRUE(planSplit(good).ok());
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mangle;
  };
  auto setHdr = [](auto f) {
    return [f](Bytes& b) {
      VirtioHeader h = VirtioHeader::read(b.data());
      f(h);
      h.write(b.data());
    };
  };
  const Case cases[] = {
      {"short header", [](Bytes& b) { b.resize(6); }},
      {"header only", [](Bytes& b) { b.resize(VirtioHeader::kSize); }},
      {"unknown type", setHdr([](VirtioHeader& h) { h.gsoType = 9; })},
      {"UDP fragmentation", setHdr([](VirtioHeader& h) { h.gsoType = VirtioHeader::kGsoUdp; })},
      {"ECN", setHdr([](VirtioHeader& h) { h.gsoType |= VirtioHeader::kGsoEcn; })},
      {"TCPv6 on IPv4", setHdr([](VirtioHeader& h) { h.gsoType = VirtioHeader::kGsoTcp6; })},
      {"zero segment size", setHdr([](VirtioHeader& h) { h.gsoSize = 0; })},
      {"huge segment size", setHdr([](VirtioHeader& h) { h.gsoSize = 65500; })},
      {"checksum start off", setHdr([](VirtioHeader& h) { h.csumStart = 24; })},
      {"checksum offset off", setHdr([](VirtioHeader& h) { h.csumOffset = 6; })},
      {"UDP type on TCP", setHdr([](VirtioHeader& h) { h.gsoType = VirtioHeader::kGsoUdpL4; })},
      {"IPv4 header cut", [](Bytes& b) { b.resize(VirtioHeader::kSize + 12); }},
      {"TCP header cut", [](Bytes& b) { b.resize(VirtioHeader::kSize + 30); }},
      {"headers only", [](Bytes& b) { b.resize(VirtioHeader::kSize + 52); }},
      {"IHL too big", [](Bytes& b) { b[VirtioHeader::kSize] = 0x4f; }},
      {"IHL too small", [](Bytes& b) { b[VirtioHeader::kSize] = 0x42; }},
      {"TCP data offset 0", [](Bytes& b) { b[VirtioHeader::kSize + 32] = 0; }},
      {"TCP data offset past end",
       [](Bytes& b) {
         b.resize(VirtioHeader::kSize + 60);
         b[VirtioHeader::kSize + 32] = 0xf0;
       }},
      {"fragment", [](Bytes& b) { b[VirtioHeader::kSize + 6] = 0x20; }},
      {"not IP", [](Bytes& b) { b[VirtioHeader::kSize] = 0x15; }},
      {"plain, checksum outside", setHdr([](VirtioHeader& h) {
         h.gsoType = VirtioHeader::kGsoNone;
         h.csumStart = 4000;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.mangle(b);
    EXPECT_FALSE(planSplit(b).ok());
  }
}

// The frames of one batch, each cut back into packets the way the adapter's peer would.
std::vector<Bytes> roundTrip(Coalescer& co, const std::vector<Bytes>& pkts, bool udp = true) {
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  co.coalesce(spans, udp);
  std::vector<Bytes> out;
  std::vector<std::span<const uint8_t>> parts;
  for (size_t f = 0; f < co.frames().size(); f++) {
    co.frameParts(f, spans, parts);
    Bytes frame;
    for (auto p : parts) frame.insert(frame.end(), p.begin(), p.end());
    for (auto& s : splitAll(frame)) out.push_back(s);
  }
  return out;
}

TEST(OffloadTest, CoalescedFramesSplitBackIntoTheSamePackets) {
  for (int family : {4, 6}) {
    for (uint8_t proto : {uint8_t(6), uint8_t(17)}) {
      SCOPED_TRACE(std::to_string(family) + "/" + std::to_string(proto));
      std::vector<Bytes> pkts;
      Spec s;
      s.family = family;
      s.proto = proto;
      s.payload = 1300;
      for (int i = 0; i < 5; i++) {
        s.fill = static_cast<uint8_t>(i * 7);
        s.flags = i == 4 ? 0x18 : 0x10;  // the last one pushed
        s.payload = i == 4 ? 200 : 1300;
        pkts.push_back(makePacket(s));
        s.seq += 1300;
        s.id++;
      }
      Coalescer co;
      auto back = roundTrip(co, pkts);
      EXPECT_EQ(co.frames().size(), 1u);
      EXPECT_EQ(co.frames()[0].count, 5u);
      EXPECT_EQ(back, pkts);
      // The merged frame as the system takes it: marked as needing its checksum, whose field
      // holds the pseudo-header sum, so that summing from csumStart to the end completes it.
      std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end()), parts;
      co.frameParts(0, spans, parts);
      Bytes frame;
      for (auto p : parts) frame.insert(frame.end(), p.begin(), p.end());
      auto h = VirtioHeader::read(frame.data());
      ASSERT_EQ(h.flags, VirtioHeader::kNeedsChecksum);
      Bytes merged(frame.begin() + VirtioHeader::kSize, frame.end());
      ASSERT_EQ(h.csumStart, family == 4 ? 20 : 40);
      ASSERT_EQ(h.csumOffset, proto == 6 ? 16 : 6);
      size_t field = h.csumStart + h.csumOffset;
      put16(merged.data() + field, static_cast<uint16_t>(~internetSum(
                                       merged.data() + h.csumStart, merged.size() - h.csumStart)));
      EXPECT_TRUE(checksumsValid(merged));
    }
  }
}

TEST(OffloadTest, CoalescingKeepsEachFlowInOrder) {
  Spec a, b;
  b.sport = 40001;
  a.payload = b.payload = 1000;
  auto next = [](Spec& s) {
    Bytes p = makePacket(s);
    s.seq += static_cast<uint32_t>(s.payload);
    s.id++;
    return p;
  };
  Bytes a1 = next(a), b1 = next(b), a2 = next(a), b2 = next(b);
  Bytes a3 = next(a), a4 = next(a);
  Bytes ack = makePacket([&] {
    Spec s = a;
    s.payload = 0;
    return s;
  }());
  Bytes a5 = next(a);
  Spec tiny = a;
  tiny.payload = 10;
  Bytes a6 = next(tiny);
  Bytes udpNoSum = makePacket([] {
    Spec s;
    s.proto = 17;
    return s;
  }());
  put16(udpNoSum.data() + 26, 0);

  struct Case {
    const char* name;
    std::vector<Bytes> in;
    std::vector<size_t> frameSizes;
  };
  const Case cases[] = {
      {"two flows interleaved", {a1, b1, a2, b2}, {2, 2}},
      // a4 before a3: a3 may not join a2's frame past a4.
      {"reordered", {a1, a2, a4, a3}, {2, 1, 1}},
      {"pure ack between", {a3, ack, a4}, {1, 1, 1}},
      {"shorter ends a frame", {a5, a6, a5}, {2, 1}},
      {"UDP without checksum alone", {udpNoSum, udpNoSum}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coalescer co;
    auto back = roundTrip(co, c.in);
    std::vector<size_t> sizes;
    for (auto& f : co.frames()) sizes.push_back(f.count);
    EXPECT_EQ(sizes, c.frameSizes);
    // Per flow, what comes out is what went in, in the same order.
    for (uint16_t port : {uint16_t(40000), uint16_t(40001)}) {
      std::vector<Bytes> in, out;
      for (auto& p : c.in)
        if (get16(p.data() + 20) == port) in.push_back(p);
      for (auto& p : back)
        if (get16(p.data() + 20) == port) out.push_back(p);
      EXPECT_EQ(out, in) << port;
    }
  }
  // Opened packets are what the peer sealed, so their checksums are not summed again before a
  // merge: one whose field is off still joins its flow's frame.
  Bytes odd = a2;
  odd[36] ^= 0x5a;  // the TCP checksum field
  Coalescer co;
  std::vector<Bytes> in = {a1, odd};
  std::vector<std::span<const uint8_t>> spans(in.begin(), in.end());
  co.coalesce(spans, true);
  ASSERT_EQ(co.frames().size(), 1u);
  EXPECT_EQ(co.frames()[0].count, 2u);
}

TEST(OffloadTest, UdpMergesOnlyWhenAllowed) {
  Spec s;
  s.proto = 17;
  Bytes first = makePacket(s);
  s.id++;
  std::vector<Bytes> pkts = {first, makePacket(s)};
  Coalescer off;
  EXPECT_EQ(roundTrip(off, pkts, false), pkts);
  EXPECT_EQ(off.frames().size(), 2u);
  Coalescer on;
  EXPECT_EQ(roundTrip(on, pkts), pkts);
  EXPECT_EQ(on.frames().size(), 1u);
}

}  // namespace
}  // namespace kelvor::wg
