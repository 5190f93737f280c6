// The checks before installing or uninstalling: the tunnel service and Kelvor's processes.
#include <cctype>

#include "client/core/locations.h"
#include "client/install/hooks.h"
#include "client/tunnel/config.h"
#include "platform/folders.h"
#include "platform/process_list.h"
#include "platform/service_manager.h"

namespace kelvor::install {

namespace {

using platform::ServiceState;

// Casting to unsigned char first keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Matches, ignoring case, "kelvor.exe" exactly or any name beginning "kelvordesktop-". So
// "KELVORDESKTOP-0011223344556677.EXE" counts and "kelvor2.exe" does not.
bool kelvorProcessName(const std::string& name) {
  std::string n = lower(name);
  return n == "kelvor.exe" || n.rfind("kelvordesktop-", 0) == 0;
}

// Asks only for connect and query-status access. A service that does not exist counts as stopped.
// Any other open failure, a failed query, or a state other than stopped is an error, and that last
// error carries the state's integer value.
Error checkTunnelServiceStopped(platform::ServiceControl& services) {
  auto mgr = services.connect(platform::ManagerAccess::kConnect);
  if (!mgr.ok()) return Error::wrap("Could not open the Windows service manager: ", mgr.error());
  auto svc = (*mgr)->open(tunnel::kServiceName, platform::ServiceAccess::kQueryStatus);
  if (!svc.ok()) {
    if (platform::systemErrorCode(svc.error()) == platform::kErrServiceDoesNotExist) return Error();
    return Error::wrap("Could not inspect the Kelvor tunnel service: ", svc.error());
  }
  auto status = (*svc)->query();
  if (!status.ok()) {
    return Error::wrap("Could not read the Kelvor tunnel service state: ", status.error());
  }
  if (status->state != ServiceState::kStopped) {
    return Error::format(kTunnelActiveFormat, static_cast<int>(status->state));
  }
  return Error();
}

// Only Kelvor-named processes other than this one are looked at. Of those, only processes whose
// image lies inside the installation folder block, so a copy run from elsewhere does not. A failed
// image query blocks unless the process has ended in the meantime.
Error checkNoKelvorProcess(const HooksEnv& env) {
  auto procs = env.processes->snapshot();
  if (!procs.ok()) return Error::wrap("check running applications: ", procs.error());
  const std::string dir = core::installDir();
  for (const auto& p : *procs) {
    if (p.pid == env.self || !kelvorProcessName(p.exeName)) continue;
    auto image = env.processes->imagePath(p.pid);
    if (!image.ok()) {
      // A process that ended between the snapshot and the query blocks nothing.
      if (env.processes->ended(p.pid)) continue;
      return Error::withCause(strformat("Could not inspect %s (process %u): %s", p.exeName.c_str(),
                                        p.pid, image.error().message().c_str()),
                              image.error());
    }
    if (core::installPathWithin(dir, *image)) return Error::make(kQuitFromTray);
  }
  return Error();
}

}  // namespace

// The service is checked before the processes, and the first error is returned.
Error checkInstallReady(const HooksEnv& env) {
  if (Error err = checkTunnelServiceStopped(*env.services)) return err;
  return checkNoKelvorProcess(env);
}

Error removeStoppedTunnelService(platform::ServiceControl& services) {
  auto mgr = services.connect(platform::ManagerAccess::kAll);
  if (!mgr.ok()) return mgr.error();
  auto svc = (*mgr)->open(tunnel::kServiceName, platform::ServiceAccess::kAll);
  if (!svc.ok()) {
    if (platform::systemErrorCode(svc.error()) == platform::kErrServiceDoesNotExist) return Error();
    return svc.error();
  }
  auto status = (*svc)->query();
  if (!status.ok()) return status.error();
  if (status->state != ServiceState::kStopped) return Error::make(kDisconnectFirst);
  Error err = (*svc)->remove();
  // A service already marked for deletion is treated as removed, since its deletion is already
  // pending.
  if (err && platform::systemErrorCode(err) != platform::kErrServiceMarkedForDelete) return err;
  return Error();
}

// The readiness check runs again here. The entry is written only after all three components
// succeed, so a failed step leaves no entry behind.
Error installPrerequisites(const HooksEnv& env, const std::string& exe) {
  if (!core::isInstalledCopy(exe)) return Error::make(kNotInstalledYet);
  if (Error err = checkInstallReady(env)) return err;
  const Components& c = env.components;
  if (Error err = c.ensureDLL(core::installDir())) return err;
  if (Error err = c.ensureAppRouter(core::programData())) return err;
  if (Error err = c.ensureDesktopBinary(platform::joinPath(core::installDir(), "desktop"))) {
    return err;
  }
  return registerInstallation(*env.registry);
}

}  // namespace kelvor::install
