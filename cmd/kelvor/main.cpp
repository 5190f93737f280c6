// Kelvor.exe: process start and role dispatch.
#include <string>
#include <vector>

#include "client/api/server_info.h"
#include "client/core/entry.h"
#include "client/update/install.h"
#include "cmd/kelvor/window.h"

int main(int argc, char** argv) {
  // Process start, before any role: the server record, then the roles' shared constants.
  kelvor::api::initServerInfo();

  std::vector<std::string> args(argv + 1, argv + argc);
  kelvor::core::RoleBodies bodies;
  bodies.runWindow = kelvor::runWindow;
  bodies.runUpdateHelper = kelvor::update::runUpdateHelper;
  return kelvor::core::dispatchRole(args, bodies);
}
