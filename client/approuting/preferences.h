// The user's app choices: switching an app (or a launcher's downloads) on or off, applied at
// once to the running app router when it knows the app, or saved for the next connect; and
// the app-routing preparation of every connect.
#pragma once

#include <functional>
#include <string>

#include "client/approuting/controller_client.h"
#include "client/approuting/router_config.h"
#include "client/core/app.h"
#include "client/tunnel/records.h"

namespace kelvor::approuting {

inline constexpr const char* kErrAppNotFound = "App not found. Refresh the app list.";
inline constexpr const char* kErrNoDownloads =
    "Download routing is not supported for this launcher yet.";
inline constexpr const char* kErrBusy = "Wait for the connection or route test to finish.";
inline constexpr const char* kErrRouterNotReady =
    "Wait for app routing to become ready, or reconnect Kelvor.";
inline constexpr const char* kErrSelectedOnly = "Kelvor routes selected apps only.";

// What a live change calls; the defaults are the program's own.
struct liveDeps {
  std::function<Result<appRouterConfig>()> readConfig;
  std::function<Error(const appRouterConfig&)> writeConfig;
  std::function<Result<appRouterStats>()> readStats;
  std::function<Error(const Context&, const appRouterConfig&)> waitRevision;
  listenerCheck check;  // engineListener of the installed engine
};
liveDeps withDefaults(liveDeps d);

// Applies `change` to the app's current choice; `downloads` marks a downloads change.
Error changeAppPreference(core::App& app, const std::string& id,
                          const std::function<void(core::appPreference&)>& change, bool downloads,
                          const liveDeps& deps = {});
Error SetAppRouting(core::App& app, const std::string& id, bool on, const liveDeps& deps = {});
Error SetLauncherDownloads(core::App& app, const std::string& id, bool on,
                           const liveDeps& deps = {});
Error SetGamesOnly(bool on);

// Connect preparation: clean-up, engine, catalogue, "app-router.json" at revision 1, and the
// device configuration turned into one without routes or DNS of its own.
Error prepareGamesOnly(core::App& app, tunnel::deviceConfig& dev,
                       const routerNet& net = systemRouterNet());

// The split-DNS clean-up, serialised with live configuration writes so that a disconnect's
// clean-up never runs between a change's check and its write.
Error cleanupSplitGuarded();

}  // namespace kelvor::approuting
