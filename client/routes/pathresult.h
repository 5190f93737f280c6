// pathResult: the outcome of one full-route test through a temporary tunnel, as the route
// selection and the server list read it, and the freshness rule that decides whether a stored
// result still describes a route of the current plan.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "client/routes/plan.h"
#include "internal/base/clock.h"

namespace kelvor::routes {

using Json = nlohmann::ordered_json;

// A result counts for selection only while it is younger than this.
inline constexpr int64_t kTestFreshSeconds = 300;

struct pathResult {
  std::string Mode;  // not sent; the route's mode at test time
  int64_t At = 0;
  std::string Endpoint;  // not sent
  std::string ExitKey;   // not sent
  std::string State = "failed";
  std::string Reason;
  bool Handshake = false;
  double RTT = -1;
  double P95 = -1;
  double Loss = -1;
  double Jitter = -1;
  int Sent = 0;
  int Received = 0;
  int LargeSent = 0;
  int LargeReceived = 0;
  int PacketSize = 1360;
  int DNSSent = 0;
  int DNSReceived = 0;

  bool operator==(const pathResult&) const = default;

  // True while the result still describes route r as the current plan has it: same
  // (normalised) mode, endpoint and exit key, tested at a known time that is not in the future
  // and less than kTestFreshSeconds before now.
  bool fresh(const planRoute& r, Clock::TimePoint now) const;
};

void to_json(Json& j, const pathResult& r);
void from_json(const Json& j, pathResult& r);

}  // namespace kelvor::routes
