// Process entry: the test that chooses the role of this run from the command line, the exit
// codes and message boxes of each role, the gate of the windowed interface, and the process
// log of the windowed program. The bodies of the roles belong to their subsystems and come in
// through RoleBodies; a body that is not part of this build is reported and ends with code 1.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvor::core {

struct RoleBodies {
  // Update helper; gets the arguments after "/apply-update" and returns the exit code.
  std::function<int(const std::vector<std::string>&)> runUpdateHelper;
  // Console route diagnosis; returns the exit code.
  std::function<int()> diagnoseRoutes;
  // App-router worker: runs until ctx ends (the parent closed standard input).
  std::function<void(const Context&, const std::string& folder)> runAppRouterService;
  // Worker supervisor of the tunnel service, for the folder of the configuration file.
  std::function<Error(const std::string& folder)> startAppRouterWorker;
  std::function<void()> stopAppRouterWorker;
  std::function<Error(const std::string& configPath)> runTunnelService;
  // Installer hooks.
  std::function<Error()> checkInstallReady;
  std::function<Error(const std::string& exe)> installPrerequisites;
  std::function<Error()> uninstallCleanup;
  std::function<Error()> uninstall;
  // Windowed start-up: the adapter library beside the executable, the uninstall entry.
  std::function<Error(const std::string& exe)> ensureDLL;
  std::function<Error(const std::string& exe)> registerInstallation;
  // Loads the state, builds the application object and runs the window shell until the window
  // has closed for good.
  std::function<Error(const std::string& exe, const std::vector<std::string>& args)> runWindow;
};

// Chooses and runs the role for the arguments (without the program name); returns the exit
// code.
int dispatchRole(const std::vector<std::string>& args, const RoleBodies& bodies);

// The portable edition's start gate: the readiness check's error, or an error when the check
// is not part of this build (the gate fails closed).
Error portableReadiness(const RoleBodies& bodies);

// The windowed program's log: creates the per-user data folder, moves a "kelvor.log" above
// 512 KiB aside to "kelvor.log.old" and appends to "kelvor.log" from then on. Never fails
// visibly: on any problem the log stays on standard error.
void initLog();
inline constexpr long long kLogRotateBytes = 524288;

// The message box texts of the roles.
inline constexpr const char* kInstallTitle = "Install Kelvor";
inline constexpr const char* kInstallText =
    "Run Kelvor-Setup.exe to install Kelvor and its required components. Then open Kelvor "
    "from the Start menu.";
inline constexpr const char* kUninstallTitle = "Uninstall Kelvor";
inline constexpr const char* kUninstallSettingsText =
    "Use Windows Settings > Apps to uninstall Kelvor.";
inline constexpr const char* kPortableTitle = "Kelvor Portable";
inline constexpr const char* kPortableBusyText =
    "Disconnect and quit the other Kelvor instance before opening Kelvor Portable.";

}  // namespace kelvor::core
