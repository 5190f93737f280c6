// The path probe's hand-built IPv4 packets (echo requests to the server's tunnel address, DNS
// queries to public resolvers) and the byte-for-byte check of a reply against its request.
// Everything here takes bytes and returns values: no sockets and no clocks, so the builders and
// the matcher are tested and fuzzed on their own. The time limit on replies is the caller's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/encoding.h"

namespace kelvor::routetest {

using IPv4 = std::array<uint8_t, 4>;

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint16_t kDNSSourcePort = 40000;
inline constexpr size_t kNonceSize = 16;
// The name every DNS probe asks for: a large game store's web host, which public resolvers
// always answer with an address. The same text builds the query and checks the answer.
inline constexpr std::string_view kProbeHost = "store.steampowered.com.";

inline constexpr IPv4 kResolverCloudflare{1, 1, 1, 1};
inline constexpr IPv4 kResolverGoogle{8, 8, 8, 8};

// "a.b.c.d" with no leading zeros; nothing for anything else.
std::optional<IPv4> parseIPv4(std::string_view s);
std::string ipv4String(const IPv4& a);

// The ones' complement of the ones' complement sum of the 16-bit big-endian words (an odd last
// byte is padded with zero). A block whose checksum field is filled in sums to zero.
uint16_t internetChecksum(std::span<const uint8_t> data);

// A 20-byte IPv4 header without options (don't-fragment, time to live 64) and the payload.
Bytes ipv4Packet(const IPv4& src, const IPv4& dst, uint8_t proto, std::span<const uint8_t> payload);
// An echo request of totalSize bytes in all (at least 28 + the nonce): identifier id,
// sequence 0, the nonce, then zeros.
Bytes echoRequest(const IPv4& src, const IPv4& dst, uint16_t id, size_t totalSize,
                  std::span<const uint8_t> nonce);
// An A query for kProbeHost with recursion desired, from port 40000 to port 53, no UDP checksum.
Bytes dnsRequest(const IPv4& src, const IPv4& resolver, uint16_t id);

// One packet of a test, built before sending starts.
struct probeRequest {
  enum class Kind { kEcho, kLarge, kDNS };
  Bytes packet;
  IPv4 target{};
  uint8_t proto = kProtoICMP;
  uint16_t id = 0;
  Bytes nonce;  // echo requests only
  Kind kind = Kind::kEcho;
  std::chrono::steady_clock::time_point sent{};  // zero until handed to the tunnel
  bool received = false;
};

// Whether pkt answers req: an IPv4 packet, not a fragment, from req's target to tunnelSrc, for a
// request that was sent and not yet answered; an echo reply of the request's size with its
// identifier, a valid checksum and the nonce, or a successful, untruncated DNS answer from port
// 53 to port 40000 with req's id whose one question is exactly kProbeHost, type A.
bool matchesReply(std::span<const uint8_t> pkt, const IPv4& tunnelSrc, const probeRequest& req);

// A DNS message read just far enough to judge an answer; nothing when it does not decode.
struct dnsSummary {
  uint16_t id = 0;
  bool response = false;
  bool truncated = false;
  uint8_t rcode = 0;
  int questions = 0;
  int answers = 0;
  std::string firstName;  // the first question's name with its final dot
  uint16_t firstType = 0;
};
std::optional<dnsSummary> decodeDNS(std::span<const uint8_t> msg);

}  // namespace kelvor::routetest
