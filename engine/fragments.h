// IP fragments put back together. A datagram larger than the adapter's MTU reaches the engine
// in pieces, and only the first piece carries the ports that name its flow; whole again, it is
// routed like any other datagram instead of being lost. Pure over bytes and an injected time,
// bounded in datagrams held and in how long an incomplete one is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace kelvor::engine {

// True for an IPv4 packet with more fragments to come or a fragment offset, and for an IPv6
// packet whose fixed header is followed by a fragment header.
bool isFragment(const uint8_t* data, size_t size);

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxDatagrams = 64;
  static constexpr auto kTimeout = std::chrono::seconds(5);

  enum class Verdict {
    kHeld,     // kept until the rest arrives
    kWhole,    // `whole` holds the datagram with its pieces joined
    kDropped,  // not a fragment we join, or its datagram cannot be made whole (overlap, size)
  };

  // Takes one fragment. Overlapping pieces drop their datagram, as the IPv6 rules demand and
  // as the system's own stack does for IPv4: they are a sign of a forgery, not of a network.
  // Not thread-safe.
  Verdict add(const uint8_t* data, size_t size, Clock::time_point now, std::vector<uint8_t>& whole);
  size_t held() const { return pending_.size(); }

 private:
  struct Key {
    bool v6 = false;
    uint8_t src[16] = {}, dst[16] = {};
    uint32_t id = 0;
    uint8_t proto = 0;
    bool operator<(const Key& o) const;
  };
  struct Datagram {
    Clock::time_point first;
    std::vector<uint8_t> header;                    // the first piece's IP header, once it came
    std::map<size_t, std::vector<uint8_t>> pieces;  // by offset into the payload
    size_t total = 0;                               // payload length, once the last piece came
    bool sawLast = false;
  };
  void expire(Clock::time_point now);

  std::map<Key, Datagram> pending_;
};

}  // namespace kelvor::engine
