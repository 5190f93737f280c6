/*
 * Builds the hooks' environment from this machine's service manager, process list, registry and
 * process id, together with the components this build carries. It binds each installer role so
 * that every call builds a fresh environment and passes it to the matching hook. The
 * uninstall-entry role ignores its argument and writes to the system registry directly.
 */
#include "client/install/roles.h"

#include "client/core/locations.h"
#include "client/desktop/carried.h"
#include "client/tunnel/adapter.h"
#include "engine/install.h"
#include "platform/messagebox.h"
#include "platform/process_list.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/spawn.h"

namespace kelvor::install {

HooksEnv systemHooksEnv() {
  HooksEnv env;
  env.services = &platform::systemServiceControl();
  env.processes = &platform::systemProcessList();
  env.registry = &platform::systemRegistry();
  // This id is the one the process check skips, so the hook does not block on its own process.
  env.self = platform::currentProcessId();
  env.components.ensureDLL = [](const std::string& folder) { return tunnel::ensureDLL(folder); };
  env.components.ensureAppRouter = [](const std::string& machineData) {
    // The engine runs as root from here: the folder must be ours before anything goes in.
    if (Error err = core::ensureDataDir()) return err;
    return engine::ensureAppRouter(machineData);
  };
  env.components.ensureDesktopBinary = [](const std::string& folder) {
    // The companion's result value is dropped; only success or its error is passed on.
    auto f = desktop::ensureDesktopBinary(desktop::carriedDesktop(), folder);
    return f.ok() ? Error() : f.error();
  };
  env.messageBox = platform::messageBox;
  env.relaunch = relaunch;
  env.deleteAfterReboot = platform::deleteAfterReboot;
  return env;
}

void bindInstallerRoles(core::RoleBodies& b) {
  b.checkInstallReady = [] { return checkInstallReady(systemHooksEnv()); };
  b.installPrerequisites = [](const std::string& exe) {
    return installPrerequisites(systemHooksEnv(), exe);
  };
  b.uninstallCleanup = [] { return uninstallCleanup(systemHooksEnv()); };
  b.uninstall = [] { return uninstall(systemHooksEnv()); };
  b.registerInstallation = [](const std::string&) {
    return registerInstallation(platform::systemRegistry());
  };
}

}  // namespace kelvor::install
