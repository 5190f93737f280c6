#include "cmd/kelvor/window.h"

#include "client/api/session_ops.h"
#include "client/approuting/ops.h"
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
#include "platform/folders.h"

namespace kelvor {

namespace {

// The composition root: every subsystem's operations that are part of this build.
void bindOperations(core::OperationTable& table) {
  core::bindCoreOperations(table);
  api::bindSessionOperations(table);
  routes::bindRouteOperations(table, [] { return routetest::tunnelIdle(); });
  tunnel::bindTunnelOperations(table);
  routetest::bindRouteTestOperations(table);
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
  cfg.hooks.monitor = [](core::App& a) { tunnel::monitor(a, {}); };
  bindDesktopHooks(cfg.hooks);
  update::setReleaseHooks(cfg.hooks);
  inbox::startInboxRefresh();
  cfg.hooks.cleanupSplit = [](core::App&) { return approuting::cleanupSplit(); };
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
