// The installer's hooks: the checks that no Kelvor tunnel or process is active, the components
// written out after the setup program copied the files, the uninstall entry that the setup
// program shares with us, and the clean-up that removes only what Kelvor itself created, never
// through a link and never outside Kelvor's own folders. When the setup program's uninstaller
// is missing, "/uninstall" removes the installed copy by itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "platform/owned_files.h"
#include "platform/process.h"

namespace kelvor::platform {
class ServiceControl;
class ProcessList;
class Registry;
}  // namespace kelvor::platform

namespace kelvor::install {

// The uninstall entry, under HKEY_LOCAL_MACHINE in the 64-bit view: the setup program's own
// key, so both write the same entry.
inline constexpr const char* kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    "{3B8E5D17-C4A2-4F69-9E31-7A0C2D6B5F48}_is1";
inline constexpr const char* kSetupUninstaller = "unins000.exe";
inline constexpr const char* kShortcutName = "Kelvor.lnk";

inline constexpr const char* kTunnelActiveFormat =
    "The Kelvor tunnel service is active (state %d). Disconnect and quit Kelvor, then retry.";
inline constexpr const char* kQuitFromTray =
    "Disconnect and quit Kelvor from its tray menu, then retry.";
inline constexpr const char* kDisconnectFirst = "Disconnect Kelvor before uninstalling.";
inline constexpr const char* kNotInstalledYet =
    "Setup must install Kelvor in Program Files before preparing components.";
inline constexpr const char* kOutsideFolder = "refusing to remove a path outside the Kelvor folder";
inline constexpr const char* kLinkRefused = "refusing to follow a link during uninstall";
inline constexpr const char* kNonFileRefused = "refusing to remove a non-file during uninstall";
inline constexpr const char* kHardLinkRefused = "refusing to remove a hard link during uninstall";
inline constexpr const char* kForeignFolderRefused =
    "refusing to remove from a folder that is not Kelvor's";

inline constexpr const char* kUninstallQuestion =
    "Remove Kelvor? Saved account settings are retained. Restart Windows afterwards to finish "
    "removing the legacy executable.";
inline constexpr const char* kUninstalledNotice =
    "Kelvor was uninstalled. Restart Windows to finish removing the executable. Saved account "
    "settings were retained.";

// The components Kelvor carries inside itself, each written into the folder it is given.
struct Components {
  std::function<Error(const std::string& installFolder)> ensureDLL;
  std::function<Error(const std::string& machineData)> ensureAppRouter;
  std::function<Error(const std::string& desktopFolder)> ensureDesktopBinary;
};

// What the hooks act on. systemHooksEnv() gives this machine's; tests point the folders at a
// temporary root and may replace any part.
struct HooksEnv {
  platform::ServiceControl* services = nullptr;
  platform::ProcessList* processes = nullptr;
  platform::Registry* registry = nullptr;
  platform::ProcessId self = 0;
  Components components;
  std::function<int(const std::string& title, const std::string& text, int style)> messageBox;
  std::function<Error(const std::string& path)> relaunch;
  std::function<Error(const std::string& path)> deleteAfterReboot;
};

// The "/check-install-ready" hook: fails while the tunnel service is in any state but stopped
// or while a Kelvor.exe or companion process runs from the installation folder.
Error checkInstallReady(const HooksEnv& env);

// The "/install-prerequisites" hook for the installed copy at exe: the adapter library, the
// engine, the companion, then the uninstall entry. The first failure is returned.
Error installPrerequisites(const HooksEnv& env, const std::string& exe);

// True when the setup program's uninstaller is a file in the installation folder.
bool setupUninstallerPresent();

// Writes the uninstall entry with all its values (also at every start of the installed copy).
Error registerInstallation(platform::Registry& registry);

// Removes the regular file at path, which must lie inside root; a missing file is success.
// Refuses a link anywhere from root down to the file, anything but a regular file, a file with
// further hard links, and a folder on the way that does not belong to the administrators.
Error removeOwnedFile(const std::string& root, const std::string& path,
                      const platform::OwnedRemoveProbe& probe = {});

// Deletes the stopped (or absent) tunnel service; "Disconnect Kelvor before uninstalling."
// while it is in any other state.
Error removeStoppedTunnelService(platform::ServiceControl& services);

// The "/uninstall-cleanup" hook: the files Kelvor created in the machine data folder and the
// installation folder. The local state, the logs, the inbox caches and the machine folder's
// other files stay. Failures are collected, one per line. `probe` is handed to every removal.
Error uninstallCleanup(const HooksEnv& env, const platform::OwnedRemoveProbe& probe = {});

// "/uninstall" of the installed copy: hands over to the setup program's uninstaller when it
// is there, else asks, cleans up, moves the running executable aside for deletion at the next
// start and removes the shortcuts and the uninstall entry.
Error uninstall(const HooksEnv& env);

// Where the setup program puts the shortcuts: the common Start-menu programs folder and the
// public desktop.
std::vector<std::string> shortcutPaths();

// Starts the program at path without arguments, in its own folder, and does not wait.
Error relaunch(const std::string& path);

}  // namespace kelvor::install
