/*
 * Keeps the application's catalogue cache: refreshLocked copies the user's added paths and saved
 * preferences under mu, runs discovery with them, lays the saved Enabled and Downloads over
 * entries with matching ids, and stores the list with its time. Callers must hold catalogMu. A
 * catalogAt equal to the zero time point means no refresh has run yet.
 */
#include "client/approuting/catalog_ops.h"

namespace kelvor::approuting {

namespace {

std::vector<appDefinition> refreshLocked(core::App& app, const catalogSources& src) {
  std::vector<std::string> extra;
  std::map<std::string, core::appPreference> prefs;
  {
    // Only the copies are taken under mu, so discovery runs without holding it.
    std::lock_guard lock(app.mu);
    extra = app.st.ExtraGamePaths;
    prefs = app.st.AppPreferences;
  }
  std::vector<appDefinition> list = discoverAppCatalog(extra, src);
  for (auto& d : list) {
    auto it = prefs.find(d.ID);
    if (it == prefs.end()) continue;
    d.Enabled = it->second.Enabled;
    d.Downloads = it->second.Downloads;
  }
  app.catalog = list;
  app.catalogAt = app.clock().now();
  return list;
}

}  // namespace

std::vector<appDefinition> refreshCatalog(core::App& app, const catalogSources& src) {
  std::lock_guard lock(app.catalogMu);
  return refreshLocked(app, src);
}

std::vector<appDefinition> refreshCatalog(core::App& app) {
  return refreshCatalog(app, defaultCatalogSources());
}

std::vector<appDefinition> catalogSnapshot(core::App& app) {
  std::lock_guard lock(app.catalogMu);
  if (app.catalogAt == Clock::TimePoint{}) return refreshLocked(app, defaultCatalogSources());
  return app.catalog;
}

}  // namespace kelvor::approuting
