/*
 * Applies a user's per-app routing choices and prepares app routing for each connect.
 * changeAppPreference copies the catalogue entry and computes the new choice. When connected, and
 * the running router's configuration knows the same app, it writes the next configuration
 * revision, waits for the router to reach it, switches selectors and closes the app's connections,
 * undoing earlier steps if a later one fails. It then saves the state and updates the catalogue.
 * changeMu serialises changes, configMu orders configuration writes against the split-DNS
 * clean-up, and app.mu and catalogMu are held only briefly.
 */
#include "client/approuting/preferences.h"

#include <mutex>

#include "client/approuting/app_list.h"
#include "client/approuting/catalog_ops.h"
#include "client/approuting/splitdns.h"
#include "client/approuting/worker.h"
#include "internal/base/log.h"
#include "platform/process.h"
#include "platform/process_list.h"

namespace kelvor::approuting {

namespace {

// Serialises preference changes among themselves. The catalogue lock is taken only for short
// reads and the final update, so the app list and icons answer during a live change's waits.
std::mutex& changeMu() {
  static std::mutex mu;
  return mu;
}

// Guards "app-router.json" against a write after a disconnect's clean-up: a live change writes
// only while connected, checked under this lock, and the clean-up takes it too.
std::mutex& configMu() {
  static std::mutex mu;
  return mu;
}

// Writes the configuration only while the connection is still wanted and no connect or
// disconnect runs.
Error writeWhileConnected(core::App& app, const liveDeps& d, const appRouterConfig& c) {
  // configMu is held across both the connection check and the write, so cleanupSplitGuarded cannot
  // run in between; app.mu is released before the write.
  std::lock_guard guard(configMu());
  {
    std::lock_guard lk(app.mu);
    if (app.busy || !(app.want || app.tunnelUp)) return Error::make(kErrBusy);
  }
  return d.writeConfig(c);
}

// The returned pointer points into list and stays valid only while list is unchanged, so callers
// copy what they need before releasing the list's lock.
const appDefinition* findApp(const std::vector<appDefinition>& list, const std::string& id) {
  for (const auto& d : list) {
    if (d.ID == id) return &d;
  }
  return nullptr;
}

}  // namespace

// Fills only the empty members, so a caller can replace any subset.
liveDeps withDefaults(liveDeps d) {
  if (!d.readConfig) d.readConfig = [] { return readAppRouterConfig(); };
  if (!d.writeConfig)
    d.writeConfig = [](const appRouterConfig& c) { return writeAppRouterConfig(c); };
  if (!d.readStats) d.readStats = [] { return loadAppRouterStats(); };
  if (!d.waitRevision) d.waitRevision = waitAppRouterRevision;
  if (!d.check) d.check = engineListener(appRouterEngine());
  return d;
}

Error changeAppPreference(core::App& app, const std::string& id,
                          const std::function<void(core::appPreference&)>& change, bool downloads,
                          const liveDeps& deps) {
  const liveDeps d = withDefaults(deps);
  (void)catalogSnapshot(app);
  // catalogSnapshot runs before changeMu is taken, so its work never happens under that lock; its
  // result is discarded.
  std::lock_guard serial(changeMu());
  appDefinition entry;
  {
    std::lock_guard lk(app.catalogMu);
    const appDefinition* found = findApp(app.catalog, id);
    if (!found) return Error::make(kErrAppNotFound);
    entry = *found;
  }
  // A downloads change applies only to a launcher that lists download domains.
  if (downloads && (entry.Category != "launcher" || entry.DownloadDomains.empty())) {
    return Error::make(kErrNoDownloads);
  }
  core::appPreference current, next;
  std::optional<core::appPreference> saved;
  bool connected = false;
  Context ctx;
  {
    std::lock_guard lk(app.mu);
    if (app.busy || app.routeTesting) return Error::make(kErrBusy);
    if (auto it = app.st.AppPreferences.find(id); it != app.st.AppPreferences.end()) {
      saved = it->second;
    }
    // Without a saved choice, the catalogue entry's defaults are the starting point.
    current = saved ? *saved : core::appPreference{entry.Enabled, entry.Downloads};
    next = current;
    change(next);
    connected = app.want || app.tunnelUp;
    ctx = app.ctx();
  }
  // An unchanged choice returns success without touching the router or the saved state.
  if (next == current) return Error();

  // The live part, with what it needs to undo itself.
  std::optional<appRouterConfig> before;
  uint64_t newRevision = 0;
  std::function<void()> undoSelectors;
  std::optional<appRouterConfig> live;
  if (connected) {
    if (auto c = d.readConfig(); c.ok()) {
      const appDefinition* known = findApp(c->Policy.Apps, id);
      // The live path is taken only when the running configuration holds an identical definition
      // of the app; otherwise the change is only saved for the next connect.
      if (known && sameDefinition(*known, entry)) live = std::move(*c);
    }
  }
  // Does nothing until `before` is set, which happens only after the new configuration is written.
  // It writes the old policy under a newer revision (live 7, updated 8, rollback 9) and waits with
  // a background context, but only if that write succeeded.
  auto rollback = [&] {
    if (!before) return;
    appRouterConfig back = *before;
    back.Revision = newRevision + 1;
    if (!writeWhileConnected(app, d, back)) (void)d.waitRevision(Context::background(), back);
    if (undoSelectors) {
      undoSelectors();
      (void)closeAppConnections(Context::background(), id, *before, d.check);
    }
  };
  if (live) {
    auto stats = d.readStats();
    const int64_t now = unixSeconds(app.clock().now());
    // The router counts as ready only with a nonzero revision and with ready statistics from the
    // same session, updated less than 5 seconds ago.
    if (live->Revision == 0 || !stats.ok() || !stats->Ready ||
        stats->SessionID != routerSessionID(*live) || now - stats->Updated >= 5) {
      return Error::make(kErrRouterNotReady);
    }
    appRouterConfig updated = *live;
    for (auto& a : updated.Policy.Apps) {
      if (a.ID != id) continue;
      a.Enabled = next.Enabled;
      a.Downloads = next.Downloads;
    }
    updated.Revision = live->Revision + 1;
    if (Error e = writeWhileConnected(app, d, updated)) return e;
    before = *live;
    newRevision = updated.Revision;
    if (Error e = d.waitRevision(ctx, updated)) {
      rollback();
      return e;
    }
    const appDefinition* known = findApp(updated.Policy.Apps, id);
    // known is not null here: updated is a copy of live, which was kept only because it contains
    // the app.
    auto undo = switchAppSelectors(ctx, next.Enabled, next.Downloads, updated, *known, d.check);
    if (!undo.ok()) {
      rollback();
      return undo.error();
    }
    undoSelectors = *undo;
    // Once the selectors are switched, rollback also reverts them and closes connections under the
    // old configuration.
    if (Error e = closeAppConnections(ctx, id, updated, d.check)) {
      rollback();
      return Error::wrap("Could not reconnect this app: ", e);
    }
  }

  {
    std::unique_lock lk(app.mu);
    app.st.AppPreferences[id] = next;
    if (Error e = app.saveStateLocked()) {
      // A failed save restores the previous entry, or removes the entry when there was none.
      if (saved) {
        app.st.AppPreferences[id] = *saved;
      } else {
        app.st.AppPreferences.erase(id);
      }
      // app.mu is released before rollback, because rollback's write locks app.mu again and
      // std::mutex is not recursive.
      lk.unlock();
      rollback();
      return e;
    }
  }
  {
    std::lock_guard lk(app.catalogMu);
    for (auto& a : app.catalog) {
      if (a.ID != id) continue;
      a.Enabled = next.Enabled;
      a.Downloads = next.Downloads;
    }
  }
  app.emit("apps-changed");
  return Error();
}

Error SetAppRouting(core::App& app, const std::string& id, bool on, const liveDeps& deps) {
  return changeAppPreference(
      app, id, [on](core::appPreference& p) { p.Enabled = on; }, false, deps);
}

Error SetLauncherDownloads(core::App& app, const std::string& id, bool on, const liveDeps& deps) {
  return changeAppPreference(
      app, id, [on](core::appPreference& p) { p.Downloads = on; }, true, deps);
}

// Only turning it on is accepted.
Error SetGamesOnly(bool on) {
  if (!on) return Error::make(kErrSelectedOnly);
  return Error();
}

namespace {

// True while a process runs the installed engine.
bool engineRunning(const std::string& engine) {
  auto& list = platform::systemProcessList();
  auto procs = list.snapshot();
  // A failed snapshot counts as not running, which ends the clean-up's wait early.
  if (!procs.ok()) return false;
  const std::string name = pathBase(engine);
  for (const auto& p : *procs) {
    // The case-insensitive name test comes first; the full image path must then match exactly.
    if (!equalFold(p.exeName, name)) continue;
    auto path = list.imagePath(p.pid);
    if (path.ok() && *path == engine) return true;
  }
  return false;
}

}  // namespace

Error cleanupSplitGuarded() {
  // The tunnel service reports stopped before its worker has stopped the engine. An engine
  // still cleaning up would remove the next session's routing with its own, so the clean-up
  // waits (bounded by the worker's own stop limits) until it is gone.
  auto engine = platform::resolveLinks(appRouterEngine());
  if (engine.ok()) {
    // At most 120 checks 100 ms apart, about 12 seconds; if the engine path cannot be resolved,
    // there is no wait.
    for (int i = 0; i < 120 && engineRunning(*engine); ++i) {
      (void)Context().sleep(std::chrono::milliseconds(100));
    }
  }
  // Taking configMu makes the clean-up wait for any live write in progress.
  std::lock_guard guard(configMu());
  return cleanupSplit();
}

Error prepareGamesOnly(core::App& app, tunnel::deviceConfig& dev, const routerNet& net) {
  // Both hooks are optional, and a failing one ends the preparation.
  if (app.hooks.cleanupSplit) {
    if (Error e = app.hooks.cleanupSplit(app)) return e;
  }
  if (app.hooks.ensureAppRouter) {
    if (Error e = app.hooks.ensureAppRouter(app)) return e;
  }
  std::vector<appDefinition> catalog = refreshCatalog(app);
  auto cfg = newAppRouterConfig(dev, catalog, net);
  if (!cfg.ok()) return cfg.error();
  {
    std::lock_guard guard(configMu());
    // configMu orders this write against the clean-up and live writes.
    if (Error e = writeAppRouterConfig(*cfg)) return e;
  }
  // Without IPv6, only the IPv4 default route is allowed, and every address containing ':' is
  // dropped.
  if (cfg->IPv6.empty()) {
    dev.AllowedIPs = {"0.0.0.0/0"};
    std::vector<std::string> v4;
    for (const auto& a : dev.Address) {
      if (a.find(':') == std::string::npos) v4.push_back(a);
    }
    dev.Address = std::move(v4);
  } else {
    dev.AllowedIPs = {"0.0.0.0/0", "::/0"};
  }
  // The device is left without a routing table or DNS of its own.
  dev.TableOff = true;
  dev.DNS.clear();
  logf("app routing: %zu app groups; default direct", catalog.size());
  return Error();
}

}  // namespace kelvor::approuting
