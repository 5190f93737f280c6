// DNS messages as the engine's DNS listener needs them: the first question's type, and the
// empty answer that an address-family strategy gives for the family it rules out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvor::engine {

constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeAAAA = 28;

struct DnsQuestion {
  std::string name;
  uint16_t type = 0;
  size_t end = 0;  // offset just past the first question
};

// The first question of a query; nullopt for anything that is not a query with one.
std::optional<DnsQuestion> parseDnsQuery(const uint8_t* data, size_t size);

// A "no records of this type" answer (NOERROR, no answers) to the query's first question.
std::vector<uint8_t> emptyDnsAnswer(const uint8_t* query, const DnsQuestion& q);

// True when the strategy ("ipv4_only", "ipv6_only") rules the question's type out.
bool strategyExcludes(const std::string& strategy, uint16_t type);

// The name servers of a resolv.conf text, in order, skipping `skip`.
std::vector<std::string> resolvConfServers(const std::string& text, const std::string& skip);

}  // namespace kelvor::engine
