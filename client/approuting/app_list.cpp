/*
 * Builds the rows of the app list and adds an application the user picks by hand. listApps copies
 * the catalogue, reads the saved preferences and the connection flag under App::mu, then, only
 * while connected, reads the app router's stats and start configuration without a lock and merges
 * them row by row. AddApp checks the picked file and returns the app that already covers it;
 * otherwise it saves the path in the state and rediscovers the catalogue to find the new app's id.
 */
#include "client/approuting/app_list.h"

#include <cctype>
#include <map>

#include "client/approuting/catalog.h"
#include "client/approuting/catalog_ops.h"
#include "client/approuting/definition.h"
#include "client/approuting/router_config.h"
#include "client/approuting/router_stats.h"
#include "client/core/locations.h"
#include "internal/base/log.h"
#include "platform/file_dialog.h"
#include "platform/folders.h"

namespace kelvor::approuting {

namespace {

// True for a path that starts with a slash or backslash, or with a drive letter, a colon and a
// separator: "C:\x.exe" passes, "C:x.exe" does not.
bool absolutePath(std::string_view p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

bool endsWithExe(std::string_view p) {
  return p.size() >= 4 && equalFold(p.substr(p.size() - 4), ".exe");
}

// The first entry whose matches accepts the path, so earlier entries win when several cover it.
const appDefinition* coveringApp(const std::vector<appDefinition>& list, const std::string& path) {
  for (const auto& d : list) {
    if (d.matches(path)) return &d;
  }
  return nullptr;
}

}  // namespace

Json toJson(const catalogApp& a) {
  return Json{{"id", a.ID},
              {"name", a.Name},
              {"category", a.Category},
              {"enabled", a.Enabled},
              {"icon_key", a.IconKey},
              {"downloads_supported", a.DownloadsSupported},
              {"downloads_enabled", a.DownloadsEnabled},
              {"pending", a.Pending},
              {"running", a.Running},
              {"state", a.State}};
}

std::string appRouterEngine() {
  return platform::joinPath(core::programData(), "engine", "sing-box-1.14.4.exe");
}

std::vector<catalogApp> listApps(core::App& app, const std::vector<std::string>& running) {
  std::vector<appDefinition> catalog = catalogSnapshot(app);
  std::map<std::string, core::appPreference> prefs;
  bool connected = false;
  {
    std::lock_guard lock(app.mu);
    prefs = app.st.AppPreferences;
    connected = app.want || app.tunnelUp;
  }
  // Read without any lock: the worker's view of the running router and the configuration the
  // router was started with. A file that cannot be read leaves its record empty.
  appRouterStats stats;
  appRouterConfig config;
  if (connected) {
    if (auto st = loadAppRouterStats(); st.ok()) stats = std::move(*st);
    if (auto c = readAppRouterConfig(); c.ok()) config = std::move(*c);
  }
  // Stats count only when the router says it is ready and wrote them less than 5 seconds ago: with
  // Updated at 100 they are used at 104, not at 105.
  const bool fresh = stats.Ready && unixSeconds(app.clock().now()) - stats.Updated < 5;
  std::vector<catalogApp> rows;
  rows.reserve(catalog.size());
  for (auto& d : catalog) {
    // Saved choices are applied to d itself, so the comparison with the router's configuration
    // below sees the user's current toggles.
    if (auto it = prefs.find(d.ID); it != prefs.end()) {
      d.Enabled = it->second.Enabled;
      d.Downloads = it->second.Downloads;
    }
    catalogApp row;
    row.ID = d.ID;
    row.Name = d.Name;
    row.Category = d.Category;
    row.Enabled = d.Enabled;
    row.IconKey = d.ID;
    row.DownloadsSupported = !d.DownloadDomains.empty();
    row.DownloadsEnabled = d.Downloads;
    row.State = "not_running";
    for (const auto& p : running) {
      if (!d.matches(p)) continue;
      row.Running = true;
      row.State = d.Enabled ? "waiting" : "direct";
      break;
    }
    if (connected) {
      const appDefinition* known = nullptr;
      for (const auto& a : config.Policy.Apps) {
        if (a.ID == d.ID) {
          known = &a;
          break;
        }
      }
      // Pending when the router started with no configuration revision, without this app, or with
      // a different definition; a toggle changed since the router started therefore shows as
      // pending.
      row.Pending = config.Revision == 0 || !known || !sameDefinition(*known, d);
      if (fresh) {
        for (const auto& r : stats.Apps) {
          if (r.ID != d.ID) continue;
          row.State = r.State;
          row.Running = r.Running;
          break;
        }
      }
    }
    // Pending overrides any state taken from the running processes or from the stats.
    if (row.Pending) row.State = "pending";
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<catalogApp> ListApps(core::App& app) {
  return listApps(app, runningProcessPaths());
}

std::vector<catalogApp> RefreshApps(core::App& app) {
  refreshCatalog(app);
  return ListApps(app);
}

Result<std::string> AddApp(core::App& app) {
  auto picked = platform::openFileDialog("Add an application", {{"Application (*.exe)", "*.exe"}});
  if (!picked) return picked.error();
  const std::string path = *picked;
  // An empty path means the dialog was cancelled, and the empty id tells the caller so.
  if (path.empty()) return std::string();
  if (!absolutePath(path) || !endsWithExe(path) || !existingFile(path)) {
    return Error::make("Choose an installed .exe application.");
  }
  if (isProtectedApp(path)) {
    return Error::make("Browsers and Telegram always use your normal internet connection.");
  }
  if (canonicalPath(path) == canonicalPath(appRouterEngine()) ||
      equalFold(pathBase(path), "Kelvor.exe")) {
    return Error::make("Choose a game or application, not Kelvor itself.");
  }
  const std::vector<appDefinition> known = catalogSnapshot(app);
  // An app that already covers the file is returned as it is, and nothing is saved.
  if (const appDefinition* d = coveringApp(known, path)) return d->ID;

  {
    std::lock_guard lock(app.mu);
    std::vector<std::string> before = app.st.ExtraGamePaths;
    app.st.ExtraGamePaths.push_back(path);
    // A failed save restores the previous list, so memory and the saved state agree.
    if (Error e = app.saveStateLocked()) {
      app.st.ExtraGamePaths = std::move(before);
      return e;
    }
  }
  // Rediscovery runs with mu released; if no entry of the new catalogue covers the path, the
  // caller gets an error even though the path stays saved.
  std::vector<appDefinition> fresh = refreshCatalog(app);
  app.emit("apps-changed");
  if (const appDefinition* d = coveringApp(fresh, path)) return d->ID;
  return Error::make("The application could not be added. Refresh the list and try again.");
}

}  // namespace kelvor::approuting
