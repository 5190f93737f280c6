// Kelvor.exe: process start and role dispatch.
#include <functional>
#include <string>
#include <vector>

#include "client/api/server_info.h"
#include "client/approuting/worker.h"
#include "client/core/entry.h"
#include "client/install/roles.h"
#include "client/routetest/diagnose.h"
#include "client/tunnel/adapter.h"
#include "client/tunnel/runner.h"
#include "cmd/kelvor/tunnel_query.h"
#include "cmd/kelvor/window.h"
#include "internal/base/log.h"
#include "platform/folders.h"
#include "platform/process.h"

// Fills RoleBodies with each role's implementation, and then dispatchRole picks one from the
// command line.
int main(int argc, char** argv) {
  // Process start, before any role: the server record, then the roles' shared constants.
  kelvor::api::initServerInfo();

  // Drops the program name, so args[0] is the role switch, if there is one.
  std::vector<std::string> args(argv + 1, argv + argc);
  kelvor::core::RoleBodies bodies;
  bodies.runWindow = kelvor::runWindow;
  bodies.ensureDLL = [](const std::string& exe) {
    return kelvor::tunnel::ensureDLL(kelvor::platform::dirName(exe));
  };
  bodies.runTunnelService = kelvor::tunnel::runTunnelService;
  bodies.runAppRouterService = kelvor::approuting::runAppRouterService;
  // The service's worker, stopped when the tunnel service ends.
  std::function<void()> stopWorker;
  // The lambdas share stopWorker by reference; it lives until dispatchRole returns, so a stop
  // after a start reaches that worker.
  bodies.startAppRouterWorker = [&stopWorker](const std::string& folder) {
    auto exe = kelvor::platform::executablePath();
    if (!exe.ok()) return kelvor::Error::wrap("start app-router worker: ", exe.error());
    auto stop = kelvor::approuting::startAppRouterWorker(folder, *exe);
    if (!stop.ok()) return stop.error();
    stopWorker = *stop;
    return kelvor::Error();
  };
  // Does nothing if the worker was never started or failed to start.
  bodies.stopAppRouterWorker = [&stopWorker] {
    if (stopWorker) stopWorker();
  };
  bodies.runUpdateHelper = kelvor::runUpdateHelperRole;
  // Skips the first argument: "-diagnose-routes direct>x" passes {"direct>x"}.
  bodies.diagnoseRoutes = [&args] {
    return kelvor::routetest::diagnoseRoutes(
        std::vector<std::string>(args.begin() + 1, args.end()));
  };
  // Lets the install module fill its entries in bodies before dispatch.
  kelvor::install::bindInstallerRoles(bodies);
  // The chosen role's result becomes the process exit code.
  return kelvor::core::dispatchRole(args, bodies);
}
