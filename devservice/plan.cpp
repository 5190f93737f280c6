/*
 * Serves the development service's routing world. A world document, read from the file named by
 * KELVOR_DEVSERVICE_PLAN on every request or else built in code, is cut down to the plan answer
 * and to a per-device tunnel configuration. Device registration numbers each distinct public key
 * in arrival order, and that number picks the device's tunnel address. Device numbers and route
 * reports live in one shared structure behind one mutex. When an exit set is given, plan and
 * device answers pass through it and each registered key is handed to it.
 */
#include "devservice/plan.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "devservice/exit_server.h"
#include "devservice/service.h"
#include "internal/base/clock.h"
#include "internal/base/encoding.h"

namespace kelvor::dev {

namespace {

// A stand-in exit key: 32 bytes derived from the server's name, so the plan and the device
// configuration agree without any key material being kept.
std::string exitKey(const std::string& name) {
  // Hashes a fixed prefix plus the name and Base64-encodes the 32-byte digest (44 characters), so
  // one name always yields one key; the device template below reuses exitKey("ir-teh").
  return base64Encode(sha256("kelvor-dev-exit:" + name));
}

// One entry server of the plan: the name that routes refer to in their entry field, its address
// and its country code.
Json entry(const char* name, const char* ip, const char* country) {
  return Json{{"name", name}, {"ip", ip}, {"country", country}};
}

// An Iran-mode route through an entry. Its id is "<entry>><exit>", e.g. "ir-teh>de-fra"; endpoint
// and key stay empty, middle becomes entry_to_exit_ms and up is copied as given.
Json iranRoute(const std::string& entryName, const std::string& exit, const char* country,
               double middle, bool up) {
  return Json{{"id", entryName + ">" + exit},
              {"entry", entryName},
              {"entry_to_via_ms", 0},
              {"via_to_exit_ms", 0},
              {"exit", exit},
              {"exit_country", country},
              {"iran_ip", false},
              {"endpoint", ""},
              {"exit_pubkey", ""},
              {"entry_to_exit_ms", middle},
              {"path_loss", 0.01},
              {"path_jitter_ms", 2},
              {"up", up}};
}

// A route without an entry. Its id is "<mode>><exit>", e.g. "direct>de-fra"; the client is given
// endpoint and key directly, the middle time is -1 and loss and jitter are null.
Json exitRoute(const char* mode, const std::string& exit, const char* country,
               const std::string& endpoint, const std::string& key, bool iranIP) {
  return Json{{"mode", mode},
              {"id", std::string(mode) + ">" + exit},
              {"entry", ""},
              {"entry_to_via_ms", 0},
              {"via_to_exit_ms", 0},
              {"exit", exit},
              {"exit_country", country},
              {"iran_ip", iranIP},
              {"endpoint", endpoint},
              {"exit_pubkey", key},
              {"entry_to_exit_ms", -1},
              {"path_loss", nullptr},
              {"path_jitter_ms", nullptr},
              {"up", true}};
}

// The world in force: the configured file, or the built-in one. A file that cannot be read or
// parsed is reported to the client as a service error rather than replaced silently.
Result<Json> currentWorld() {
  // Read on each call, so a changed variable or a rewritten file takes effect on the next request.
  const char* path = std::getenv("KELVOR_DEVSERVICE_PLAN");
  if (!path || !*path) return builtinPlanWorld();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::format("cannot read plan world %s", path);
  std::ostringstream s;
  s << in.rdbuf();
  auto doc = decodeDocument(s.str());
  // A parse failure and a non-object top level are both errors, which the handlers answer with
  // 500.
  if (!doc.ok()) return Error::wrap("plan world: ", doc.error());
  if (!doc->is_object()) return Error::make("plan world: not a JSON object");
  return *doc;
}

}  // namespace

Json builtinPlanWorld() {
  Json routes = Json::array();
  // Iran mode: entries on loopback, so the client's entry pings are answered.
  routes.push_back(iranRoute("ir-teh", "de-fra", "DE", 48, true));
  routes.push_back(iranRoute("ir-teh", "nl-ams", "NL", 61, true));
  routes.push_back(iranRoute("ir-tbz", "de-fra", "DE", 55, true));
  // A route that is down also carries a reason text.
  Json down = iranRoute("ir-tbz", "se-sto", "SE", 70, false);
  down["reason"] = "Maintenance until 18:00.";
  routes.push_back(down);
  Json unknownMiddle = iranRoute("ir-tbz", "fr-par", "FR", -1, true);
  unknownMiddle["path_loss"] = nullptr;
  routes.push_back(unknownMiddle);
  // Routes the client refuses: a relay, a malformed id, an exit in Iran, an entry that is not
  // in the plan.
  Json relayed = iranRoute("ir-teh", "de-ber", "DE", 66, true);
  relayed["via"] = "tr-ist";
  relayed["entry_to_via_ms"] = 30;
  relayed["via_to_exit_ms"] = 36;
  routes.push_back(relayed);
  Json capital = iranRoute("ir-teh", "DE-muc", "DE", 50, true);
  routes.push_back(capital);
  routes.push_back(iranRoute("ir-teh", "ir-shz", "IR", 20, true));
  routes.push_back(iranRoute("ir-xyz", "de-fra", "DE", 40, true));
  // Direct and iran-only: their rules need public endpoints, which tests supply through a
  // configured world inside their own namespaces. Here the endpoints are loopback (refused
  // by the client, never pinged), or the keys and ids are malformed.
  routes.push_back(
      exitRoute("direct", "de-fra", "DE", "127.0.0.21:51820", exitKey("de-fra"), false));
  // This key decodes to 31 bytes, one short of the 32 that device keys must have.
  routes.push_back(exitRoute("direct", "nl-ams", "NL", "127.0.0.22:51820",
                             base64Encode(std::string(31, 'k')), false));
  // An exit named like its mode gives the id "direct>direct", and its key comes from another name.
  routes.push_back(exitRoute("direct", "direct", "DE", "127.0.0.23:51820", exitKey("x"), false));
  routes.push_back(
      exitRoute("iran-only", "ir-mhd", "IR", "127.0.0.13:35100", exitKey("ir-mhd"), true));
  routes.push_back(
      exitRoute("iran-only", "ir-isf", "IR", "127.0.0.14:51820", exitKey("ir-isf"), true));
  Json world;
  // ir-xyz is not listed here, so its route names an entry outside the plan.
  world["entries"] =
      Json::array({entry("ir-teh", "127.0.0.11", "IR"), entry("ir-tbz", "127.0.0.12", "IR"),
                   entry("ir-mhd", "127.0.0.13", "IR"), entry("ir-isf", "127.0.0.14", "IR"),
                   entry("tr-ist", "127.0.0.15", "TR")});
  world["routes"] = routes;
  // deviceAnswer supplies its own defaults for any key missing here, including allowed_ips, which
  // this template leaves out.
  world["device"] = Json{{"address_prefix", "10.66.66."},
                         {"dns", Json::array({"10.66.66.1"})},
                         {"mtu", 1420},
                         {"server_public_key", exitKey("ir-teh")},
                         {"endpoint", "127.0.0.11:51820"},
                         {"keepalive", 25},
                         {"server_address", "10.66.66.1"},
                         {"tunnel_api", ""}};
  return world;
}

// Copies only entries and routes, so other parts of the world, such as device, never reach the
// client; a world without them answers empty arrays.
Json planAnswer(const Json& world, int64_t generated) {
  Json plan;
  plan["entries"] = world.value("entries", Json::array());
  plan["routes"] = world.value("routes", Json::array());
  plan["generated"] = generated;
  return plan;
}

Json deviceAnswer(const Json& world, int index) {
  Json d = world.value("device", Json::object());
  std::string prefix = d.value("address_prefix", "10.66.66.");
  // .1 is the server; devices count up from .2.
  Json out;
  out["address"] = Json::array({prefix + std::to_string(2 + index % 250) + "/32"});
  out["dns"] = d.value("dns", Json::array());
  out["mtu"] = d.value("mtu", 1420);
  out["server_public_key"] = d.value("server_public_key", "");
  out["endpoint"] = d.value("endpoint", "");
  // Without allowed_ips in the world, all IPv4 traffic is routed into the tunnel.
  out["allowed_ips"] = d.value("allowed_ips", Json::array({"0.0.0.0/0"}));
  out["keepalive"] = d.value("keepalive", 25);
  out["server_address"] = d.value("server_address", "");
  out["tunnel_api"] = d.value("tunnel_api", "");
  return out;
}

void registerPlanHandlers(Service& svc, exitSet* exits) {
  struct devices {
    std::mutex mu;
    std::map<std::string, int> index;  // guarded by mu; public key -> device number
    Json reports = Json::array();      // guarded by mu; every accepted "/api/report"
  };
  // Held by the handlers' captures, so it lives as long as they do.
  auto known = std::make_shared<devices>();

  svc.handle("GET", "/api/plan", [exits](const request& r) {
    if (r.user.empty()) return failure(401, "Please log in again.");
    auto world = currentWorld();
    if (!world.ok()) return failure(500, world.error().message());
    // Stamped with the current Unix second on each request.
    Json plan = planAnswer(*world, unixSeconds(systemClock().now()));
    if (exits) exits->fillPlan(plan);
    return answer{200, plan};
  });

  svc.handle("POST", "/api/device", [known, exits](const request& r) {
    if (r.user.empty()) return failure(401, "Please log in again.");
    if (!r.body.ok() || !r.body->is_object()) return failure(400, "Malformed request.");
    auto key = r.body->find("public_key");
    if (key == r.body->end() || !key->is_string()) return failure(400, "Invalid public key.");
    // The key must be Base64 of exactly 32 bytes; the decoded bytes are reused for the exit peer.
    auto raw = base64Decode(key->get<std::string>());
    if (!raw.ok() || raw->size() != 32) return failure(400, "Invalid public key.");
    // Read before a number is handed out, so a broken world file fails the registration without
    // using up a device number.
    auto world = currentWorld();
    if (!world.ok()) return failure(500, world.error().message());
    int index;
    {
      std::lock_guard<std::mutex> lock(known->mu);
      // emplace keeps an existing entry, so a repeated key gets its first number back; a new key
      // gets the count before insertion, e.g. the third distinct key gets 2 and address .4.
      auto [it, added] =
          known->index.emplace(key->get<std::string>(), static_cast<int>(known->index.size()));
      index = it->second;
    }
    Json device = deviceAnswer(*world, index);
    if (exits) {
      exits->fillDevice(device);
      wg::Key k;
      std::copy(raw->begin(), raw->end(), k.begin());
      // A refused peer answers 500, but the key keeps the number it was just given.
      if (Error e = exits->addDevice(k, device["address"][0].get<std::string>())) {
        return failure(500, e.message());
      }
    }
    return answer{200, device};
  });

  // The client's measurement of its connected route. Kept for tests; the answer is ignored.
  svc.handle("POST", "/api/report", [known](const request& r) {
    if (r.user.empty()) return failure(401, "Please log in again.");
    // route must be a string, entry_ms any number and tunnel_ms an integer; anything else,
    // including a missing body, is a 400.
    const Json* b = r.body.ok() && r.body->is_object() ? &*r.body : nullptr;
    if (!b || !b->contains("route") || !(*b)["route"].is_string() || !b->contains("entry_ms") ||
        !(*b)["entry_ms"].is_number() || !b->contains("tunnel_ms") ||
        !(*b)["tunnel_ms"].is_number_integer()) {
      return failure(400, "Malformed request.");
    }
    // The service adds the sender, its endpoint and the receive time to the reported values.
    Json entry = {{"user", r.user},
                  {"endpoint", r.endpoint},
                  {"at", unixSeconds(systemClock().now())},
                  {"route", (*b)["route"]},
                  {"entry_ms", (*b)["entry_ms"]},
                  {"tunnel_ms", (*b)["tunnel_ms"]}};
    // The same mutex that guards device numbering.
    std::lock_guard<std::mutex> lock(known->mu);
    known->reports.push_back(std::move(entry));
    return answer{200, Json{{"ok", true}}};
  });

  svc.handleAdmin("GET", "/admin/reports", [known](const Json&) {
    std::lock_guard<std::mutex> lock(known->mu);
    return answer{200, Json{{"reports", known->reports}}};
  });
  svc.handleAdmin("POST", "/admin/reports/clear", [known](const Json&) {
    std::lock_guard<std::mutex> lock(known->mu);
    known->reports = Json::array();
    return answer{200, Json{{"ok", true}}};
  });
  svc.handleAdmin("GET", "/admin/exits", [exits](const Json&) {
    // Without an exit set this lists nothing rather than failing.
    return answer{200, Json{{"exits", exits ? exits->describe() : Json::array()}}};
  });
  // {"name", impairment keys...}: replaces that exit's impairments as a whole.
  svc.handleAdmin("POST", "/admin/exit", [exits](const Json& j) {
    // A missing name looks up the empty string; that, an unknown name and a service without exits
    // all answer 404.
    exitServer* x = exits ? exits->find(j.value("name", std::string())) : nullptr;
    if (!x) return failure(404, "no such exit");
    auto im = impairmentsFromJson(j);
    // Parsing fails before the exit is touched, so a bad request leaves its impairments as they
    // were.
    if (!im.ok()) return failure(400, im.error().message());
    x->setImpairments(*im);
    return answer{200, x->describe()};
  });
}

}  // namespace kelvor::dev
