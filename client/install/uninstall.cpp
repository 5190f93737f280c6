// "/uninstall" without the setup program's uninstaller: the clean-up, then the running
// executable moved aside for deletion at the next start, the shortcuts and the entry.
#include <cstdio>
#include <filesystem>

#include "client/core/entry.h"
#include "client/core/locations.h"
#include "client/install/hooks.h"
#include "internal/base/encoding.h"
#include "platform/folders.h"
#include "platform/messagebox.h"
#include "platform/registry.h"
#include "platform/spawn.h"

namespace kelvor::install {

namespace {

namespace fs = std::filesystem;

// A name of the form "Kelvor-uninstall-*.exe" that nothing in the folder uses: the file is
// created exclusively to claim it, then removed so the executable can be renamed onto it.
Result<std::string> reserveUninstallName(const std::string& dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path =
        platform::joinPath(dir, "Kelvor-uninstall-" + hexEncode(randomBytes(8)) + ".exe");
    FILE* f = std::fopen(path.c_str(), "wx");
    if (!f) continue;
    std::fclose(f);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return Error::format("reserve %s: %s", path.c_str(), ec.message().c_str());
    return path;
  }
  return Error::format("reserve an uninstall name in %s", dir.c_str());
}

// Moves the running executable aside and asks for its deletion at the next start; when that
// cannot be asked for, the executable goes back to its name.
Error retireExecutable(const HooksEnv& env) {
  const std::string exe = core::installedExe();
  auto aside = reserveUninstallName(core::installDir());
  if (!aside.ok()) return aside.error();
  std::error_code ec;
  fs::rename(exe, *aside, ec);
  if (ec) return Error::format("move %s aside: %s", exe.c_str(), ec.message().c_str());
  if (Error err = env.deleteAfterReboot(*aside)) {
    std::string text = "schedule " + *aside + " for deletion: " + err.message();
    fs::rename(*aside, exe, ec);
    if (ec) text += "\nmove " + *aside + " back: " + ec.message();
    return Error::withCause(text, err);
  }
  return Error();
}

}  // namespace

Error uninstall(const HooksEnv& env) {
  if (setupUninstallerPresent()) {
    return env.relaunch(platform::joinPath(core::installDir(), kSetupUninstaller));
  }
  int answer =
      env.messageBox(core::kUninstallTitle, kUninstallQuestion, platform::kMBQuestionYesNo);
  if (answer != platform::kIDYes) return Error();
  if (Error err = uninstallCleanup(env)) return err;
  if (Error err = retireExecutable(env)) return err;
  for (const auto& shortcut : shortcutPaths()) {
    (void)platform::removeShortcutFile(platform::dirName(shortcut), platform::baseName(shortcut));
  }
  if (Error err = env.registry->deleteTree(platform::RegRoot::kLocalMachine, kUninstallKey)) {
    return err;
  }
  env.messageBox(core::kUninstallTitle, kUninstalledNotice, platform::kMBIconInformation);
  return Error();
}

Error relaunch(const std::string& path) {
  platform::spawnOptions opt;
  opt.path = path;
  opt.cwd = platform::dirName(path);
  auto child = platform::startProcess(opt);
  if (!child.ok()) return Error::wrap("start " + path + ": ", child.error());
  return Error();
}

}  // namespace kelvor::install
