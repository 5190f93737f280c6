#include "cmd/kelvor/window.h"

#include "client/api/session_ops.h"
#include "client/approuting/ops.h"
#include "client/approuting/preferences.h"
#include "client/approuting/router_stats.h"
#include "client/approuting/splitdns.h"
#include "client/core/app.h"
#include "client/core/core_ops.h"
#include "client/core/locations.h"
#include "client/core/operations.h"
#include "client/core/shell.h"
#include "client/core/state.h"
#include "client/core/version.h"
#include "client/desktop/carried.h"
#include "client/desktop/manager.h"
#include "client/inbox/ops.h"
#include "client/routes/ops.h"
#include "client/routetest/lock.h"
#include "client/routetest/run_ops.h"
#include "client/tunnel/connect.h"
#include "client/tunnel/disconnect.h"
#include "client/tunnel/monitor.h"
#include "client/tunnel/service.h"
#include "client/update/manager.h"
#include "client/update/update_ops.h"
#include "cmd/kelvor/tunnel_query.h"
#include "engine/install.h"
#include "internal/base/json.h"
#include "platform/folders.h"

namespace kelvor {

namespace {

// The composition root: every subsystem's operations that are part of this build.
void bindOperations(core::OperationTable& table) {
  core::bindCoreOperations(table);
  api::bindSessionOperations(table);
  routes::bindRouteOperations(table, [] { return routetest::tunnelIdle(); });
  // Every connect, also the one after a route test, prepares app routing.
  tunnel::connectDeps connect;
  connect.prepareGamesOnly = [](core::App& app, tunnel::deviceConfig& dev, const std::string&) {
    return approuting::prepareGamesOnly(app, dev);
  };
  tunnel::bindTunnelOperations(table, connect);
  routetest::testRunDeps tests;
  tests.connect = connect;
  routetest::bindRouteTestOperations(table, tests);
  desktop::bindDesktopOperations(table);
  update::bindUpdateOperations(table);
  approuting::bindAppRoutingOperations(table);
  inbox::bindInboxOperations(table);
}

// The companion link: the companion this build carries, its folder, and what quitting from the
// tray does to the rest of the program.
void bindDesktopHooks(core::AppHooks& hooks) {
  hooks.startDesktop = [](core::App& app) {
    desktop::DesktopConfig cfg;
    cfg.carried = desktop::carriedDesktop();
    cfg.portable = core::isPortableEdition();
    cfg.helperDir = desktop::desktopHelperDir(cfg.portable);
    cfg.disconnect = [](core::App& a) { (void)tunnel::Disconnect(a); };
    cfg.stopReleaseServices = [](core::App& a) {
      if (a.hooks.stopReleaseServices) a.hooks.stopReleaseServices(a);
    };
    desktop::startDesktop(app, std::move(cfg));
  };
  hooks.stopDesktop = [](core::App& app) { desktop::stopDesktop(app); };
  hooks.desktopQuitting = [](core::App& app) { return desktop::desktopQuitting(app); };
  hooks.hideWindow = [](core::App& app) { desktop::hideWindow(app); };
}

// The app router's statistics as the monitor reads them.
tunnel::appRouterView appRouterStatus() {
  tunnel::appRouterView v;
  auto s = approuting::loadAppRouterStats();
  if (!s.ok()) return v;
  v.ready = s->Ready;
  v.updated = Clock::TimePoint(std::chrono::seconds(s->Updated));
  v.error = s->Error;
  v.conns = s->Games;
  v.tcp = s->TCP;
  v.udp = s->UDP;
  v.direct = s->Direct;
  v.libraries = s->Libraries;
  auto rows = decodeDocument(approuting::encodeRoutedApps(s->Apps));
  v.routedApps = rows.ok() && rows->is_array() ? *rows : Json::array();
  return v;
}

}  // namespace

Error runWindow(const std::string& exe, const std::vector<std::string>& args) {
  core::AppConfig cfg;
  cfg.exe = exe;
  cfg.state = core::loadState();
  cfg.pingMs = -1;
  cfg.previewMs = -1;
  cfg.hooks.stopTunnel = [](core::App& a) { return tunnel::stopTunnel(a.services()); };
  cfg.hooks.tunnelServiceActive = [](core::App& a) {
    return tunnel::resumeTunnelAtStartup(a.services());
  };
  cfg.hooks.monitor = [](core::App& a) {
    tunnel::monitorDeps deps;
    deps.appRouterStatus = appRouterStatus;
    tunnel::monitor(a, deps);
  };
  bindDesktopHooks(cfg.hooks);
  update::setReleaseHooks(cfg.hooks);
  inbox::startInboxRefresh();
  cfg.hooks.cleanupSplit = [](core::App&) { return approuting::cleanupSplitGuarded(); };
  cfg.hooks.ensureAppRouter = [](core::App&) {
    return engine::ensureAppRouter(core::programData());
  };
  core::App app(std::move(cfg));
  // The installation refuses to swap the program while the tunnel service runs from it.
  useTunnelServiceQuery(app.services());

  core::OperationTable table;
  bindOperations(table);

  core::ShellSettings settings;
  // Without a per-user folder the shell keeps the web view's data in the temporary folder.
  std::string userDir = core::userDataDir();
  if (!userDir.empty()) settings.dataFolder = platform::joinPath(userDir, "webview");
  settings.args = args;
  // The one way out of the windowed program: the shell calls this hook, then App::shutdown.
  settings.onShutdown = [&app] { app.stopServices(); };
  return core::runWindowShell(app, table, std::move(settings));
}

}  // namespace kelvor
