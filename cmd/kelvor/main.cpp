// Kelvor.exe: process start and role dispatch.
#include <string>
#include <vector>

#include "client/api/server_info.h"
#include "client/core/entry.h"
#include "client/routetest/diagnose.h"
#include "client/tunnel/adapter.h"
#include "client/tunnel/runner.h"
#include "cmd/kelvor/tunnel_query.h"
#include "cmd/kelvor/window.h"
#include "internal/base/log.h"
#include "platform/folders.h"

int main(int argc, char** argv) {
  // Process start, before any role: the server record, then the roles' shared constants.
  kelvor::api::initServerInfo();

  std::vector<std::string> args(argv + 1, argv + argc);
  kelvor::core::RoleBodies bodies;
  bodies.runWindow = kelvor::runWindow;
  bodies.ensureDLL = [](const std::string& exe) {
    return kelvor::tunnel::ensureDLL(kelvor::platform::dirName(exe));
  };
  bodies.runTunnelService = kelvor::tunnel::runTunnelService;
  // The tunnel runs without the app router until it is part of the build.
  bodies.startAppRouterWorker = [](const std::string&) {
    kelvor::logf("app-router worker: not built yet");
    return kelvor::Error();
  };
  bodies.runUpdateHelper = kelvor::runUpdateHelperRole;
  bodies.diagnoseRoutes = [&args] {
    return kelvor::routetest::diagnoseRoutes(
        std::vector<std::string>(args.begin() + 1, args.end()));
  };
  return kelvor::core::dispatchRole(args, bodies);
}
