/*
 * Tests classifyFrame against frames built as the adapter hands them with offloads on: each case
 * pairs a virtio header and an IPv4 packet with the verdict and partial-sum flag it should yield.
 */
#include "engine/tunframe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace kelvor::engine {
namespace {

using wg::VirtioHeader;

IPAddr v4(const char* text) {
  IPAddr a;
  inet_pton(AF_INET, text, a.b);
  return a;
}

// A frame as the adapter hands it: a virtio header, then an IPv4 packet of the protocol with
// `payload` bytes. TCP gets a bare 20-byte header.
std::vector<uint8_t> frame(uint8_t proto, size_t payload, VirtioHeader h) {
  std::vector<uint8_t> body(payload, 0x5a);
  auto p = buildUdpPacket(v4("172.30.255.2"), 1000, v4("10.9.9.9"), 7000, body.data(), payload);
  if (proto == kProtoTCP) {
    // Widens the 8-byte UDP header at byte 20 into a bare 20-byte TCP header: 0x50 is a data
    // offset of five words, and the IP total length is rewritten for the 12 added bytes.
    p.insert(p.begin() + 28, 12, 0);
    p[9] = kProtoTCP;
    p[20 + 12] = 0x50;
    p[20 + 13] = kTcpAck;
    p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  } else if (proto != kProtoUDP) {
    p[9] = proto;
  }
  std::vector<uint8_t> f(VirtioHeader::kSize);
  h.write(f.data());
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

VirtioHeader gso(uint8_t type, uint16_t size, uint16_t csumOffset) {
  VirtioHeader h;
  h.flags = VirtioHeader::kNeedsChecksum;
  h.gsoType = type;
  h.gsoSize = size;
  // A 20-byte IPv4 header without options, so csumStart equals the l4Offset that classifyFrame
  // compares it to; csumOffset 16 is TCP's checksum field, 6 is UDP's.
  h.csumStart = 20;
  h.csumOffset = csumOffset;
  return h;
}

TEST(EngineTunFrame, ClassifiesWhatTheAdapterHands) {
  VirtioHeader plain;
  // A checksum request without segmentation: partial is set only when the field lies where the
  // transport's checksum really is.
  VirtioHeader partialTcp = gso(VirtioHeader::kGsoNone, 0, 16);
  VirtioHeader wrongField = gso(VirtioHeader::kGsoNone, 0, 6);
  VirtioHeader badType = gso(9, 1000, 16);
  VirtioHeader tcpAsUdp = gso(VirtioHeader::kGsoUdpL4, 1000, 16);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TunFrame::Kind kind;
    bool partial;
  };
  // Twenty bytes fall well short of the IPv4 and TCP headers; a super-packet that cannot be read
  // is malformed, not ignored.
  auto cut = frame(kProtoTCP, 100, gso(VirtioHeader::kGsoTcp4, 1000, 16));
  cut.resize(20);
  const Case cases[] = {
      {"plain udp", frame(kProtoUDP, 10, plain), TunFrame::kPacket, false},
      {"partial tcp", frame(kProtoTCP, 10, partialTcp), TunFrame::kPacket, true},
      {"tcp super-packet", frame(kProtoTCP, 5000, gso(VirtioHeader::kGsoTcp4, 1300, 16)),
       TunFrame::kPacket, true},
      {"udp super-packet", frame(kProtoUDP, 3000, gso(VirtioHeader::kGsoUdpL4, 1000, 6)),
       TunFrame::kUdpSegments, true},
      {"icmp", frame(1, 10, plain), TunFrame::kIgnored, false},
      {"checksum field not the transport's", frame(kProtoTCP, 10, wrongField), TunFrame::kMalformed,
       false},
      {"unknown segmentation", frame(kProtoTCP, 5000, badType), TunFrame::kMalformed, false},
      {"udp segmentation of tcp", frame(kProtoTCP, 5000, tcpAsUdp), TunFrame::kMalformed, false},
      {"super-packet cut short", cut, TunFrame::kMalformed, false},
      {"shorter than the header", std::vector<uint8_t>(4), TunFrame::kMalformed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunFrame f = classifyFrame(c.bytes.data(), c.bytes.size(), true);
    EXPECT_EQ(f.kind, c.kind);
    // Every built packet goes to port 7000, and info.length covers the whole IP packet after the
    // virtio header.
    if (c.kind == TunFrame::kPacket) {
      EXPECT_EQ(f.offset, VirtioHeader::kSize);
      EXPECT_EQ(f.partial, c.partial);
      EXPECT_EQ(f.info.key.dport, 7000);
      EXPECT_EQ(f.info.length, c.bytes.size() - VirtioHeader::kSize);
    }
    if (c.kind == TunFrame::kUdpSegments) {
      // 3000 payload bytes at a segment size of 1000 make three datagrams.
      EXPECT_EQ(f.plan.count, 3u);
    }
  }
  // Without the header the same bytes are a packet from the first byte.
  auto p = frame(kProtoUDP, 10, plain);
  TunFrame f = classifyFrame(p.data() + VirtioHeader::kSize, p.size() - VirtioHeader::kSize, false);
  EXPECT_EQ(f.kind, TunFrame::kPacket);
  EXPECT_EQ(f.offset, 0u);
}

}  // namespace
}  // namespace kelvor::engine
