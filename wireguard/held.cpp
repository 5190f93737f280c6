/*
 * Holds back TCP segments with payload out of a delivery and later puts them back in order:
 * holdSegments moves them into the held list, and placeHeld slots each before the first delivered
 * packet of its session with a higher counter, releasing leftovers once idle or after limit.
 */
#include "wireguard/held.h"

namespace kelvor::wg {

bool tcpWithData(std::span<const uint8_t> p) {
  size_t ipHeader;
  // IPv4 takes its header length from the IHL field; IPv6 counts only when the fixed 40-byte
  // header names TCP directly.
  if (p.size() >= 20 && (p[0] >> 4) == 4 && p[9] == 6) {
    ipHeader = size_t(p[0] & 0xf) * 4;
  } else if (p.size() >= 40 && (p[0] >> 4) == 6 && p[6] == 6) {
    ipHeader = 40;
  } else {
    return false;
  }
  if (p.size() < ipHeader + 20) return false;
  size_t tcpHeader = size_t(p[ipHeader + 12] >> 4) * 4;
  // A 20-byte IPv4 header and data offset 5 give 40 header bytes, so a 40-byte packet is false and
  // a 41-byte one true.
  return p.size() > ipHeader + tcpHeader;
}

bool holdSegments(Delivery& out, std::vector<HeldSegment>& held, Clock::TimePoint now, size_t max) {
  size_t kept = 0;
  bool any = false;
  for (size_t i = 0; i < out.packets.size(); i++) {
    if (held.size() < max && tcpWithData(out.packets[i])) {
      held.push_back(HeldSegment{out.order[i].first, out.order[i].second,
                                 Bytes(out.packets[i].begin(), out.packets[i].end()), now});
      any = true;
      continue;
    }
    // Kept packets move toward the front in their original order, packets and order staying
    // index-aligned.
    out.packets[kept] = out.packets[i];
    out.order[kept] = out.order[i];
    kept++;
  }
  out.packets.resize(kept);
  out.order.resize(kept);
  return any;
}

void placeHeld(std::vector<HeldSegment>& held, Delivery& out, bool idle, Clock::TimePoint now,
               std::chrono::nanoseconds limit, std::vector<Bytes>& keep) {
  if (held.empty()) return;
  thread_local Delivery merged;
  merged.clear();
  auto take = [&](size_t h) {
    // A vector's bytes stay where they are when it moves, so the span stays good.
    keep.push_back(std::move(held[h].packet));
    merged.packets.emplace_back(keep.back());
    merged.order.emplace_back(held[h].session, held[h].counter);
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(h));
  };
  for (size_t i = 0; i < out.packets.size(); i++) {
    for (;;) {
      size_t first = held.size();
      for (size_t h = 0; h < held.size(); h++) {
        // Held 5 and 7 before delivered 6 and 9 of the same session yield 5, 6, 7, 9.
        if (held[h].session == out.order[i].first && held[h].counter < out.order[i].second &&
            (first == held.size() || held[h].counter < held[first].counter))
          first = h;
      }
      if (first == held.size()) break;
      take(first);
    }
    merged.packets.push_back(out.packets[i]);
    merged.order.push_back(out.order[i]);
  }
  // What is left was sent after everything delivered here; in the order it was sent.
  for (;;) {
    size_t first = held.size();
    for (size_t h = 0; h < held.size(); h++) {
      if (!idle && now - held[h].since < limit) continue;
      // Picks the lowest counter within the session of the first eligible entry; unless idle, only
      // entries held for limit are eligible.
      if (first == held.size() ||
          (held[h].session == held[first].session && held[h].counter < held[first].counter))
        first = h;
    }
    if (first == held.size()) break;
    take(first);
  }
  // The spans in out point into keep, which must outlive their use; merged keeps the old lists,
  // cleared on the next call.
  std::swap(out.packets, merged.packets);
  std::swap(out.order, merged.order);
}

}  // namespace kelvor::wg
