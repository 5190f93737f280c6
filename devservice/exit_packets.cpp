/*
 * Checks one IPv4 packet from a client and builds the exit's reply bytes. answerPacket validates
 * the IP header, then hands an ICMP echo to echoReply, or a UDP query for port 53 at a known
 * resolver to dnsReply, which shapes the answer by the dnsMode. Both replies swap the source and
 * destination addresses.
 */
#include "devservice/exit_packets.h"

#include <algorithm>
#include <cctype>

namespace kelvor::dev {

namespace {

using routetest::internetChecksum;
using routetest::ipv4Packet;

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

IPv4 addrAt(std::span<const uint8_t> p, size_t at) {
  return IPv4{p[at], p[at + 1], p[at + 2], p[at + 3]};
}

Bytes echoReply(const IPv4& from, const IPv4& to, std::span<const uint8_t> icmp) {
  Bytes body(icmp.begin(), icmp.end());
  body[0] = 0;  // echo reply; code, identifier, sequence and data stay as they came
  // The checksum field is zeroed before summing, as the ICMP checksum covers the message with that
  // field at zero.
  body[2] = body[3] = 0;
  put16(&body[2], internetChecksum(body));
  return ipv4Packet(from, to, routetest::kProtoICMP, body);
}

// The answer to a DNS query: the question copied, one A record pointing at it. Queries that
// are not a single question get a format error.
Bytes dnsReply(const IPv4& from, const IPv4& to, uint16_t srcPort, uint16_t dstPort,
               std::span<const uint8_t> query, dnsMode mode) {
  auto q = routetest::decodeDNS(query);
  if (!q || q->response || q->questions != 1) return {};
  // The question ends where the first name and its type and class end.
  size_t end = 12;
  while (end < query.size() && query[end] != 0) end += 1 + query[end];
  // Skips the zero byte ending the name plus the four bytes of type and class; for the name 1 a 3
  // c o m 0 at offset 12, end goes to 14, then 18, then 23.
  end += 5;
  if (end > query.size()) return {};
  Bytes msg(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
  uint8_t rcode = mode == dnsMode::kNxdomain ? 3 : 0;
  bool answer = rcode == 0 && q->firstType == 1;
  // Sets the response bit, keeps the query's recursion-desired bit, clears the opcode, and sets
  // the truncated bit in that mode.
  msg[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x01) | (mode == dnsMode::kTruncated ? 2 : 0));
  msg[3] = static_cast<uint8_t>(0x80 | rcode);  // recursion available
  put16(&msg[6], answer ? 1 : 0);
  put16(&msg[8], 0);
  put16(&msg[10], 0);
  if (mode == dnsMode::kOtherId) put16(&msg[0], static_cast<uint16_t>(q->id + 1));
  if (mode == dnsMode::kOtherCase) {
    // Runs from the first length byte to the name's closing zero, since end - 4 is where type and
    // class begin.
    for (size_t i = 12; i < end - 4; ++i) msg[i] = static_cast<uint8_t>(std::toupper(msg[i]));
  }
  if (answer) {
    // A name pointer to offset 12, type A, class IN, a time to live of 60 seconds and four bytes
    // of address.
    msg.insert(msg.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
    msg.insert(msg.end(), kAnswerAddress.begin(), kAnswerAddress.end());
  }
  Bytes udp(8);
  put16(&udp[0], mode == dnsMode::kOtherPort ? 5353 : srcPort);
  put16(&udp[2], dstPort);
  put16(&udp[4], static_cast<uint16_t>(8 + msg.size()));
  udp.insert(udp.end(), msg.begin(), msg.end());
  // A checksum over the pseudo-header, so kernel clients that check it accept the answer.
  Bytes pseudo;
  pseudo.insert(pseudo.end(), from.begin(), from.end());
  pseudo.insert(pseudo.end(), to.begin(), to.end());
  pseudo.insert(pseudo.end(), {0, routetest::kProtoUDP, udp[4], udp[5]});
  pseudo.insert(pseudo.end(), udp.begin(), udp.end());
  uint16_t sum = internetChecksum(pseudo);
  // A computed zero goes out as 0xFFFF, since zero in a UDP checksum means none was sent.
  put16(&udp[6], sum == 0 ? 0xFFFF : sum);
  return ipv4Packet(from, to, routetest::kProtoUDP, udp);
}

}  // namespace

std::optional<dnsMode> parseDnsMode(std::string_view s) {
  static const std::pair<std::string_view, dnsMode> kModes[] = {
      {"answer", dnsMode::kAnswer},      {"withhold", dnsMode::kWithhold},
      {"nxdomain", dnsMode::kNxdomain},  {"truncated", dnsMode::kTruncated},
      {"port5353", dnsMode::kOtherPort}, {"upper_case", dnsMode::kOtherCase},
      {"other_id", dnsMode::kOtherId}};
  for (auto& [name, m] : kModes) {
    if (name == s) return m;
  }
  return std::nullopt;
}

std::string dnsModeName(dnsMode m) {
  switch (m) {
    case dnsMode::kAnswer:
      return "answer";
    case dnsMode::kWithhold:
      return "withhold";
    case dnsMode::kNxdomain:
      return "nxdomain";
    case dnsMode::kTruncated:
      return "truncated";
    case dnsMode::kOtherPort:
      return "port5353";
    case dnsMode::kOtherCase:
      return "upper_case";
    case dnsMode::kOtherId:
      return "other_id";
  }
  return "answer";
}

exitAnswer answerPacket(std::span<const uint8_t> pkt, const IPv4& serverAddress, dnsMode dns) {
  exitAnswer out;
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return out;
  // Header length is given in 32-bit words, so a first byte of 0x45 gives 20.
  size_t hlen = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  size_t total = get16(pkt, 2);
  // Masking with 0x3FFF keeps the more-fragments flag and the fragment offset, so any fragment is
  // passed over, while the don't-fragment flag is allowed.
  if (hlen < 20 || total < hlen || total > pkt.size() || (get16(pkt, 6) & 0x3FFF)) return out;
  if (internetChecksum(pkt.first(hlen)) != 0) return out;
  // Set only for a well-formed header; it counts the packet up to its stated total, which
  // decideLocked compares with max_packet.
  out.requestSize = total;
  IPv4 src = addrAt(pkt, 12), dst = addrAt(pkt, 16);
  auto body = pkt.subspan(hlen, total - hlen);
  if (pkt[9] == routetest::kProtoICMP && dst == serverAddress) {
    if (body.size() < 8 || body[0] != 8 || body[1] != 0 || internetChecksum(body) != 0) return out;
    out.kind = packetKind::kEcho;
    out.reply = echoReply(dst, src, body);
    return out;
  }
  bool resolver = dst == routetest::kResolverCloudflare || dst == routetest::kResolverGoogle;
  if (pkt[9] == routetest::kProtoUDP && resolver && body.size() >= 8 && get16(body, 2) == 53) {
    size_t ulen = get16(body, 4);
    if (ulen < 8 || ulen > body.size()) return out;
    out.kind = packetKind::kDNS;
    // A withheld query is still reported as DNS so it is counted, but the reply stays empty.
    if (dns == dnsMode::kWithhold) return out;
    // The reply leaves port 53 for the client's source port; a query that dnsReply cannot read
    // gives an empty reply.
    out.reply = dnsReply(dst, src, 53, get16(body, 0), body.subspan(8, ulen - 8), dns);
  }
  return out;
}

}  // namespace kelvor::dev
