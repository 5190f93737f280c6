// Test packets: IPv4 and IPv6 TCP and UDP packets with correct checksums, and adapter frames
// holding super-packets, built straight from the protocol definitions.
#pragma once

#include <cstring>

#include "internal/base/encoding.h"
#include "wireguard/offload.h"

namespace kelvor::wg::testing {

// Big-endian field access: get32 joins two get16 reads, so bytes 00 00 01 f4 give 500.
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(get16(p)) << 16 | get16(p + 2);
}

// Defaults describe an IPv4 TCP segment with only ACK set; family 4 means IPv4 and any other value
// IPv6, proto 6 means TCP and any other value gets a UDP-shaped header. tcpOptions bytes follow
// the 20-byte TCP header and go into the data offset as l4/4, so only multiples of 4 come out
// consistent: 12 gives 32 bytes, offset 8.
struct Spec {
  int family = 4;
  uint8_t proto = 6;
  uint16_t sport = 40000, dport = 5201;
  uint32_t seq = 1000, ack = 77;
  uint8_t flags = 0x10;
  uint16_t id = 500;
  size_t payload = 100;
  uint8_t fill = 0;  // payload byte i is fill + i
  size_t tcpOptions = 12;
};

// The transport checksum over the pseudo header, straight from its definition.
inline uint16_t transportSum(const Bytes& p, size_t l3, uint8_t proto) {
  // Pseudo header: the IPv4 source and destination (8 bytes) or the IPv6 ones (32), then zero,
  // proto and the transport length, which is everything after l3, so p must hold no trailing
  // bytes. A valid packet sums to 0xffff.
  Bytes pseudo;
  if ((p[0] >> 4) == 4) {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
  } else {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
  }
  size_t l4 = p.size() - l3;
  pseudo.insert(pseudo.end(), {0, proto, uint8_t(l4 >> 8), uint8_t(l4)});
  pseudo.insert(pseudo.end(), p.begin() + static_cast<long>(l3), p.end());
  return internetSum(pseudo.data(), pseudo.size());
}

inline Bytes makePacket(const Spec& s) {
  size_t l3 = s.family == 4 ? 20 : 40;
  size_t l4 = s.proto == 6 ? 20 + s.tcpOptions : 8;
  // Default spec: 20 + 32 + 100 = 152 bytes.
  Bytes p(l3 + l4 + s.payload);
  uint8_t* ip = p.data();
  if (s.family == 4) {
    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint16_t>(p.size()));
    put16(ip + 4, s.id);
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = s.proto;
    std::memcpy(ip + 12, "\x0a\x4d\x00\x01\x0a\x4d\x00\x02", 8);
    // Computed while the checksum field is still zero, so storing its complement makes the header
    // sum 0xffff.
    put16(ip + 10, static_cast<uint16_t>(~internetSum(ip, 20)));
  } else {
    ip[0] = 0x60;
    put16(ip + 4, static_cast<uint16_t>(p.size() - 40));
    ip[6] = s.proto;
    ip[7] = 64;
    ip[8] = 0xfd;
    ip[23] = 1;
    ip[24] = 0xfd;
    ip[39] = 2;
  }
  uint8_t* t = ip + l3;
  put16(t, s.sport);
  put16(t + 2, s.dport);
  if (s.proto == 6) {
    put16(t + 4, static_cast<uint16_t>(s.seq >> 16));
    put16(t + 6, static_cast<uint16_t>(s.seq));
    put16(t + 8, static_cast<uint16_t>(s.ack >> 16));
    put16(t + 10, static_cast<uint16_t>(s.ack));
    t[12] = static_cast<uint8_t>((l4 / 4) << 4);
    t[13] = s.flags;
    put16(t + 14, 500);
    // Option bytes hold their own offset, 20 up to l4 - 1.
    for (size_t i = 20; i < l4; i++) t[i] = static_cast<uint8_t>(i);
  } else {
    put16(t + 4, static_cast<uint16_t>(p.size() - l3));
  }
  for (size_t i = 0; i < s.payload; i++) t[l4 + i] = static_cast<uint8_t>(s.fill + i);
  // Filled last, over a zeroed field: offset 16 within TCP, 6 within UDP.
  size_t field = l3 + (s.proto == 6 ? 16 : 6);
  put16(ip + field, static_cast<uint16_t>(~transportSum(p, l3, s.proto)));
  return p;
}

inline bool checksumsValid(const Bytes& p) {
  size_t l3 = (p[0] >> 4) == 4 ? 20 : 40;
  uint8_t proto = (p[0] >> 4) == 4 ? p[9] : p[6];
  // IPv6 has no header checksum, so only IPv4 checks its header before the transport sum.
  if (l3 == 20 && internetSum(p.data(), 20) != 0xffff) return false;
  return transportSum(p, l3, proto) == 0xffff;
}

// A frame as the adapter would hand over a super-packet: the whole payload in one packet whose
// transport checksum field holds the pseudo-header sum.
inline Bytes superFrame(Spec s, uint16_t gsoSize) {
  Bytes pkt = makePacket(s);
  size_t l3 = s.family == 4 ? 20 : 40;
  size_t l4 = s.proto == 6 ? 20 + s.tcpOptions : 8;
  VirtioHeader h;
  h.flags = VirtioHeader::kNeedsChecksum;
  h.gsoType = s.proto == 17   ? VirtioHeader::kGsoUdpL4
              : s.family == 4 ? VirtioHeader::kGsoTcp4
                              : VirtioHeader::kGsoTcp6;
  // Default spec: hdrLen 52, csumStart 20, csumOffset 16; gsoType is UDP only for proto 17,
  // otherwise picked by family.
  h.hdrLen = static_cast<uint16_t>(l3 + l4);
  h.gsoSize = gsoSize;
  h.csumStart = static_cast<uint16_t>(l3);
  h.csumOffset = s.proto == 6 ? 16 : 6;
  Bytes frame(VirtioHeader::kSize);
  h.write(frame.data());
  frame.insert(frame.end(), pkt.begin(), pkt.end());
  return frame;
}

}  // namespace kelvor::wg::testing
