/*
 * Chooses what this run of the process does from its command-line arguments and runs that role
 * through the bodies supplied in RoleBodies. dispatchRole tries, in order, the early roles that
 * need no executable path, the installer hooks, the portable-edition readiness gate, the uninstall
 * entry and finally the install gate in front of the windowed program. A role whose body is empty
 * is logged as not built and ends with code 1. Hooks print their errors to standard error, while
 * the uninstall and windowed paths report through message boxes and still return 0.
 */
#include "client/core/entry.h"

#include <cstdio>
#include <optional>
#include <thread>

#include "client/core/locations.h"
#include "client/core/version.h"
#include "internal/base/log.h"
#include "platform/folders.h"
#include "platform/messagebox.h"
#include "platform/process.h"

namespace kelvor::core {

namespace {

// Exit code for a role whose body this build does not have.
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
  // withCancel gives a context and its cancel function; the reader thread below calls cancel,
  // which is how runAppRouterService learns to stop.
  auto [ctx, cancel] = withCancel(Context());
  // The parent closing our standard input is the signal to stop.
  std::thread([cancel = cancel] {
    char buf[4096];
    // The bytes read are thrown away; only end of file or a read error matters, at which point
    // fread returns 0 and the loop ends.
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    cancel();
  }).detach();
  b.runAppRouterService(ctx, folder);
  return 0;
}

int runServiceBody(const std::string& configPath, const RoleBodies& b) {
  if (!b.startAppRouterWorker || !b.runTunnelService) return notBuilt("tunnel service");
  // The supervisor gets the folder holding the configuration file, e.g. /data/k for
  // /data/k/Kelvor.conf.dpapi. If it fails, the tunnel body never runs and the exit code is 1.
  if (Error err = b.startAppRouterWorker(platform::dirName(configPath))) {
    logf("%s", err.message().c_str());
    return 1;
  }
  // A tunnel failure is only logged: the worker is still stopped and the exit code stays 0.
  if (Error err = b.runTunnelService(configPath)) logf("%s", err.message().c_str());
  if (b.stopAppRouterWorker) b.stopAppRouterWorker();
  return 0;
}

}  // namespace

void initLog() {
  std::string dir = userDataDir();
  // An empty folder means no per-user location could be found.
  if (dir.empty()) {
    logf(
        "kelvor.log: no per-user data folder (neither LOCALAPPDATA nor HOME is set and the user "
        "database has no home folder); logging to standard error only");
    return;
  }
  if (!platform::makeDirs(dir, 0700)) {
    logf("kelvor.log: cannot create %s; logging to standard error only", dir.c_str());
    return;
  }
  std::string path = platform::joinPath(dir, "kelvor.log");
  // Rotation runs before attaching, so an oversized earlier log is moved aside instead of grown. A
  // failure to attach is ignored, which leaves the log on standard error.
  rotateLogFile(path, kLogRotateBytes);
  (void)attachLogFile(path);
}

Error portableReadiness(const RoleBodies& b) {
  // Without the check nothing says the installed copy and its tunnel are idle: stay closed.
  if (!b.checkInstallReady) return Error::make("portable readiness check: not built yet");
  return b.checkInstallReady();
}

namespace {

// The roles chosen before the executable's path matters: the update helper, the route
// diagnosis, the app-router worker and the tunnel service body.
std::optional<int> dispatchEarlyRoles(const std::vector<std::string>& args, const RoleBodies& b) {
  const size_t n = args.size();
  if (n >= 1 && args[0] == "/apply-update") {
    // The portable edition refuses to apply updates and exits with code 2 before it checks whether
    // the helper exists.
    if (isPortableEdition()) return 2;
    if (!b.runUpdateHelper) return notBuilt("update helper");
    return b.runUpdateHelper(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (n >= 1 && args[0] == "-diagnose-routes") {
    if (!b.diagnoseRoutes) return notBuilt("route diagnosis");
    return b.diagnoseRoutes();
  }
  // These two roles need exactly one operand; with any other count the arguments fall through to
  // the later checks.
  if (n == 2 && args[0] == "/app-router") return runAppRouterWorker(args[1], b);
  if (n == 2 && args[0] == "/service") return runServiceBody(args[1], b);
  return std::nullopt;
}

// The installer's hooks: exactly one argument naming one of them.
std::optional<int> dispatchInstallerHooks(const std::vector<std::string>& args,
                                          const std::string& exe, const RoleBodies& b) {
  // Any other argument count is not a hook, so dispatch goes on.
  if (args.size() != 1) return std::nullopt;
  const std::string& a = args[0];
  if (a == "/check-install-ready") {
    if (!b.checkInstallReady) return notBuilt("installer hook /check-install-ready");
    return hookResult(b.checkInstallReady());
  }
  if (a == "/install-prerequisites") {
    if (!b.installPrerequisites) return notBuilt("installer hook /install-prerequisites");
    return hookResult(b.installPrerequisites(exe));
  }
  if (a == "/uninstall-cleanup") {
    // Cleanup runs only from the installed copy; any other path, the empty one included, gets exit
    // code 2.
    if (!isInstalledCopy(exe)) return 2;
    if (!b.uninstallCleanup) return notBuilt("installer hook /uninstall-cleanup");
    return hookResult(b.uninstallCleanup());
  }
  return std::nullopt;
}

int runUninstall(const std::string& exe, const RoleBodies& b) {
  // Only the installed copy runs the uninstaller, and its failure is shown in a message box with
  // exit code 0. Any other copy is told to use the system settings instead.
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

// The windowed program once its gate is open: the adapter library, the log, the uninstall
// entry, then the window until it closes for good.
int runWindowed(const std::string& exe, const std::vector<std::string>& args, const RoleBodies& b) {
  // A missing adapter-library body is only logged, but a failing one stops start-up before the log
  // and the window.
  if (b.ensureDLL) {
    if (Error err = b.ensureDLL(exe)) {
      platform::messageBox("Kelvor", "Couldn't prepare the WireGuard driver: " + err.message(),
                           platform::kMBIconError);
      return 0;
    }
  } else {
    logf("wireguard.dll: not built yet");
  }
  // The log file is set up only after the adapter library is ready, so a failure there reaches
  // only standard error and the message box.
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

}  // namespace

int dispatchRole(const std::vector<std::string>& args, const RoleBodies& b) {
  if (auto code = dispatchEarlyRoles(args, b)) return *code;

  // From here on the executable path is needed; if it cannot be found the process ends with code
  // 1.
  auto exePath = platform::executablePath();
  if (!exePath.ok()) {
    logf("%s", exePath.error().message().c_str());
    return 1;
  }
  // A path that cannot be resolved is never the installed copy.
  auto resolved = platform::resolveLinks(*exePath);
  // An unresolved path becomes the empty string, and that is what the hooks and isInstalledCopy
  // then see.
  const std::string exe = resolved.ok() ? *resolved : std::string();

  if (auto code = dispatchInstallerHooks(args, exe, b)) return *code;

  // The portable gate runs before the uninstall and window paths. A failing or absent readiness
  // check shows the busy text followed by the reason and ends with 0.
  if (isPortableEdition()) {
    if (Error err = portableReadiness(b)) {
      platform::messageBox(kPortableTitle, std::string(kPortableBusyText) + "\n\n" + err.message(),
                           platform::kMBIconInformation);
      return 0;
    }
  }

  if (args.size() == 1 && args[0] == "/uninstall") return runUninstall(exe, b);

  // The window opens only for the installed copy, for the portable edition, or when
  // KELVOR_PORTABLE is set to a non-empty value; otherwise the user is pointed at the installer.
  bool mayOpen =
      isInstalledCopy(exe) || isPortableEdition() || !platform::getEnv("KELVOR_PORTABLE").empty();
  if (!mayOpen) {
    platform::messageBox(kInstallTitle, kInstallText, platform::kMBIconInformation);
    return 0;
  }
  return runWindowed(exe, args, b);
}

}  // namespace kelvor::core
