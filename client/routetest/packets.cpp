/*
 * Builds the probe's IPv4 packets byte by byte and reads replies back, working only on spans and
 * vectors. The builders share put16 for big-endian fields and internetChecksum for the IP and ICMP
 * checksums, and dnsRequest writes its question through appendName. matchesReply checks the IPv4
 * header first. It then passes an ICMP body to the size, checksum and nonce checks, or a UDP body
 * to decodeDNS, which walks every name with readName so that a reply is judged only when it parses
 * to the end of its counted records.
 */
#include "client/routetest/packets.h"

#include <algorithm>
#include <charconv>

namespace kelvor::routetest {

namespace {

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Appends a host name with its final dot as DNS labels.
void appendName(Bytes& out, std::string_view name) {
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    // A name without its final dot ends here; with it, the loop ends on the empty rest, so "a.b"
    // and "a.b." both give 1 a 1 b 0.
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
}

// Reads a possibly compressed name starting at *at; *at moves past the name as it is stored
// there. Pointers must go backwards, which also bounds the loop.
bool readName(std::span<const uint8_t> msg, size_t* at, std::string* name) {
  size_t pos = *at;
  bool jumped = false;
  size_t total = 0;
  for (;;) {
    if (pos >= msg.size()) return false;
    uint8_t len = msg[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return false;
      size_t target = static_cast<size_t>((len & 0x3F) << 8 | msg[pos + 1]);
      // Together with the 255-byte cap on total, this bounds the walk. Each pointer lands strictly
      // before itself, and any labels read between jumps count toward the cap.
      if (target >= pos) return false;
      // Only the first pointer fixes where the stored name ends: two bytes past that pointer.
      if (!jumped) *at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (len & 0xC0) return false;
    if (len == 0) {
      if (!jumped) *at = pos + 1;
      if (name && name->empty()) *name = ".";
      return true;
    }
    if (pos + 1 + len > msg.size()) return false;
    total += len + 1;
    // Each label counts with its length byte, so "a.b." counts 2 + 2 = 4; more than 255 fails.
    if (total > 255) return false;
    if (name) {
      name->append(reinterpret_cast<const char*>(&msg[pos + 1]), len);
      name->push_back('.');
    }
    pos += 1 + len;
  }
}

}  // namespace

std::optional<IPv4> parseIPv4(std::string_view s) {
  IPv4 out{};
  for (int i = 0; i < 4; ++i) {
    size_t end = i < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos || end == 0 || end > 3) return std::nullopt;
    std::string_view part = s.substr(0, end);
    // "0" is allowed, but "01" is not.
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // from_chars must consume the whole part. For i == 3 the part is the rest of the string, so
    // "1.2.3.4.5" gives "4.5", which stops at the dot and fails.
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s.remove_prefix(i < 3 ? end + 1 : end);
  }
  return out;
}

std::string ipv4String(const IPv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

uint16_t internetChecksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  size_t i = 0;
  // Bytes 01 02 03 sum to 0x0102 + 0x0300 = 0x0402, giving 0xFBFD; carries above 16 bits are
  // folded back in below.
  for (; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Bytes ipv4Packet(const IPv4& src, const IPv4& dst, uint8_t proto,
                 std::span<const uint8_t> payload) {
  Bytes p(20 + payload.size());
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(p.size()));
  put16(&p[6], 0x4000);
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // The header is summed while its checksum field is still zero from construction; identification
  // stays zero.
  put16(&p[10], internetChecksum(std::span(p).first(20)));
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

Bytes echoRequest(const IPv4& src, const IPv4& dst, uint16_t id, size_t totalSize,
                  std::span<const uint8_t> nonce) {
  // Never shorter than both headers plus the nonce. totalSize 60 with a 16-byte nonce gives 40
  // ICMP bytes (8 header, 16 nonce, 16 zeros), and totalSize 20 gives 24.
  size_t icmpLen = std::max(totalSize, 28 + nonce.size()) - 20;
  Bytes icmp(icmpLen);
  icmp[0] = 8;
  put16(&icmp[4], id);
  std::copy(nonce.begin(), nonce.end(), icmp.begin() + 8);
  // The sum covers the whole ICMP message while its field is still zero; the sequence number stays
  // 0.
  put16(&icmp[2], internetChecksum(icmp));
  return ipv4Packet(src, dst, kProtoICMP, icmp);
}

Bytes dnsRequest(const IPv4& src, const IPv4& resolver, uint16_t id) {
  Bytes udp(8 + 12);
  put16(&udp[0], kDNSSourcePort);
  put16(&udp[2], 53);
  uint8_t* h = &udp[8];
  put16(&h[0], id);
  h[2] = 0x01;  // recursion desired
  put16(&h[4], 1);
  appendName(udp, kProbeHost);
  udp.insert(udp.end(), {0, 1, 0, 1});  // type A, class IN
  // The UDP length is written only after the name and type are in; the UDP checksum stays zero.
  put16(&udp[4], static_cast<uint16_t>(udp.size()));
  return ipv4Packet(src, resolver, kProtoUDP, udp);
}

std::optional<dnsSummary> decodeDNS(std::span<const uint8_t> msg) {
  if (msg.size() < 12) return std::nullopt;
  dnsSummary d;
  d.id = get16(msg, 0);
  d.response = msg[2] & 0x80;
  d.truncated = msg[2] & 0x02;
  d.rcode = msg[3] & 0x0F;
  d.questions = get16(msg, 4);
  d.answers = get16(msg, 6);
  // Authority and additional records are skipped like answers, so the message must stay well
  // formed through its last counted record.
  int records = d.answers + get16(msg, 8) + get16(msg, 10);
  size_t at = 12;
  for (int q = 0; q < d.questions; ++q) {
    std::string name;
    if (!readName(msg, &at, q == 0 ? &name : nullptr) || at + 4 > msg.size()) return std::nullopt;
    if (q == 0) {
      d.firstName = std::move(name);
      d.firstType = get16(msg, at);
    }
    at += 4;
  }
  for (int r = 0; r < records; ++r) {
    // Ten fixed bytes follow a record's name: type, class, a four-byte TTL, then the data length
    // at offset 8.
    if (!readName(msg, &at, nullptr) || at + 10 > msg.size()) return std::nullopt;
    size_t rdlen = get16(msg, at + 8);
    at += 10;
    if (at + rdlen > msg.size()) return std::nullopt;
    at += rdlen;
  }
  return d;
}

bool matchesReply(std::span<const uint8_t> pkt, const IPv4& tunnelSrc, const probeRequest& req) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4 || pkt[9] != req.proto) return false;
  if (req.sent == std::chrono::steady_clock::time_point{} || req.received) return false;
  size_t hlen = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  size_t total = get16(pkt, 2);
  if (hlen < 20 || total < hlen || total > pkt.size()) return false;
  // The mask keeps more-fragments and the offset but drops don't-fragment.
  if (get16(pkt, 6) & 0x3FFF) return false;  // more-fragments or an offset
  if (!std::equal(req.target.begin(), req.target.end(), pkt.begin() + 12)) return false;
  if (!std::equal(tunnelSrc.begin(), tunnelSrc.end(), pkt.begin() + 16)) return false;
  // The body is cut at the header's total length, so any bytes after it in pkt are ignored.
  auto body = pkt.subspan(hlen, total - hlen);
  if (req.proto == kProtoICMP) {
    // A 60-byte request needs exactly a 40-byte ICMP body.
    if (body.size() + 20 != req.packet.size() || body.size() < 8) return false;
    if (body[0] != 0 || body[1] != 0 || get16(body, 4) != req.id) return false;
    if (internetChecksum(body) != 0) return false;
    auto data = body.subspan(8);
    return data.size() >= req.nonce.size() &&
           std::equal(req.nonce.begin(), req.nonce.end(), data.begin());
  }
  if (req.proto != kProtoUDP || body.size() < 8) return false;
  size_t ulen = get16(body, 4);
  // The UDP length must equal the body exactly.
  if (ulen <= 7 || ulen != body.size()) return false;
  if (get16(body, 0) != 53 || get16(body, 2) != kDNSSourcePort) return false;
  auto d = decodeDNS(body.subspan(8));
  if (!d || !d->response || d->id != req.id || d->rcode != 0 || d->truncated) return false;
  return d->answers >= 1 && d->questions == 1 && d->firstName == kProbeHost && d->firstType == 1;
}

}  // namespace kelvor::routetest
