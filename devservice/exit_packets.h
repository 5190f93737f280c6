// What an exit server answers inside the tunnel, as pure functions over bytes: an echo reply
// for an echo request to the server's tunnel address, and an A answer for a DNS query sent to
// one of the two public resolvers. Tests switch the DNS answer to a damaged form (or none) to
// reproduce what a broken path does to the client's checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/routetest/packets.h"

namespace kelvor::dev {

using routetest::IPv4;

// How the exit treats DNS queries.
enum class dnsMode {
  kAnswer,     // a correct answer
  kWithhold,   // no answer at all
  kNxdomain,   // response code 3
  kTruncated,  // the truncated flag set
  kOtherPort,  // sent from port 5353
  kOtherCase,  // the question name in upper case
  kOtherId,    // a different message id
};
std::optional<dnsMode> parseDnsMode(std::string_view s);
std::string dnsModeName(dnsMode m);

enum class packetKind { kOther, kEcho, kDNS };

struct exitAnswer {
  packetKind kind = packetKind::kOther;
  size_t requestSize = 0;  // total length of the request (echo sizes are counted apart)
  Bytes reply;             // empty: nothing goes back
};

// The address every DNS answer gives for any A question.
inline constexpr IPv4 kAnswerAddress{203, 0, 113, 80};

// Looks at one IPv4 packet from a client and builds the exit's answer.
exitAnswer answerPacket(std::span<const uint8_t> pkt, const IPv4& serverAddress, dnsMode dns);

}  // namespace kelvor::dev
