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
#include "client/routes/ops.h"
#include "client/tunnel/disconnect.h"
#include "platform/folders.h"

namespace kelvor {

namespace {

// The composition root: every subsystem's operations that are part of this build.
void bindOperations(core::OperationTable& table) {
  core::bindCoreOperations(table);
  api::bindSessionOperations(table);
  routes::bindRouteOperations(table);
  approuting::bindAppRoutingOperations(table);
}

}  // namespace

Error runWindow(const std::string& exe, const std::vector<std::string>& args) {
  core::AppConfig cfg;
  cfg.exe = exe;
  cfg.state = core::loadState();
  cfg.pingMs = -1;
  cfg.previewMs = -1;
  cfg.hooks.stopTunnel = [](core::App&) { return tunnel::stopTunnel(); };
  cfg.hooks.cleanupSplit = [](core::App&) { return approuting::cleanupSplit(); };
  core::App app(std::move(cfg));

  core::OperationTable table;
  bindOperations(table);

  core::ShellSettings settings;
  settings.dataFolder = platform::joinPath(core::userDataDir(), "webview");
  settings.args = args;
  return core::runWindowShell(app, table, std::move(settings));
}

}  // namespace kelvor
