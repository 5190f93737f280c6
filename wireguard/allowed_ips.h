// The allowed-IP table: which peer owns which address prefix. Outgoing packets go to the peer
// of the longest prefix that holds their destination; incoming packets are kept only when
// their source maps back to the peer that sent them. A prefix belongs to one peer at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::wg {

class Peer;

struct Prefix {
  int family = 0;  // 4 or 6
  std::array<uint8_t, 16> addr{};
  int bits = 0;

  std::string toString() const;
  bool contains(const uint8_t* ip, int ipFamily) const;
  bool operator==(const Prefix& o) const = default;
};

// "10.0.0.0/24", "fd00::/64" or a bare address (a host prefix). The address is masked.
Result<Prefix> parsePrefix(std::string_view text);

class AllowedIps {
 public:
  // Gives the prefix to peer (taking it from any other peer).
  void insert(const Prefix& p, const std::shared_ptr<Peer>& peer);
  void removePeer(const Peer* peer);
  // The owner of the longest prefix holding ip (4 or 16 bytes), or null.
  std::shared_ptr<Peer> lookup(const uint8_t* ip, int family) const;
  // The peer's prefixes in the order they were given.
  std::vector<Prefix> prefixesOf(const Peer* peer) const;

 private:
  struct Entry {
    Prefix prefix;
    std::shared_ptr<Peer> peer;
    uint64_t seq;
  };
  std::vector<Entry> entries_;  // longest prefixes first
  uint64_t nextSeq_ = 0;
};

}  // namespace kelvor::wg
