/*
 * Converts the service's plan JSON to and from plan, planEntry and planRoute, and narrows a plan
 * to the routes the client accepts for a mode. planForMode keeps the entries and generation time,
 * then passes each route through allowedRoute. allowedRoute rejects relayed routes and applies the
 * mode's rules: id shape, countries, whether an Iranian IP is used, and for direct and iran-only
 * routes the endpoint and exit key. An iran-only exit must also match an Iranian entry of the same
 * plan by name and address.
 */
#include "client/routes/plan.h"

#include "client/routes/addr.h"
#include "client/routes/routeid.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"

namespace kelvor::routes {

void to_json(Json& j, const planEntry& e) {
  j = Json::object();
  j["name"] = e.Name;
  j["ip"] = e.IP;
  j["country"] = e.Country;
}

void from_json(const Json& j, planEntry& e) {
  getIfPresent(j, "name", e.Name);
  getIfPresent(j, "ip", e.IP);
  getIfPresent(j, "country", e.Country);
}

// mode, via and reason are left out when empty. An absent path loss or jitter is written as JSON
// null, which from_json reads back as no value.
void to_json(Json& j, const planRoute& r) {
  j = Json::object();
  setIfNotEmpty(j, "mode", r.Mode);
  j["id"] = r.ID;
  j["entry"] = r.Entry;
  setIfNotEmpty(j, "via", r.Via);
  j["entry_to_via_ms"] = r.EntryToVia;
  j["via_to_exit_ms"] = r.ViaToExit;
  j["exit"] = r.Exit;
  j["exit_country"] = r.ExitCountry;
  j["iran_ip"] = r.IranIP;
  j["endpoint"] = r.Endpoint;
  j["exit_pubkey"] = r.ExitPubkey;
  j["entry_to_exit_ms"] = r.EntryToExit;
  j["path_loss"] = r.PathLoss ? Json(*r.PathLoss) : Json(nullptr);
  j["path_jitter_ms"] = r.PathJitter ? Json(*r.PathJitter) : Json(nullptr);
  j["up"] = r.Up;
  setIfNotEmpty(j, "reason", r.Reason);
}

void from_json(const Json& j, planRoute& r) {
  getIfPresent(j, "mode", r.Mode);
  getIfPresent(j, "id", r.ID);
  getIfPresent(j, "entry", r.Entry);
  getIfPresent(j, "via", r.Via);
  getIfPresent(j, "entry_to_via_ms", r.EntryToVia);
  getIfPresent(j, "via_to_exit_ms", r.ViaToExit);
  getIfPresent(j, "exit", r.Exit);
  getIfPresent(j, "exit_country", r.ExitCountry);
  getIfPresent(j, "iran_ip", r.IranIP);
  getIfPresent(j, "endpoint", r.Endpoint);
  getIfPresent(j, "exit_pubkey", r.ExitPubkey);
  getIfPresent(j, "entry_to_exit_ms", r.EntryToExit);
  // An absent or null key leaves the optional unset. Any other non-number makes get throw, and
  // planFromJson turns that into an error.
  auto num = [&](const char* key, std::optional<double>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    out = it->get<double>();
  };
  num("path_loss", r.PathLoss);
  num("path_jitter_ms", r.PathJitter);
  getIfPresent(j, "up", r.Up);
  getIfPresent(j, "reason", r.Reason);
}

void to_json(Json& j, const plan& p) {
  j = Json::object();
  j["entries"] = p.Entries;
  j["routes"] = p.Routes;
  j["generated"] = p.Generated;
}

void from_json(const Json& j, plan& p) {
  getIfPresent(j, "entries", p.Entries);
  getIfPresent(j, "routes", p.Routes);
  getIfPresent(j, "generated", p.Generated);
}

// Every decoding failure becomes an Error prefixed "decode plan:" instead of an exception, and
// absent keys keep field defaults.
Result<plan> planFromJson(const Json& j) {
  try {
    if (!j.is_object()) return Error::make("decode plan: not a JSON object");
    return j.get<plan>();
  } catch (const Json::exception& e) {
    return Error::format("decode plan: %s", e.what());
  }
}

// An empty mode counts as iran, so routes without a mode field are treated as iran routes.
std::string routeMode(const planRoute& r) {
  return r.Mode.empty() ? std::string(kModeIran) : r.Mode;
}

// Iran routes are keyed by entry name, so "ir-teh>de-fra" gives "ir-teh" and routes through one
// entry share a key. Routes of other modes are keyed by their own id.
std::string probeKey(const planRoute& r) {
  return routeMode(r) == kModeIran ? r.Entry : r.ID;
}

namespace {

// Accepts a two-letter code other than "IR"; an empty or longer code fails.
bool foreignCountry(const std::string& c) {
  return c.size() == 2 && c != "IR";
}

// The key must be valid base64 that decodes to exactly 32 bytes.
bool validExitKey(const std::string& key) {
  auto raw = base64Decode(key);
  return raw.ok() && raw->size() == 32;
}

// Returns the entry with this name only if it is listed with country "IR"; otherwise null.
const planEntry* iranianEntry(const plan& p, const std::string& name) {
  for (const auto& e : p.Entries) {
    if (e.Name == name && e.Country == "IR") return &e;
  }
  return nullptr;
}

// For entry "ir-teh" and exit "de-fra", the id must be exactly "ir-teh>de-fra" and have the iran
// form. IranIP must be unset, the exit country foreign, the entry and exit distinct, and the entry
// an Iranian entry of the plan.
bool allowedIran(const plan& p, const planRoute& r) {
  // The endpoint and key of an iran route belong to the entry's side and are not the
  // client's business here.
  return r.ID == r.Entry + ">" + r.Exit && routeIDMatchesMode(r.ID, kModeIran) && !r.IranIP &&
         foreignCountry(r.ExitCountry) && r.Entry != r.Exit && iranianEntry(p, r.Entry);
}

bool allowedDirect(const planRoute& r) {
  // For exit "de-fra", the id must be "direct>de-fra". A direct route has no entry and no Iranian
  // IP, and its endpoint must be a public IPv4 address with a non-zero port.
  if (r.ID != "direct>" + r.Exit || !routeIDMatchesMode(r.ID, kModeDirect)) return false;
  if (!r.Entry.empty() || r.IranIP || !foreignCountry(r.ExitCountry)) return false;
  auto ep = parseEndpoint(r.Endpoint);
  if (!ep || ep->port == 0 || !isPublicIPv4(ep->addr)) return false;
  return validExitKey(r.ExitPubkey);
}

bool allowedIranOnly(const plan& p, const planRoute& r) {
  if (r.ID != "iran-only>" + r.Exit || !routeIDMatchesMode(r.ID, kModeIranOnly)) return false;
  // Reversed from direct: IranIP must be set and the exit country must be "IR". The endpoint must
  // use port 35100 exactly.
  if (!r.Entry.empty() || !r.IranIP || r.ExitCountry != "IR") return false;
  auto ep = parseEndpoint(r.Endpoint);
  if (!ep || ep->port != 35100 || !isPublicIPv4(ep->addr)) return false;
  if (!validExitKey(r.ExitPubkey)) return false;
  // The exit must be the Iranian server the plan lists under the same name and address, so
  // that an iran-only route cannot send the tunnel somewhere outside Iran.
  for (const auto& e : p.Entries) {
    // Entries whose IP does not parse are skipped. An entry that matches by name but not by
    // address does not count.
    if (e.Name != r.Exit || e.Country != "IR") continue;
    auto ip = parseIP(e.IP);
    if (ip && *ip == ep->addr) return true;
  }
  return false;
}

}  // namespace

// Any mode other than the three known ones is refused.
bool allowedRoute(const plan& p, const planRoute& r) {
  // Relayed routes are not supported by this client in any mode.
  if (!r.Via.empty()) return false;
  std::string mode = routeMode(r);
  if (mode == kModeIran) return allowedIran(p, r);
  if (mode == kModeDirect) return allowedDirect(r);
  if (mode == kModeIranOnly) return allowedIranOnly(p, r);
  return false;
}

// Routes are compared through routeMode, so routes without a mode are kept for "iran". Entries are
// copied in full, not filtered.
plan planForMode(const plan& p, std::string_view mode) {
  plan out;
  out.Entries = p.Entries;
  out.Generated = p.Generated;
  for (const auto& r : p.Routes) {
    if (routeMode(r) == mode && allowedRoute(p, r)) out.Routes.push_back(r);
  }
  return out;
}

}  // namespace kelvor::routes
