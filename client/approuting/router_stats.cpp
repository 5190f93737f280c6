/*
 * Converts the app router's statistics record to and from JSON text and reads and writes it as a
 * file. appJson builds one app's object, appsJson turns the app list into an array, and both
 * encoders marshal the result. decodeAppRouterStats copies back each key that is present and
 * leaves the field defaults for absent ones. Saving stamps Updated from the given clock before
 * encoding, so it needs a mutable record.
 */
#include "client/approuting/router_stats.h"

#include "client/approuting/router_config.h"
#include "client/core/files.h"
#include "internal/base/json.h"
#include "platform/fileio.h"

namespace kelvor::approuting {

namespace {

Json appJson(const routedApp& a) {
  Json j{{"id", a.ID},   {"name", a.Name}, {"exe", a.Exe},        {"state", a.State},
         {"tcp", a.TCP}, {"udp", a.UDP},   {"rx_rate", a.RxRate}, {"tx_rate", a.TxRate}};
  // Category and IconKey are left out when empty; decoding leaves an absent key empty, so a round
  // trip keeps them the same.
  setIfNotEmpty(j, "category", a.Category);
  j["enabled"] = a.Enabled;
  setIfNotEmpty(j, "icon_key", a.IconKey);
  j["running"] = a.Running;
  j["pending"] = a.Pending;
  j["direct"] = a.Direct;
  return j;
}

Json appsJson(const std::vector<routedApp>& apps) {
  // An empty list becomes JSON null rather than [], so a record with no apps is written with
  // "apps": null.
  if (apps.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& a : apps) list.push_back(appJson(a));
  return list;
}

}  // namespace

std::string encodeRoutedApps(const std::vector<routedApp>& apps) {
  return marshal(appsJson(apps));
}

std::string encodeAppRouterStats(const appRouterStats& s) {
  Json j = Json::object();
  setIfNotEmpty(j, "session_id", s.SessionID);
  setIfNotEmpty(j, "applied_revision", s.AppliedRevision);
  j["ready"] = s.Ready;
  j["error"] = s.Error;
  j["updated"] = s.Updated;
  j["games"] = s.Games;
  j["tcp"] = s.TCP;
  j["udp"] = s.UDP;
  j["direct"] = s.Direct;
  j["libraries"] = s.Libraries;
  j["apps"] = appsJson(s.Apps);
  return marshal(j);
}

Result<appRouterStats> decodeAppRouterStats(std::string_view text) {
  auto j = decodeDocument(text);
  if (!j.ok()) return j.error();
  // A top-level array, string or number is refused here, before any field is read.
  if (!j->is_object()) return Error::make("app router stats: not an object");
  appRouterStats s;
  // A std::exception raised while reading the fields becomes one error with the "app router
  // stats:" prefix, and the partly filled record is dropped.
  try {
    getIfPresent(*j, "session_id", s.SessionID);
    getIfPresent(*j, "applied_revision", s.AppliedRevision);
    getIfPresent(*j, "ready", s.Ready);
    getIfPresent(*j, "error", s.Error);
    getIfPresent(*j, "updated", s.Updated);
    getIfPresent(*j, "games", s.Games);
    getIfPresent(*j, "tcp", s.TCP);
    getIfPresent(*j, "udp", s.UDP);
    getIfPresent(*j, "direct", s.Direct);
    getIfPresent(*j, "libraries", s.Libraries);
    // An absent, null or non-array "apps" leaves Apps empty, which matches the null that appsJson
    // writes for an empty list.
    if (auto it = j->find("apps"); it != j->end() && it->is_array()) {
      for (const auto& a : *it) {
        routedApp r;
        getIfPresent(a, "id", r.ID);
        getIfPresent(a, "name", r.Name);
        getIfPresent(a, "exe", r.Exe);
        getIfPresent(a, "state", r.State);
        getIfPresent(a, "tcp", r.TCP);
        getIfPresent(a, "udp", r.UDP);
        getIfPresent(a, "rx_rate", r.RxRate);
        getIfPresent(a, "tx_rate", r.TxRate);
        getIfPresent(a, "category", r.Category);
        getIfPresent(a, "enabled", r.Enabled);
        getIfPresent(a, "icon_key", r.IconKey);
        getIfPresent(a, "running", r.Running);
        getIfPresent(a, "pending", r.Pending);
        getIfPresent(a, "direct", r.Direct);
        s.Apps.push_back(std::move(r));
      }
    }
  } catch (const std::exception& e) {
    return Error::format("app router stats: %s", e.what());
  }
  return s;
}

Result<appRouterStats> loadAppRouterStats(const std::string& path) {
  // The read error itself is dropped; only the decode result reaches the caller.
  auto text = platform::readWholeFile(path);
  // A missing or unreadable file reads like an empty one.
  return decodeAppRouterStats(text.ok() ? *text : std::string());
}

Result<appRouterStats> loadAppRouterStats() {
  return loadAppRouterStats(appRouterStatsPath());
}

void saveAppRouterStats(appRouterStats& s, const std::string& path, const Clock& clock) {
  // Updated is set before encoding, so the file carries the save time and the caller's record
  // holds the same value afterwards.
  s.Updated = unixSeconds(clock.now());
  (void)core::writeFileAtomic(path, encodeAppRouterStats(s));
}

}  // namespace kelvor::approuting
