/*
 * Parses address prefixes and keeps the prefix-to-peer table as one vector ordered longest prefix
 * first, so the first entry a linear scan matches is the longest. insert either hands an equal
 * prefix to the new peer in place or places a new entry ahead of the first shorter one. Each
 * insert stamps a rising sequence number, which prefixesOf sorts by.
 */
#include "wireguard/allowed_ips.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kelvor::wg {

// Clears every bit after the first bits within the first len bytes: with bits 20, bytes 0 and 1
// keep all 8 bits, byte 2 keeps 4 (mask 0xf0) and byte 3 keeps none.
static void maskTo(std::array<uint8_t, 16>& a, int bits, int len) {
  for (int i = 0; i < len; i++) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    a[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
}

std::string Prefix::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

bool Prefix::contains(const uint8_t* ip, int ipFamily) const {
  if (ipFamily != family) return false;
  int full = bits / 8;
  // Relies on addr being masked: whole bytes are compared first, then the partial byte under its
  // mask, so /20 compares two bytes and then ip[2] & 0xf0. A /32 or /0 never reads a byte past the
  // whole ones.
  if (std::memcmp(addr.data(), ip, full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip[full] & mask) == addr[full];
}

Result<Prefix> parsePrefix(std::string_view text) {
  std::string addr(text.substr(0, text.find('/')));
  Prefix p;
  if (inet_pton(AF_INET, addr.c_str(), p.addr.data()) == 1) {
    p.family = 4;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr.data()) == 1) {
    p.family = 6;
  } else {
    return Error::make("invalid IP address: " + std::string(text));
  }
  int maxBits = p.family == 4 ? 32 : 128;
  p.bits = maxBits;
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    std::string_view b = text.substr(slash + 1);
    // from_chars must consume the whole suffix, and it accepts a minus sign, so "/", "/24x" and
    // "/-1" all fail here.
    auto [ptr, ec] = std::from_chars(b.data(), b.data() + b.size(), p.bits);
    if (b.empty() || ec != std::errc() || ptr != b.data() + b.size() || p.bits < 0 ||
        p.bits > maxBits) {
      return Error::make("invalid prefix length: " + std::string(text));
    }
  }
  maskTo(p.addr, p.bits, p.family == 4 ? 4 : 16);
  return p;
}

void AllowedIps::insert(const Prefix& p, const std::shared_ptr<Peer>& peer) {
  auto same =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.prefix == p; });
  // The entry keeps its place, since equal bits keep the order; only its seq is refreshed, so
  // prefixesOf lists it as the newest.
  if (same != entries_.end()) {
    same->peer = peer;
    same->seq = nextSeq_++;
    return;
  }
  // Inserting before the first strictly shorter prefix puts a new entry after others of its length
  // and keeps the table ordered longest first.
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.prefix.bits < p.bits; });
  entries_.insert(at, Entry{p, peer, nextSeq_++});
}

void AllowedIps::removePeer(const Peer* peer) {
  std::erase_if(entries_, [&](const Entry& e) { return e.peer.get() == peer; });
}

std::shared_ptr<Peer> AllowedIps::lookup(const uint8_t* ip, int family) const {
  for (const Entry& e : entries_)
    if (e.prefix.contains(ip, family)) return e.peer;
  return nullptr;
}

std::vector<Prefix> AllowedIps::prefixesOf(const Peer* peer) const {
  std::vector<const Entry*> mine;
  for (const Entry& e : entries_)
    if (e.peer.get() == peer) mine.push_back(&e);
  // entries_ is ordered by length, so the sort by seq restores the order the prefixes were given.
  std::sort(mine.begin(), mine.end(),
            [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  std::vector<Prefix> out;
  for (const Entry* e : mine) out.push_back(e->prefix);
  return out;
}

}  // namespace kelvor::wg
