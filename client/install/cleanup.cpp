// The uninstall clean-up: only the files Kelvor itself created, each removed through the
// checked walk of the owned-files layer, so neither a planted link nor a folder that is not
// Kelvor's can turn a removal with the highest rights against anything else.
#include "client/core/locations.h"
#include "client/install/hooks.h"
#include "engine/install.h"
#include "platform/folders.h"

namespace kelvor::install {

namespace {

using platform::OwnedEntry;

// The path below root, or "" when it is not strictly inside it.
std::string relativeTo(const std::string& root, const std::string& path) {
  if (!core::installPathWithin(root, path)) return "";
  std::string r = platform::cleanPath(root), p = platform::cleanPath(path);
  return r == "/" ? p.substr(1) : p.substr(r.size() + 1);
}

Error refusal(OwnedEntry outcome, const std::string& path) {
  switch (outcome) {
    case OwnedEntry::kRemoved:
    case OwnedEntry::kMissing:
      return Error();
    case OwnedEntry::kLink:
      return Error::make(kLinkRefused);
    case OwnedEntry::kNotFile:
      return Error::make(kNonFileRefused);
    case OwnedEntry::kHardLink:
      return Error::format("%s: %s", kHardLinkRefused, path.c_str());
    case OwnedEntry::kForeignFolder:
      return Error::format("%s: %s", kForeignFolderRefused, path.c_str());
  }
  return Error();
}

bool companionName(const std::string& name) {
  const std::string head = "KelvorDesktop-", tail = ".exe";
  return name.size() >= head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// Collects failures, one line each.
struct Failures {
  std::string text;
  void add(const Error& err) {
    if (!err) return;
    if (!text.empty()) text += "\n";
    text += err.message();
  }
  Error result() const { return text.empty() ? Error() : Error::make(text); }
};

}  // namespace

Error removeOwnedFile(const std::string& root, const std::string& path,
                      const platform::OwnedRemoveProbe& probe) {
  std::string rel = relativeTo(root, path);
  if (rel.empty()) return Error::make(kOutsideFolder);
  auto outcome = platform::removeOwnedFileAt(platform::cleanPath(root), rel, probe);
  if (!outcome.ok()) return outcome.error();
  return refusal(*outcome, path);
}

Error uninstallCleanup(const HooksEnv& env, const platform::OwnedRemoveProbe& probe) {
  if (Error err = checkInstallReady(env)) return err;
  if (Error err = removeStoppedTunnelService(*env.services)) return err;

  Failures failures;
  const std::string data = core::programData();
  const std::string install = core::installDir();
  const std::string engineDir = platform::joinPath(data, engine::kEngineFolder);
  for (const std::string& p :
       {core::configPath(), platform::joinPath(data, "app-router.json"),
        engine::appRouterEngine(data), platform::joinPath(engineDir, engine::kEngineLicenceName)}) {
    failures.add(removeOwnedFile(data, p, probe));
  }
  for (const char* name : {"wireguard.dll", "Kelvor.exe.old", "Kelvor.exe.new"}) {
    failures.add(removeOwnedFile(install, platform::joinPath(install, name), probe));
  }
  auto listing = platform::listOwnedFolderAt(install, "desktop");
  if (!listing.ok()) {
    failures.add(listing.error());
  } else if (listing->outcome != OwnedEntry::kMissing) {
    failures.add(refusal(listing->outcome, platform::joinPath(install, "desktop")));
    for (const auto& name : listing->names) {
      if (!companionName(name)) continue;
      failures.add(removeOwnedFile(install, platform::joinPath(install, "desktop", name), probe));
    }
  }
  // Only empty folders go; whatever else they hold keeps them.
  (void)platform::removeOwnedEmptyFolderAt(install, "desktop");
  (void)platform::removeOwnedEmptyFolderAt(data, engine::kEngineFolder);
  return failures.result();
}

}  // namespace kelvor::install
