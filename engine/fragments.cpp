/*
 * Joins IPv4 and IPv6 fragments back into whole datagrams. Each fragment is read into a Piece and
 * filed under a key made of version, addresses, id and protocol; its Datagram keeps the pieces by
 * offset. A datagram is joined once its first piece (for the header) and its last piece (for the
 * length) are held and the pieces leave no gap. The joined header then gets its length, fragment
 * fields and checksum rewritten. Every add() first expires old datagrams and may evict the oldest
 * one when the table is full.
 */
#include "engine/fragments.h"

#include <cstring>
#include <tuple>

namespace kelvor::engine {
namespace {

constexpr size_t kIPv6Header = 40;
constexpr size_t kFragHeader = 8;
constexpr uint8_t kNextFragment = 44;
constexpr size_t kMaxPacket = 65535;

uint16_t be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}

void put16(uint8_t* p, size_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint16_t headerChecksum(const uint8_t* h, size_t len) {
  uint32_t sum = 0;
  // A ones' complement sum over 16-bit words, folded until no carry is left; the caller passes the
  // IP header length, a multiple of four.
  for (size_t i = 0; i + 1 < len; i += 2) sum += be16(h + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// One fragment as read from its packet.
struct Piece {
  size_t header = 0;  // bytes of IP header to keep from the first piece
  size_t offset = 0;  // into the payload
  const uint8_t* payload = nullptr;
  size_t length = 0;
  bool more = false;
  uint8_t proto = 0;  // of the whole datagram
};

bool readV4(const uint8_t* d, size_t size, Piece& p, uint32_t& id) {
  if (size < 20 || (d[0] >> 4) != 4) return false;
  size_t ihl = size_t(d[0] & 0x0f) * 4;
  size_t total = be16(d + 2);
  if (ihl < 20 || total < ihl || total > size) return false;
  uint16_t frag = be16(d + 6);
  p.header = ihl;
  // The offset field counts eight-byte blocks: a field of 0x20A7 has more-fragments set and an
  // offset of 167 * 8 = 1336.
  p.offset = size_t(frag & 0x1fff) * 8;
  p.more = (frag & 0x2000) != 0;
  p.payload = d + ihl;
  p.length = total - ihl;
  p.proto = d[9];
  id = be16(d + 4);
  return true;
}

bool readV6(const uint8_t* d, size_t size, Piece& p, uint32_t& id) {
  // Only a fragment header right after the fixed header is read; any other extension header in
  // front of it makes this fail.
  if (size < kIPv6Header + kFragHeader || (d[0] >> 4) != 6 || d[6] != kNextFragment) return false;
  size_t total = kIPv6Header + be16(d + 4);
  if (total > size || total < kIPv6Header + kFragHeader) return false;
  const uint8_t* f = d + kIPv6Header;
  uint16_t field = be16(f + 2);
  p.header = kIPv6Header;
  // The offset already sits in the top 13 bits, so masking gives bytes, not blocks; bit 0 is
  // more-fragments.
  p.offset = field & 0xfff8;
  p.more = (field & 1) != 0;
  p.payload = f + kFragHeader;
  p.length = total - kIPv6Header - kFragHeader;
  p.proto = f[0];
  id = uint32_t(f[4]) << 24 | uint32_t(f[5]) << 16 | uint32_t(f[6]) << 8 | f[7];
  return true;
}

}  // namespace

bool isFragment(const uint8_t* data, size_t size) {
  if (size < 1) return false;
  if ((data[0] >> 4) == 4) {
    // 0x3fff covers more-fragments and the offset but not don't-fragment, so a whole packet with
    // only don't-fragment set is not a fragment.
    return size >= 20 && (be16(data + 6) & 0x3fff) != 0;
  }
  return (data[0] >> 4) == 6 && size >= kIPv6Header + kFragHeader && data[6] == kNextFragment;
}

bool Reassembler::Key::operator<(const Key& o) const {
  if (v6 != o.v6) return v6 < o.v6;
  // An IPv4 key fills only the first four address bytes and leaves the rest zero, so comparing all
  // sixteen bytes still works.
  if (int c = std::memcmp(src, o.src, 16)) return c < 0;
  if (int c = std::memcmp(dst, o.dst, 16)) return c < 0;
  return std::tie(id, proto) < std::tie(o.id, o.proto);
}

Reassembler::Verdict Reassembler::add(const uint8_t* data, size_t size, Clock::time_point now,
                                      std::vector<uint8_t>& whole) {
  // Stale datagrams are removed first, so they neither count toward kMaxDatagrams nor take this
  // piece.
  expire(now);
  Piece p;
  Key key;
  key.v6 = size > 0 && (data[0] >> 4) == 6;
  if (!isFragment(data, size) ||
      !(key.v6 ? readV6(data, size, p, key.id) : readV4(data, size, p, key.id))) {
    return Verdict::kDropped;
  }
  std::memcpy(key.src, data + (key.v6 ? 8 : 12), key.v6 ? 16 : 4);
  std::memcpy(key.dst, data + (key.v6 ? 24 : 16), key.v6 ? 16 : 4);
  key.proto = p.proto;
  // Every piece but the last is a whole number of eight-byte blocks; and the datagram must
  // fit in one packet again.
  if ((p.more && p.length % 8 != 0) || p.header + p.offset + p.length > kMaxPacket) {
    pending_.erase(key);
    return Verdict::kDropped;
  }
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    if (pending_.size() >= kMaxDatagrams) {
      // Full: the datagram waiting longest gives way.
      auto oldest = pending_.begin();
      for (auto i = pending_.begin(); i != pending_.end(); ++i) {
        if (i->second.first < oldest->second.first) oldest = i;
      }
      pending_.erase(oldest);
    }
    it = pending_.emplace(key, Datagram{}).first;
    it->second.first = now;
  }
  Datagram& g = it->second;
  auto drop = [&] {
    pending_.erase(it);
    return Verdict::kDropped;
  };
  size_t end = p.offset + p.length;
  // The first held piece at or after this offset must start at or past this piece's end, and the
  // piece before must end by its start; a repeated piece counts as an overlap.
  auto next = g.pieces.lower_bound(p.offset);
  if (next != g.pieces.end() && next->first < end) return drop();
  if (next != g.pieces.begin() &&
      std::prev(next)->first + std::prev(next)->second.size() > p.offset) {
    return drop();
  }
  if (!p.more) {
    // A second last piece, or a held piece reaching past this end, means the lengths disagree.
    if (g.sawLast ||
        (!g.pieces.empty() && g.pieces.rbegin()->first + g.pieces.rbegin()->second.size() > end)) {
      return drop();
    }
    g.sawLast = true;
    g.total = end;
  } else if (g.sawLast && end > g.total) {
    return drop();
  }
  if (p.offset == 0) g.header.assign(data, data + p.header);
  g.pieces.emplace(p.offset, std::vector<uint8_t>(p.payload, p.payload + p.length));
  if (!g.sawLast || g.header.empty()) return Verdict::kHeld;
  size_t have = 0;
  // The pieces must follow one another from offset zero with no gap; for example, pieces at 0
  // (1336 bytes), 1336 (1336) and 2672 (336) give 3008.
  for (const auto& [off, bytes] : g.pieces) {
    if (off != have) return Verdict::kHeld;
    have += bytes.size();
  }
  if (have != g.total) return Verdict::kHeld;

  whole = std::move(g.header);
  whole.reserve(whole.size() + g.total);
  for (const auto& [off, bytes] : g.pieces) whole.insert(whole.end(), bytes.begin(), bytes.end());
  // The kept header still names a fragment header next; it now gets the datagram's protocol, and
  // the payload length counts the joined bytes.
  if (key.v6) {
    whole[6] = p.proto;
    put16(whole.data() + 4, whole.size() - kIPv6Header);
  } else {
    put16(whole.data() + 2, whole.size());
    // Clearing both bytes removes the flags and the offset; the checksum field is zeroed before
    // the sum is taken over the header.
    whole[6] = whole[7] = 0;  // no longer a fragment
    whole[10] = whole[11] = 0;
    size_t ihl = size_t(whole[0] & 0x0f) * 4;
    put16(whole.data() + 10, headerChecksum(whole.data(), ihl));
  }
  pending_.erase(it);
  return Verdict::kWhole;
}

void Reassembler::expire(Clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = now - it->second.first > kTimeout ? pending_.erase(it) : std::next(it);
  }
}

}  // namespace kelvor::engine
