// Keeping a connection's segments in order across the two receivers of a bind that gives short
// datagrams their own: a TCP segment that came on the short one is held until the bulk one has
// delivered what its sender sent before it (a session's counter is the order of sending), or
// until the bulk one has nothing more queued. Other short packets go at once: overtaking the
// bulk is what the short receiver is for.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"

namespace kelvor::wg {

struct Keypair;

// Packets ready for the adapter, each with the session it came in and its counter.
struct Delivery {
  std::vector<std::span<const uint8_t>> packets;
  std::vector<std::pair<const Keypair*, uint64_t>> order;  // compared, never followed
  void clear() {
    packets.clear();
    order.clear();
  }
};

struct HeldSegment {
  const Keypair* session = nullptr;
  uint64_t counter = 0;
  Bytes packet;
  Clock::TimePoint since{};
};

// Whether an IP packet is TCP carrying data (not a bare acknowledgement).
bool tcpWithData(std::span<const uint8_t> packet);

// Moves the TCP segments carrying data out of `out` into `held`, as long as it holds fewer than
// `max` (beyond that they go at once rather than pile up); true if any were held.
bool holdSegments(Delivery& out, std::vector<HeldSegment>& held, Clock::TimePoint now, size_t max);

// Places into `out` (what the bulk receiver is about to deliver) the held segments that may go
// now: each in front of the first packet of its session with a higher counter, lowest counter
// first; with `idle` (nothing more queued for the bulk receiver) all the rest at the end, and
// so every segment held for `limit` or longer rather than stall its connection. Their bytes
// move to `keep`, which must live until `out` is written.
void placeHeld(std::vector<HeldSegment>& held, Delivery& out, bool idle, Clock::TimePoint now,
               std::chrono::nanoseconds limit, std::vector<Bytes>& keep);

}  // namespace kelvor::wg
