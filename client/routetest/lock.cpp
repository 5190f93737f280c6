#include "client/routetest/lock.h"

#include <memory>

#include "client/tunnel/service.h"
#include "platform/filelock.h"
#include "platform/folders.h"

namespace kelvor::routetest {

std::string tunnelIdentityLockPath() {
  std::string base = platform::roamingAppDataDir();
  if (base.empty()) base = platform::tempDir();
  return platform::joinPath(base, "Kelvor", "route-test.lock");
}

Result<releaseFunc> lockTunnelIdentity() {
  std::string path = tunnelIdentityLockPath();
  if (!platform::makeDirs(platform::dirName(path), 0700)) {
    return Error::format("create %s: cannot create folder", platform::dirName(path).c_str());
  }
  auto lock = platform::FileLock::tryLock(path);
  if (!lock.ok()) {
    if (isError(lock.error(), platform::errLockHeld())) return Error::make(kErrIdentityBusy);
    return lock.error();
  }
  auto held = std::make_shared<platform::FileLock>(std::move(*lock));
  return releaseFunc([held] { held->unlock(); });
}

Error tunnelIdle(platform::ServiceControl& sc) {
  tunnel::serviceQuery q = tunnel::queryService(sc);
  // A stopped service carries the reason it stopped, not a failed query: whatever ended it
  // (a crash, a runner error, a reboot), it holds no identity and the next start replaces it.
  if (q.state == tunnel::serviceState::stopped) return Error();
  if (q.err) return Error::wrap("Cannot verify tunnel state: ", q.err);
  if (q.state == tunnel::serviceState::absent) return Error();
  return Error::make(kErrTunnelBusy);
}

Error tunnelIdle() {
  return tunnelIdle(platform::systemServiceControl());
}

}  // namespace kelvor::routetest
