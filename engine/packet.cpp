#include "engine/packet.h"

#include <arpa/inet.h>

namespace kelvor::engine {
namespace {

uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint32_t sumBytes(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

// The ones' complement sum folded to 16 bits, and its complement as a checksum field holds it.
uint16_t foldPlain(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

uint16_t fold(uint32_t sum) {
  return uint16_t(~foldPlain(sum));
}

// The transport checksum over the pseudo-header and the segment, with the checksum field
// taken as zero.
uint16_t transportChecksum(const uint8_t* ip, bool v6, uint8_t proto, const uint8_t* l4,
                           size_t l4len) {
  uint32_t sum = 0;
  if (v6) {
    sum = sumBytes(ip + 8, 32, sum);
  } else {
    sum = sumBytes(ip + 12, 8, sum);
  }
  sum += proto;
  sum += uint32_t(l4len & 0xffff) + uint32_t(l4len >> 16);
  sum = sumBytes(l4, l4len, sum);
  return fold(sum);
}

// Adds the 16-bit words of n bytes (n even) to a ones' complement difference: the old bytes
// subtracted (their complement added), the new ones added.
uint32_t sumChange(const uint8_t* before, const uint8_t* after, size_t n, uint32_t sum) {
  for (size_t i = 0; i < n; i += 2) {
    sum += uint16_t(~get16(before + i));
    sum += get16(after + i);
  }
  return sum;
}

// Applies a difference to a stored checksum (complemented) or, for a partial one, to the
// stored pseudo-header sum (not complemented).
uint16_t applyChange(uint16_t stored, uint32_t change, bool complemented) {
  if (!complemented) return foldPlain(uint32_t(stored) + change);
  return uint16_t(~foldPlain(uint32_t(uint16_t(~stored)) + change));
}

}  // namespace

void setChecksums(uint8_t* data, const PacketInfo& info) {
  bool v6 = info.key.src.v6;
  if (!v6) {
    put16(data + 10, 0);
    size_t ihl = size_t(data[0] & 0x0f) * 4;
    put16(data + 10, fold(sumBytes(data, ihl, 0)));
  }
  uint8_t* l4 = data + info.l4Offset;
  size_t l4len = info.length - info.l4Offset;
  size_t csumAt = info.key.proto == kProtoTCP ? 16 : 6;
  put16(l4 + csumAt, 0);
  uint16_t c = transportChecksum(data, v6, info.key.proto, l4, l4len);
  // A computed UDP checksum of zero is sent as all ones; zero means "none".
  if (info.key.proto == kProtoUDP && c == 0) c = 0xffff;
  put16(l4 + csumAt, c);
}

std::string IPAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, b, buf, sizeof buf);
  return buf;
}

bool parsePacket(const uint8_t* data, size_t size, PacketInfo& out) {
  if (size < 1) return false;
  int version = data[0] >> 4;
  size_t l4 = 0, total = 0;
  uint8_t proto = 0;
  out = PacketInfo{};
  if (version == 4) {
    if (size < 20) return false;
    size_t ihl = size_t(data[0] & 0x0f) * 4;
    total = get16(data + 2);
    if (ihl < 20 || total < ihl || total > size) return false;
    // Fragments carry no ports (or only part of the segment); the adapter's MTU keeps our
    // own flows whole, so fragments are not ours to translate.
    if ((get16(data + 6) & 0x3fff) != 0) return false;
    proto = data[9];
    std::memcpy(out.key.src.b, data + 12, 4);
    std::memcpy(out.key.dst.b, data + 16, 4);
    l4 = ihl;
  } else if (version == 6) {
    if (size < 40) return false;
    total = 40 + size_t(get16(data + 4));
    if (total > size) return false;
    proto = data[6];
    out.key.src.v6 = out.key.dst.v6 = true;
    std::memcpy(out.key.src.b, data + 8, 16);
    std::memcpy(out.key.dst.b, data + 24, 16);
    l4 = 40;
  } else {
    return false;
  }
  size_t hdr = 0;
  if (proto == kProtoTCP) {
    if (total < l4 + 20) return false;
    hdr = size_t(data[l4 + 12] >> 4) * 4;
    if (hdr < 20 || total < l4 + hdr) return false;
    out.tcpFlags = data[l4 + 13];
  } else if (proto == kProtoUDP) {
    hdr = 8;
    if (total < l4 + 8) return false;
    size_t ulen = get16(data + l4 + 4);
    if (ulen < 8 || l4 + ulen > total) return false;
    total = l4 + ulen;
  } else {
    return false;
  }
  out.key.proto = proto;
  out.key.sport = get16(data + l4);
  out.key.dport = get16(data + l4 + 2);
  out.l4Offset = l4;
  out.payloadOffset = l4 + hdr;
  out.length = total;
  return true;
}

void rewritePacket(uint8_t* data, const PacketInfo& info, const IPAddr& src, uint16_t sport,
                   const IPAddr& dst, uint16_t dport, bool partial) {
  bool v6 = info.key.src.v6;
  size_t alen = v6 ? 16 : 4;
  uint8_t* addrs = data + (v6 ? 8 : 12);
  uint8_t* l4 = data + info.l4Offset;
  uint8_t after[32];
  std::memcpy(after, src.b, alen);
  std::memcpy(after + alen, dst.b, alen);
  uint32_t addrChange = sumChange(addrs, after, 2 * alen, 0);
  uint8_t ports[4];
  put16(ports, sport);
  put16(ports + 2, dport);
  uint32_t change = partial ? addrChange : sumChange(l4, ports, 4, addrChange);

  uint8_t* field = l4 + (info.key.proto == kProtoTCP ? 16 : 6);
  uint16_t stored = get16(field);
  // An IPv4 UDP checksum of zero means the sender sent none; there is nothing to keep right.
  bool none = info.key.proto == kProtoUDP && !v6 && !partial && stored == 0;
  if (!none) {
    uint16_t c = applyChange(stored, change, !partial);
    if (info.key.proto == kProtoUDP && !partial && c == 0) c = 0xffff;
    put16(field, c);
  }
  if (!v6) put16(data + 10, applyChange(get16(data + 10), addrChange, true));
  std::memcpy(addrs, after, 2 * alen);
  std::memcpy(l4, ports, 4);
}

std::vector<uint8_t> buildUdpPacket(const IPAddr& src, uint16_t sport, const IPAddr& dst,
                                    uint16_t dport, const uint8_t* payload, size_t size) {
  bool v6 = src.v6;
  size_t ipHdr = v6 ? 40 : 20;
  std::vector<uint8_t> p(ipHdr + 8 + size);
  if (v6) {
    p[0] = 0x60;
    put16(&p[4], uint16_t(8 + size));
    p[6] = kProtoUDP;
    p[7] = 64;
  } else {
    p[0] = 0x45;
    put16(&p[2], uint16_t(p.size()));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = kProtoUDP;
  }
  put16(&p[ipHdr + 4], uint16_t(8 + size));
  if (size) std::memcpy(&p[ipHdr + 8], payload, size);
  PacketInfo info;
  info.key.proto = kProtoUDP;
  info.key.src = src;
  info.l4Offset = ipHdr;
  info.payloadOffset = ipHdr + 8;
  info.length = p.size();
  std::memcpy(&p[v6 ? 8 : 12], src.b, v6 ? 16 : 4);
  std::memcpy(&p[v6 ? 24 : 16], dst.b, v6 ? 16 : 4);
  put16(&p[ipHdr], sport);
  put16(&p[ipHdr + 2], dport);
  setChecksums(p.data(), info);
  return p;
}

}  // namespace kelvor::engine
