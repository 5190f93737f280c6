/*
 * Decides whether a stored full-route test result still applies to a plan route, and converts
 * results to and from JSON. Freshness needs the same normalised mode, a known test time less than
 * kTestFreshSeconds old, and the same endpoint and exit key. The JSON form carries only the
 * measurements: Mode, Endpoint and ExitKey are never written or read.
 */
#include "client/routes/pathresult.h"

#include "client/routes/routeid.h"
#include "internal/base/json.h"

namespace kelvor::routes {

// A route with an empty mode counts as iran through routeMode. At of 0 or less means never tested.
// With At = 1000, a now of 1299 s gives age 299 and is fresh, while 1300 gives 300 and is not. A
// now before At is rejected.
bool pathResult::fresh(const planRoute& r, Clock::TimePoint now) const {
  if (normalizeMode(Mode) != normalizeMode(routeMode(r))) return false;
  if (At <= 0) return false;
  int64_t age = unixSeconds(now) - At;
  if (age < 0 || age >= kTestFreshSeconds) return false;
  return Endpoint == r.Endpoint && ExitKey == r.ExitPubkey;
}

// The JSON keys differ from the field names: for example, State is "quality" and Sent is
// "samples".
void to_json(Json& j, const pathResult& r) {
  j = Json::object();
  j["tested_at"] = r.At;
  j["quality"] = r.State;
  j["test_reason"] = r.Reason;
  j["handshake"] = r.Handshake;
  j["rtt_ms"] = r.RTT;
  j["p95_ms"] = r.P95;
  j["loss"] = r.Loss;
  j["jitter_ms"] = r.Jitter;
  j["samples"] = r.Sent;
  j["received"] = r.Received;
  j["large_sent"] = r.LargeSent;
  j["large_received"] = r.LargeReceived;
  j["packet_size"] = r.PacketSize;
  j["dns_sent"] = r.DNSSent;
  j["dns_received"] = r.DNSReceived;
}

// Missing keys leave the field's default, such as State "failed", RTT -1 and PacketSize 1360.
void from_json(const Json& j, pathResult& r) {
  getIfPresent(j, "tested_at", r.At);
  getIfPresent(j, "quality", r.State);
  getIfPresent(j, "test_reason", r.Reason);
  getIfPresent(j, "handshake", r.Handshake);
  getIfPresent(j, "rtt_ms", r.RTT);
  getIfPresent(j, "p95_ms", r.P95);
  getIfPresent(j, "loss", r.Loss);
  getIfPresent(j, "jitter_ms", r.Jitter);
  getIfPresent(j, "samples", r.Sent);
  getIfPresent(j, "received", r.Received);
  getIfPresent(j, "large_sent", r.LargeSent);
  getIfPresent(j, "large_received", r.LargeReceived);
  getIfPresent(j, "packet_size", r.PacketSize);
  getIfPresent(j, "dns_sent", r.DNSSent);
  getIfPresent(j, "dns_received", r.DNSReceived);
}

}  // namespace kelvor::routes
