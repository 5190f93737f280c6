/*
 * Checks the packet functions against an independent ones'-complement sum rather than the code
 * under test. Each test builds packets with buildUdpPacket or by hand, parses them, rewrites them
 * and verifies the checksums, in both families and both transports. The cases include the offload
 * field holding only the pseudo-header sum, damaged or checksum-less packets a rewrite must leave
 * as they are, and malformed headers parsePacket must refuse.
 */
#include "engine/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace kelvor::engine {
namespace {

// The family is chosen by whether the text has a colon; inet_pton's result is not checked, so
// every literal here must be a valid address.
IPAddr addr(const char* text) {
  IPAddr a;
  a.v6 = std::string(text).find(':') != std::string::npos;
  inet_pton(a.v6 ? AF_INET6 : AF_INET, text, a.b);
  return a;
}

// An independent check: summing a correct header or segment with its pseudo-header gives
// all ones.
uint16_t onesSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high byte of a word whose low byte is zero: bytes 01 02 03 sum
  // to 0x0102 + 0x0300.
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

bool checksumsValid(const std::vector<uint8_t>& p, const PacketInfo& info) {
  bool v6 = info.key.src.v6;
  if (!v6 && onesSum(p.data(), info.l4Offset) != 0xffff) return false;
  size_t l4len = info.length - info.l4Offset;
  // Only IPv4 has a header checksum; the pseudo-header addresses sit back to back at offset 12 (8
  // bytes) or 8 (32 bytes), with protocol and length added as plain numbers.
  uint32_t pseudo = onesSum(p.data() + (v6 ? 8 : 12), v6 ? 32 : 8);
  pseudo += info.key.proto + uint32_t(l4len);
  return onesSum(p.data() + info.l4Offset, l4len, pseudo) == 0xffff;
}

// A TCP SYN with an option byte block, built by hand.
std::vector<uint8_t> tcpSyn(const IPAddr& src, const IPAddr& dst) {
  const uint8_t zeros[16] = {};
  // A 16-byte UDP payload puts the template exactly 24 bytes past the IP header, the size of the
  // TCP header written over it, so the resize changes nothing.
  auto p = buildUdpPacket(src, 1111, dst, 2222, zeros, sizeof zeros);  // header template
  size_t ip = src.v6 ? 40 : 20;
  p[src.v6 ? 6 : 9] = kProtoTCP;
  p.resize(ip + 24);
  if (src.v6) {
    p[4] = 0, p[5] = 24;
  } else {
    // The IPv4 total length is 44 and fits the low byte; IPv6 counts only the 24 bytes after its
    // 40-byte header.
    p[2] = 0, p[3] = uint8_t(p.size());
  }
  // A 24-byte TCP header that the test below checks parses as ports 1111 and 2222 with only SYN
  // set; its checksum field stays zero until setChecksums fills it.
  uint8_t tcp[24] = {0x04, 0x57,    0x08, 0xae, 0, 0, 0, 1, 0, 0, 0,    0,
                     0x60, kTcpSyn, 0xff, 0xff, 0, 0, 0, 0, 2, 4, 0x05, 0x50};
  std::memcpy(&p[ip], tcp, sizeof tcp);
  PacketInfo info;
  if (parsePacket(p.data(), p.size(), info)) setChecksums(p.data(), info);
  return p;
}

// The folded, uncomplemented pseudo-header sum, as an offloading adapter leaves it; onesSum over
// no bytes only folds the carries.
uint16_t pseudoSum(const std::vector<uint8_t>& p, const PacketInfo& info) {
  bool v6 = info.key.src.v6;
  uint32_t sum = onesSum(p.data() + (v6 ? 8 : 12), v6 ? 32 : 8);
  return onesSum(nullptr, 0, sum + info.key.proto + uint32_t(info.length - info.l4Offset));
}

TEST(EnginePacket, RewritesAddressesAndPortsWithValidChecksums) {
  struct Case {
    const char *src, *dst, *newSrc, *newDst;
    bool tcp;
  };
  const Case cases[] = {
      {"172.30.255.1", "10.9.9.9", "172.30.255.2", "172.30.255.1", true},
      {"172.30.255.1", "10.9.9.9", "10.9.9.9", "172.30.255.1", false},
      {"fd6b:656c:766f:72::1", "2001:db8::9", "fd6b:656c:766f:72::2", "fd6b:656c:766f:72::1", true},
      {"fd6b:656c:766f:72::1", "2001:db8::9", "2001:db8::9", "fd6b:656c:766f:72::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.src) + (c.tcp ? " tcp" : " udp"));
    const uint8_t payload[] = {'h', 'e', 'l', 'l', 'o'};
    auto p = c.tcp ? tcpSyn(addr(c.src), addr(c.dst))
                   : buildUdpPacket(addr(c.src), 1111, addr(c.dst), 2222, payload, 5);
    PacketInfo info;
    ASSERT_TRUE(parsePacket(p.data(), p.size(), info));
    EXPECT_EQ(info.key.proto, c.tcp ? kProtoTCP : kProtoUDP);
    EXPECT_EQ(info.key.sport, 1111);
    EXPECT_EQ(info.key.dport, 2222);
    EXPECT_TRUE(info.key.dst == addr(c.dst));
    if (c.tcp) {
      EXPECT_EQ(info.tcpFlags, kTcpSyn);
    }
    ASSERT_TRUE(checksumsValid(p, info));

    rewritePacket(p.data(), info, addr(c.newSrc), 40000, addr(c.newDst), 80);
    PacketInfo again;
    ASSERT_TRUE(parsePacket(p.data(), p.size(), again));
    EXPECT_TRUE(again.key.src == addr(c.newSrc));
    EXPECT_TRUE(again.key.dst == addr(c.newDst));
    EXPECT_EQ(again.key.sport, 40000);
    EXPECT_EQ(again.key.dport, 80);
    EXPECT_TRUE(checksumsValid(p, again));
    if (!c.tcp) {
      EXPECT_EQ(0, std::memcmp(&p[again.payloadOffset], payload, 5));
    }
  }
}

// The adapter's offload leaves the pseudo-header sum in the field for the receiver to
// complete; after the rewrite it must be the sum of the new addresses, whatever the ports.
TEST(EnginePacket, PartialChecksumCarriesTheNewPseudoHeader) {
  const char* pairs[][4] = {
      {"172.30.255.1", "10.9.9.9", "172.30.255.2", "172.30.255.1"},
      {"fd6b:656c:766f:72::1", "2001:db8::9", "fd6b:656c:766f:72::2", "fd6b:656c:766f:72::1"},
  };
  for (auto& a : pairs) {
    SCOPED_TRACE(a[0]);
    auto p = tcpSyn(addr(a[0]), addr(a[1]));
    PacketInfo info;
    ASSERT_TRUE(parsePacket(p.data(), p.size(), info));
    uint16_t sum = pseudoSum(p, info);
    // Offset 16 of a TCP header is its checksum field; the pseudo-header sum is planted there as
    // the offload would leave it.
    p[info.l4Offset + 16] = uint8_t(sum >> 8), p[info.l4Offset + 17] = uint8_t(sum);
    rewritePacket(p.data(), info, addr(a[2]), 40000, addr(a[3]), 80, true);
    PacketInfo again;
    ASSERT_TRUE(parsePacket(p.data(), p.size(), again));
    EXPECT_EQ(again.key.sport, 40000);
    uint16_t want = pseudoSum(p, again);
    // The field must hold the sum of the new addresses and length alone, with the new ports left
    // out.
    EXPECT_EQ(p[again.l4Offset + 16] << 8 | p[again.l4Offset + 17], want);
    if (!again.key.src.v6) {
      EXPECT_EQ(onesSum(p.data(), again.l4Offset), 0xffff);
    }
  }
}

// A damaged packet stays damaged (a rewrite must not make it look sound), and an IPv4 UDP
// datagram sent without a checksum keeps having none.
TEST(EnginePacket, RewriteKeepsWhatTheSenderSent) {
  auto p = tcpSyn(addr("10.0.0.1"), addr("10.0.0.2"));
  PacketInfo info;
  ASSERT_TRUE(parsePacket(p.data(), p.size(), info));
  // One checksum bit flipped; checking with the old info still works because a rewrite moves no
  // offset.
  p[info.l4Offset + 17] ^= 0x40;
  rewritePacket(p.data(), info, addr("10.0.0.3"), 5, addr("10.0.0.4"), 6);
  EXPECT_FALSE(checksumsValid(p, info));

  const uint8_t payload[] = {1, 2, 3};
  auto u = buildUdpPacket(addr("10.0.0.1"), 7, addr("10.0.0.2"), 8, payload, 3);
  ASSERT_TRUE(parsePacket(u.data(), u.size(), info));
  // Over IPv4 a zero UDP checksum means none was sent; the rewrite must keep it zero while still
  // correcting the IP header checksum.
  u[info.l4Offset + 6] = u[info.l4Offset + 7] = 0;
  rewritePacket(u.data(), info, addr("10.0.0.3"), 5, addr("10.0.0.4"), 6);
  EXPECT_EQ(u[info.l4Offset + 6] | u[info.l4Offset + 7], 0);
  EXPECT_EQ(onesSum(u.data(), info.l4Offset), 0xffff);
}

TEST(EnginePacket, RefusesWhatItCannotTranslate) {
  auto good = buildUdpPacket(addr("10.0.0.1"), 1, addr("10.0.0.2"), 2, nullptr, 0);
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // Each case changes one byte of a valid 28-byte packet: 0x44 gives a 16-byte header, 0x20 at
  // byte 6 sets more-fragments, and byte 25, the UDP length's low byte, claims 9 (over the 8 bytes
  // present) or 4 (under a UDP header).
  const Case cases[] = {
      {"version 5", 0, 0x55},
      {"header too short", 0, 0x44},
      {"fragment", 6, 0x20},
      {"ICMP", 9, 1},
      {"total length too big", 3, 200},
      {"UDP length too big", 25, 9},
      {"UDP length under 8", 25, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = good;
    p[c.at] = c.value;
    PacketInfo info;
    EXPECT_FALSE(parsePacket(p.data(), p.size(), info));
  }
  PacketInfo info;
  EXPECT_FALSE(parsePacket(good.data(), 19, info));
}

}  // namespace
}  // namespace kelvor::engine
