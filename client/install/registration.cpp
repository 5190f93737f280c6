// The uninstall entry that Windows' list of programs shows, written in the setup program's own
// key so that its entry and ours are one.
#include <filesystem>

#include "client/core/locations.h"
#include "client/core/version.h"
#include "client/install/hooks.h"
#include "platform/folders.h"
#include "platform/registry.h"

namespace kelvor::install {

namespace {

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

}  // namespace

bool setupUninstallerPresent() {
  // Only a plain file counts: a link there is not something this program would start with its
  // rights.
  std::error_code ec;
  auto st = std::filesystem::symlink_status(
      platform::joinPath(core::installDir(), kSetupUninstaller), ec);
  return !ec && std::filesystem::is_regular_file(st);
}

Error registerInstallation(platform::Registry& registry) {
  using platform::RegValue;
  const std::string exe = core::installedExe();
  const std::string uninstallString =
      setupUninstallerPresent() ? quoted(platform::joinPath(core::installDir(), kSetupUninstaller))
                                : quoted(exe) + " /uninstall";
  const std::pair<const char*, RegValue> values[] = {
      {"DisplayName", RegValue::string("Kelvor")},
      {"Publisher", RegValue::string("Kelvor")},
      {"DisplayVersion", RegValue::string(std::string(core::kProgramVersion))},
      {"InstallLocation", RegValue::string(core::installDir())},
      {"DisplayIcon", RegValue::string(exe)},
      {"UninstallString", RegValue::string(uninstallString)},
      {"NoModify", RegValue::dword(1)},
      {"NoRepair", RegValue::dword(1)},
  };
  for (const auto& [name, value] : values) {
    if (Error err =
            registry.setValue(platform::RegRoot::kLocalMachine, kUninstallKey, name, value)) {
      return err;
    }
  }
  return Error();
}

std::vector<std::string> shortcutPaths() {
  return {platform::joinPath(platform::commonProgramsDir(), kShortcutName),
          platform::joinPath(platform::publicDesktopDir(), kShortcutName)};
}

}  // namespace kelvor::install
