#include "cmd/kelvor/window.h"

#include "client/api/session_ops.h"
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
}

}  // namespace

Error runWindow(const std::string& exe, const std::vector<std::string>& args) {
  core::AppConfig cfg;
  cfg.exe = exe;
  cfg.state = core::loadState();
  cfg.pingMs = -1;
  cfg.previewMs = -1;
  cfg.hooks.stopTunnel = [](core::App&) { return tunnel::stopTunnel(); };
  core::App app(std::move(cfg));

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
