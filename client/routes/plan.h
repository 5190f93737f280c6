// The service's routing plan ("/api/plan"): entry servers and candidate routes, and the rules
// that decide which routes a connection mode may use. Every caller narrows a freshly fetched
// plan with planForMode, and everything that touches a route checks allowedRoute again, so a
// plan that was never narrowed is still safe to hand around.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::routes {

using Json = nlohmann::ordered_json;

struct planEntry {
  std::string Name;
  std::string IP;
  std::string Country;
  bool operator==(const planEntry&) const = default;
};

struct planRoute {
  std::string Mode;  // empty counts as "iran"
  std::string ID;
  std::string Entry;
  std::string Via;
  double EntryToVia = 0;
  double ViaToExit = 0;
  std::string Exit;
  std::string ExitCountry;
  bool IranIP = false;
  std::string Endpoint;
  std::string ExitPubkey;
  double EntryToExit = 0;
  std::optional<double> PathLoss;
  std::optional<double> PathJitter;
  bool Up = false;
  std::string Reason;
  bool operator==(const planRoute&) const = default;
};

struct plan {
  std::vector<planEntry> Entries;
  std::vector<planRoute> Routes;
  int64_t Generated = 0;
  bool operator==(const plan&) const = default;
};

void to_json(Json& j, const planEntry& e);
void from_json(const Json& j, planEntry& e);
void to_json(Json& j, const planRoute& r);
void from_json(const Json& j, planRoute& r);
void to_json(Json& j, const plan& p);
void from_json(const Json& j, plan& p);

// Converts a decoded answer into a plan; a value of the wrong type is an error.
Result<plan> planFromJson(const Json& j);

// The route's mode with the empty mode read as "iran" (other texts are kept as they are).
std::string routeMode(const planRoute& r);
// The entry probe key of a route: the route id for direct and iran-only routes, the entry's
// name for iran routes.
std::string probeKey(const planRoute& r);

// True when the route is well formed for its mode (see plan.cpp for the rules of each mode).
bool allowedRoute(const plan& p, const planRoute& r);
// A copy of p with only the routes of exactly this mode that pass allowedRoute, in plan order.
plan planForMode(const plan& p, std::string_view mode);

}  // namespace kelvor::routes
