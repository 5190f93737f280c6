/*
 * Stores localState as JSON encrypted through a DataProtection in "state.dat" and reads it back.
 * On save the record is migrated, encoded, protected and written atomically. On load, any read,
 * decrypt or decode problem falls back to the default record, and the result is always migrated.
 * Decoding goes key by key through a table of field readers. It matches keys exactly first, then
 * ignoring ASCII case. A wrong-typed value leaves only its own field unchanged.
 */
#include "client/core/state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "client/core/locations.h"
#include "client/routes/routeid.h"
#include "internal/base/json.h"
#include "platform/fileio.h"
#include "platform/folders.h"
#include "platform/protect.h"

namespace kelvor::core {

namespace {

Json encodePreference(const appPreference& p) {
  Json j;
  j["enabled"] = p.Enabled;
  j["downloads"] = p.Downloads;
  return j;
}

// Keys are matched as the service's own encoder matches them: the exact key first, else
// ignoring letter case. A value of the wrong type leaves its field alone and decoding goes on.
std::string lowerKey(std::string_view k) {
  // Only 'A' to 'Z' are folded, and every other byte passes through, so "Username" becomes
  // "username".
  std::string s(k);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool readString(const Json& v, std::string& out) {
  // Null counts as success and leaves out unchanged, so an explicit null keeps the starting value.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool readBool(const Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

template <typename Int>
bool readInt(const Json& v, Int& out) {
  if (v.is_null()) return true;
  // Range is checked against Int before casting. For Int = int, 3000000000 is rejected and the
  // field keeps its value. Floating-point numbers and strings such as "big" are also rejected.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return false;
    out = static_cast<Int>(i);
    return true;
  }
  return false;
}

bool readPreference(const Json& v, appPreference& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  bool ok = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string k = lowerKey(it.key());
    // The read runs before the && ok, so later keys are still read after an earlier failure.
    if (k == "enabled") ok = readBool(it.value(), out.Enabled) && ok;
    if (k == "downloads") ok = readBool(it.value(), out.Downloads) && ok;
  }
  return ok;
}

using FieldReader = std::function<bool(const Json&, localState&)>;

// Built once. The keys are the stored names in lower case, so the case-insensitive pass in
// decodeStateInto can compare a lowered key against them.
const std::vector<std::pair<std::string, FieldReader>>& fieldReaders() {
  static const std::vector<std::pair<std::string, FieldReader>> readers = {
      {"token", [](const Json& v, localState& s) { return readString(v, s.Token); }},
      {"username", [](const Json& v, localState& s) { return readString(v, s.Username); }},
      {"private_key", [](const Json& v, localState& s) { return readString(v, s.PrivateKey); }},
      {"public_key", [](const Json& v, localState& s) { return readString(v, s.PublicKey); }},
      {"server_addr", [](const Json& v, localState& s) { return readString(v, s.ServerAddr); }},
      {"tunnel_api", [](const Json& v, localState& s) { return readString(v, s.TunnelAPI); }},
      {"mtu", [](const Json& v, localState& s) { return readInt(v, s.MTU); }},
      {"mtu_at", [](const Json& v, localState& s) { return readInt(v, s.MTUAt); }},
      {"games_only", [](const Json& v, localState& s) { return readBool(v, s.GamesOnly); }},
      {"selected_route",
       [](const Json& v, localState& s) { return readString(v, s.SelectedRoute); }},
      {"route_mode", [](const Json& v, localState& s) { return readString(v, s.RouteMode); }},
      {"selected_direct_route",
       [](const Json& v, localState& s) { return readString(v, s.SelectedDirectRoute); }},
      {"selected_iran_only_route",
       [](const Json& v, localState& s) { return readString(v, s.SelectedIranOnlyRoute); }},
      {"extra_game_paths",
       [](const Json& v, localState& s) {
         // Null empties the list. An array replaces it as a whole, so the stored list never merges
         // with the old one.
         if (v.is_null()) {
           s.ExtraGamePaths.clear();
           return true;
         }
         if (!v.is_array()) return false;
         std::vector<std::string> paths;
         bool ok = true;
         // A null or wrong-typed entry still takes its place as an empty string, and the reader
         // then reports failure.
         for (const auto& e : v) {
           std::string p;
           ok = readString(e, p) && ok;
           paths.push_back(p);
         }
         s.ExtraGamePaths = std::move(paths);
         return ok;
       }},
      {"routing_version",
       [](const Json& v, localState& s) { return readInt(v, s.RoutingVersion); }},
      {"app_preferences",
       [](const Json& v, localState& s) {
         // Null empties the map. An object merges per app id and leaves other ids as they are.
         if (v.is_null()) {
           s.AppPreferences.clear();
           return true;
         }
         if (!v.is_object()) return false;
         bool ok = true;
         for (auto it = v.begin(); it != v.end(); ++it) {
           // Starts from the existing entry. With {true,true} stored and {"downloads":false} read,
           // the result is {true,false}.
           appPreference p = s.AppPreferences[it.key()];
           ok = readPreference(it.value(), p) && ok;
           s.AppPreferences[it.key()] = p;
         }
         return ok;
       }},
  };
  return readers;
}

}  // namespace

// The "mtu" through "selected_route" keys are always written. The rest are written only when they
// are non-empty.
std::string encodeState(const localState& st) {
  Json j;
  j["token"] = st.Token;
  j["username"] = st.Username;
  j["private_key"] = st.PrivateKey;
  j["public_key"] = st.PublicKey;
  j["server_addr"] = st.ServerAddr;
  j["tunnel_api"] = st.TunnelAPI;
  j["mtu"] = st.MTU;
  j["mtu_at"] = st.MTUAt;
  j["games_only"] = st.GamesOnly;
  j["selected_route"] = st.SelectedRoute;
  setIfNotEmpty(j, "route_mode", st.RouteMode);
  setIfNotEmpty(j, "selected_direct_route", st.SelectedDirectRoute);
  setIfNotEmpty(j, "selected_iran_only_route", st.SelectedIranOnlyRoute);
  if (!st.ExtraGamePaths.empty()) j["extra_game_paths"] = st.ExtraGamePaths;
  setIfNotEmpty(j, "routing_version", st.RoutingVersion);
  if (!st.AppPreferences.empty()) {
    Json prefs = Json::object();
    for (const auto& [id, p] : st.AppPreferences) prefs[id] = encodePreference(p);
    j["app_preferences"] = std::move(prefs);
  }
  return marshal(j);
}

Error decodeStateInto(std::string_view text, localState& st) {
  auto doc = decodeDocument(text);
  if (!doc.ok()) return doc.error();
  // A JSON null document leaves st unchanged and is not an error.
  if (doc->is_null()) return Error();
  if (!doc->is_object()) return Error::make("state: not a JSON object");
  const auto& readers = fieldReaders();
  Error first;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const FieldReader* reader = nullptr;
    for (const auto& [key, r] : readers) {
      if (key == it.key()) reader = &r;
    }
    // The case-insensitive pass runs only when no exact key matched. "Username" finds the
    // "username" reader this way.
    if (!reader) {
      std::string lk = lowerKey(it.key());
      for (const auto& [key, r] : readers) {
        if (key == lk) reader = &r;
      }
    }
    if (!reader) continue;  // unknown keys are ignored (and dropped at the next save)
    // Only the first type error is kept. Decoding goes on, so later fields are still read.
    if (!(*reader)(it.value(), st) && !first) {
      first = Error::format("state: wrong type for %s", it.key().c_str());
    }
  }
  return first;
}

void localState::migrateAppRouting() {
  if (!routes::isConnectionMode(RouteMode)) RouteMode = std::string(routes::kModeIran);
  SelectedRoute = routes::migrateIranRoute(SelectedRoute);
  if (!routes::routeIDMatchesMode(SelectedDirectRoute, routes::kModeDirect)) {
    SelectedDirectRoute.clear();
  }
  if (!routes::routeIDMatchesMode(SelectedIranOnlyRoute, routes::kModeIranOnly)) {
    SelectedIranOnlyRoute.clear();
  }
  // These two values are fixed on every migration, whatever was stored.
  GamesOnly = true;
  RoutingVersion = 2;
}

std::string localState::connectionMode() const {
  return routes::normalizeMode(RouteMode);
}

// Uses the normalised mode, so an unrecognised RouteMode reads and writes SelectedRoute.
std::string localState::selectedRoute() const {
  std::string mode = connectionMode();
  if (mode == routes::kModeDirect) return SelectedDirectRoute;
  if (mode == routes::kModeIranOnly) return SelectedIranOnlyRoute;
  return SelectedRoute;
}

void localState::setSelectedRoute(const std::string& id) {
  std::string mode = connectionMode();
  if (mode == routes::kModeDirect) {
    SelectedDirectRoute = id;
  } else if (mode == routes::kModeIranOnly) {
    SelectedIranOnlyRoute = id;
  } else {
    SelectedRoute = id;
  }
}

std::string statePath() {
  return platform::joinPath(stateDir(), "state.dat");
}

Error writeStateFile(const std::string& path, const std::string& data) {
  std::string dir = platform::dirName(path);
  // The folder is created owner-only (0700) and the file is written 0600 through a ".state-*.tmp"
  // temporary file in the same folder.
  if (!platform::makeDirs(dir, 0700)) return Error::format("create folder %s", dir.c_str());
  return platform::replaceFileDurably(path, data, ".state-", ".tmp", 0600);
}

Error localState::save(platform::DataProtection& dp) {
  // Migration changes *this before encoding, so the caller's record is normalised too.
  migrateAppRouting();
  std::string text = encodeState(*this);
  auto blob = dp.protect(Bytes(text.begin(), text.end()));
  // A protect failure returns before any file is touched.
  if (!blob.ok()) return blob.error();
  return writeStateFile(statePath(), std::string(blob->begin(), blob->end()));
}

Error localState::save() {
  return save(platform::userDataProtection());
}

namespace {

// The stored record, or the starting record when the file cannot be read, opened or decoded.
localState readStateFile(platform::DataProtection& dp) {
  localState st;
  auto blob = platform::readWholeFile(statePath());
  // An empty file counts the same as a missing one.
  if (!blob.ok() || blob->empty()) return st;
  auto plain = dp.unprotect(Bytes(blob->begin(), blob->end()));
  // Fails for a file protected with another user's key or a truncated blob. Both give the default
  // record.
  if (!plain.ok()) return st;
  (void)decodeStateInto(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()), st);
  return st;
}

}  // namespace

localState loadState(platform::DataProtection& dp) {
  // Migrated on every way out, so the mode is always one of the three.
  localState st = readStateFile(dp);
  // Migrated on both paths, so a default record also gets a valid mode.
  st.migrateAppRouting();
  return st;
}

localState loadState() {
  return loadState(platform::userDataProtection());
}

}  // namespace kelvor::core
