// IP packets as the tun adapter hands them over: parsing the addresses and ports of TCP and
// UDP packets, rewriting them in place with fresh checksums, and building UDP replies. Pure
// functions over bytes, so they run the same in tests, in the fuzzer and in the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kelvor::engine {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;

// An IP address of either family; IPv4 uses the first four bytes.
struct IPAddr {
  bool v6 = false;
  uint8_t b[16] = {};

  bool operator==(const IPAddr& o) const {
    return v6 == o.v6 && std::memcmp(b, o.b, v6 ? 16 : 4) == 0;
  }
  bool operator<(const IPAddr& o) const {
    if (v6 != o.v6) return v6 < o.v6;
    return std::memcmp(b, o.b, v6 ? 16 : 4) < 0;
  }
  std::string str() const;
};

// The addresses and ports of one direction of a flow.
struct FlowKey {
  uint8_t proto = 0;
  IPAddr src, dst;
  uint16_t sport = 0, dport = 0;

  bool operator<(const FlowKey& o) const {
    if (proto != o.proto) return proto < o.proto;
    if (!(src == o.src)) return src < o.src;
    if (!(dst == o.dst)) return dst < o.dst;
    if (sport != o.sport) return sport < o.sport;
    return dport < o.dport;
  }
};

struct PacketInfo {
  FlowKey key;
  size_t l4Offset = 0;       // start of the TCP or UDP header
  size_t payloadOffset = 0;  // start of the transport payload
  size_t length = 0;         // the IP packet's own length (trailing bytes ignored)
  uint8_t tcpFlags = 0;
};

constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

// Reads an IPv4 or IPv6 packet carrying TCP or UDP. False for anything else, for fragments,
// for IPv6 extension headers and for lengths that do not add up.
bool parsePacket(const uint8_t* data, size_t size, PacketInfo& out);

// Rewrites the addresses and ports of a parsed packet in place. The checksums are updated by
// the difference alone (RFC 1624), so the cost does not grow with the payload and a segment of
// 64 KB costs what a bare ACK does; a packet that arrived damaged stays damaged. `partial`: the
// transport checksum field holds only the pseudo-header sum that the adapter's offload leaves
// for the receiver to complete, so the ports (summed later with the segment) do not enter it.
// The new addresses must be of the packet's family.
void rewritePacket(uint8_t* data, const PacketInfo& info, const IPAddr& src, uint16_t sport,
                   const IPAddr& dst, uint16_t dport, bool partial = false);

// Computes the IPv4 header and transport checksums of a parsed packet from scratch.
void setChecksums(uint8_t* data, const PacketInfo& info);

// A complete IPv4 or IPv6 UDP packet (family of src) with checksums.
std::vector<uint8_t> buildUdpPacket(const IPAddr& src, uint16_t sport, const IPAddr& dst,
                                    uint16_t dport, const uint8_t* payload, size_t size);

}  // namespace kelvor::engine
