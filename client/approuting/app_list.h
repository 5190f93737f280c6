// The app list of the page and adding an application by hand: the catalogue's rows with the
// user's saved choices and what is running, and an executable the user picked turned into the
// app that covers it.
#pragma once

#include <string>
#include <vector>

#include "client/core/app.h"
#include "internal/base/json.h"

namespace kelvor::approuting {

// One row of the app list.
struct catalogApp {
  std::string ID;
  std::string Name;
  std::string Category;
  bool Enabled = false;
  std::string IconKey;  // the app id; the page asks AppIcon with it
  bool DownloadsSupported = false;
  bool DownloadsEnabled = false;
  bool Pending = false;  // connected, and the running app router does not know the app as it is
  bool Running = false;
  std::string State;  // "not_running", "waiting", "direct", "idle", "tunneling" or "pending"
  bool operator==(const catalogApp&) const = default;
};
Json toJson(const catalogApp& a);

// The rows in catalogue order, with `running` as the paths of the running processes. Takes
// catalogMu and mu one after the other, never together.
std::vector<catalogApp> listApps(core::App& app, const std::vector<std::string>& running);
// The same over this machine's running processes.
std::vector<catalogApp> ListApps(core::App& app);
// Discovery again, then the list.
std::vector<catalogApp> RefreshApps(core::App& app);

// Asks the user for an executable and returns the id of the app that covers it, adding the
// path to the user's list when no app does. An empty id when the user cancelled.
Result<std::string> AddApp(core::App& app);

// The engine's own executable, which can never be an app of its own.
std::string appRouterEngine();

}  // namespace kelvor::approuting
