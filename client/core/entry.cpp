#include "client/core/entry.h"

#include <cstdio>
#include <thread>

#include "client/core/locations.h"
#include "client/core/version.h"
#include "internal/base/log.h"
#include "platform/folders.h"
#include "platform/messagebox.h"
#include "platform/process.h"

namespace kelvor::core {

namespace {

constexpr int kNotBuilt = 1;

int notBuilt(const char* role) {
  logf("%s: not built yet", role);
  return kNotBuilt;
}

// Installer hooks report on standard error and exit 1 on failure, 0 on success.
int hookResult(const Error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

int runAppRouterWorker(const std::string& folder, const RoleBodies& b) {
  if (!b.runAppRouterService) return notBuilt("app-router worker");
  auto [ctx, cancel] = withCancel(Context());
  // The parent closing our standard input is the signal to stop.
  std::thread([cancel = cancel] {
    char buf[4096];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    cancel();
  }).detach();
  b.runAppRouterService(ctx, folder);
  return 0;
}

int runServiceBody(const std::string& configPath, const RoleBodies& b) {
  if (!b.startAppRouterWorker || !b.runTunnelService) return notBuilt("tunnel service");
  if (Error err = b.startAppRouterWorker(platform::dirName(configPath))) {
    logf("%s", err.message().c_str());
    return 1;
  }
  if (Error err = b.runTunnelService(configPath)) logf("%s", err.message().c_str());
  if (b.stopAppRouterWorker) b.stopAppRouterWorker();
  return 0;
}

}  // namespace

void initLog() {
  std::string dir = userDataDir();
  if (!platform::makeDirs(dir, 0700)) return;
  std::string path = platform::joinPath(dir, "kelvor.log");
  rotateLogFile(path, kLogRotateBytes);
  (void)attachLogFile(path);
}

int dispatchRole(const std::vector<std::string>& args, const RoleBodies& b) {
  const size_t n = args.size();
  if (n >= 1 && args[0] == "/apply-update") {
    if (isPortableEdition()) return 2;
    if (!b.runUpdateHelper) return notBuilt("update helper");
    return b.runUpdateHelper(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (n >= 1 && args[0] == "-diagnose-routes") {
    if (!b.diagnoseRoutes) return notBuilt("route diagnosis");
    return b.diagnoseRoutes();
  }
  if (n == 2 && args[0] == "/app-router") return runAppRouterWorker(args[1], b);
  if (n == 2 && args[0] == "/service") return runServiceBody(args[1], b);

  auto exePath = platform::executablePath();
  if (!exePath.ok()) {
    logf("%s", exePath.error().message().c_str());
    return 1;
  }
  // A path that cannot be resolved is never the installed copy.
  auto resolved = platform::resolveLinks(*exePath);
  const std::string exe = resolved.ok() ? *resolved : std::string();

  if (n == 1 && args[0] == "/check-install-ready") {
    if (!b.checkInstallReady) return notBuilt("installer hook /check-install-ready");
    return hookResult(b.checkInstallReady());
  }
  if (n == 1 && args[0] == "/install-prerequisites") {
    if (!b.installPrerequisites) return notBuilt("installer hook /install-prerequisites");
    return hookResult(b.installPrerequisites(exe));
  }
  if (n == 1 && args[0] == "/uninstall-cleanup") {
    if (!isInstalledCopy(exe)) return 2;
    if (!b.uninstallCleanup) return notBuilt("installer hook /uninstall-cleanup");
    return hookResult(b.uninstallCleanup());
  }

  if (isPortableEdition()) {
    if (!b.checkInstallReady) {
      logf("portable readiness check: not built yet");
    } else if (Error err = b.checkInstallReady()) {
      platform::messageBox(kPortableTitle, std::string(kPortableBusyText) + "\n\n" + err.message(),
                           platform::kMBIconInformation);
      return 0;
    }
  }

  if (n == 1 && args[0] == "/uninstall") {
    if (isInstalledCopy(exe)) {
      if (!b.uninstall) return notBuilt("uninstaller");
      if (Error err = b.uninstall()) {
        platform::messageBox(kUninstallTitle, err.message(), platform::kMBIconError);
      }
    } else {
      platform::messageBox(kUninstallTitle, kUninstallSettingsText, platform::kMBIconError);
    }
    return 0;
  }

  bool mayOpen =
      isInstalledCopy(exe) || isPortableEdition() || !platform::getEnv("KELVOR_PORTABLE").empty();
  if (!mayOpen) {
    platform::messageBox(kInstallTitle, kInstallText, platform::kMBIconInformation);
    return 0;
  }

  if (b.ensureDLL) {
    if (Error err = b.ensureDLL(exe)) {
      platform::messageBox("Kelvor", "Couldn't prepare the WireGuard driver: " + err.message(),
                           platform::kMBIconError);
      return 0;
    }
  } else {
    logf("wireguard.dll: not built yet");
  }
  initLog();
  if (isInstalledCopy(exe)) {
    if (!b.registerInstallation) {
      logf("installation metadata: not built yet");
    } else if (Error err = b.registerInstallation(exe)) {
      logf("installation metadata: %s", err.message().c_str());
    }
  }
  if (!b.runWindow) return notBuilt("window");
  if (Error err = b.runWindow(exe, args)) {
    platform::messageBox("Kelvor", err.message(), platform::kMBIconError);
  }
  return 0;
}

}  // namespace kelvor::core
