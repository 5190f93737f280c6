/*
 * Locates and checks the per-build update staging folder under the machine data folder.
 * checkedUpdateDirectory does the work for both public entry points. It first rejects a
 * non-positive build or a data path that does not start with '/'. It then walks every ancestor of
 * the data folder up to the root and refuses any that is not a plain directory or is a reparse
 * point. Next it creates (when asked) and checks the data, updates and build folders in that
 * order, and finally checks each entry of the build folder as a file. validateUpdateObject checks
 * kind and link count, then hands the object's security descriptor to validateUpdateSecurity.
 */
#include "client/update/staging.h"

#include "client/core/locations.h"
#include "platform/folders.h"

namespace kelvor::update {

namespace {

// Owner and allow-entry SIDs pass only when they equal one of these three platform constants; any
// other SID fails.
bool trusted(const std::string& sid) {
  return sid == platform::kSidLocalSystem || sid == platform::kSidAdministrators ||
         sid == platform::kSidTrustedInstaller;
}

}  // namespace

std::string updateDirectory(int64_t build) {
  return platform::joinPath(core::programData(), "updates", std::to_string(build));
}

Result<std::string> ensureUpdateDirectory(int64_t build) {
  return checkedUpdateDirectory(core::programData(), build, true);
}

Error validateUpdateDirectory(int64_t build) {
  auto r = checkedUpdateDirectory(core::programData(), build, false);
  return r.ok() ? Error() : r.error();
}

Result<std::string> checkedUpdateDirectory(const std::string& dataDir, int64_t build, bool create) {
  // A leading '/' is the only absoluteness test, so "relative/Kelvor" fails here before anything
  // is read or created.
  if (build <= 0 || dataDir.empty() || dataDir[0] != '/') {
    return Error::make("Invalid update staging path.");
  }
  const std::string data = platform::cleanPath(dataDir);
  // Starts at the parent of the data folder, because data itself is checked with the folders
  // below; the loop ends only after "/" has been read, so every ancestor is examined.
  for (std::string p = platform::dirName(data);; p = platform::dirName(p)) {
    auto a = platform::readPathAttributes(p);
    if (!a) return a.error();
    if (!a->directory || a->reparse) {
      return Error::make("Update staging contains a redirected path.");
    }
    if (p == "/") break;
  }
  const std::string updates = platform::joinPath(data, "updates");
  const std::string folder = platform::joinPath(updates, std::to_string(build));
  // Order matters: each folder is created and checked before its child is created inside it.
  for (const std::string& p : {data, updates, folder}) {
    if (create) {
      if (Error e = platform::createSecuredFolder(p, core::kMachineFolderSDDL)) return e;
    }
    if (Error e = validateUpdateObject(p, true)) return e;
  }
  auto names = platform::listFolder(folder);
  if (!names) return names.error();
  // Every entry is checked with folder=false, so a sub-folder inside the build folder fails the
  // kind test.
  for (const auto& n : *names) {
    if (Error e = validateUpdateObject(platform::joinPath(folder, n), false)) return e;
  }
  return folder;
}

Error validateUpdateObject(const std::string& path, bool folder) {
  auto obj = platform::SecuredObject::open(path, folder);
  if (!obj) return Error::wrap("Cannot securely open update staging: ", obj.error());
  auto info = obj->info();
  if (!info) return info.error();
  // Folders must be directories; files must be regular with exactly one link, so a file that also
  // has a name elsewhere is refused.
  bool ordinary =
      !info->symlink && (folder ? info->directory : info->regular) && (folder || info->links == 1);
  if (!ordinary) {
    return Error::make(
        "Update staging must contain only ordinary directories and single-link "
        "files.");
  }
  auto sd = obj->security();
  if (!sd) return sd.error();
  return validateUpdateSecurity(*sd);
}

Error validateUpdateSecurity(const platform::securityDescriptor& sd) {
  if (!trusted(sd.owner)) return Error::make("Update staging owner is not trusted.");
  if (!sd.daclPresent || sd.nullDacl) {
    return Error::make("Update staging permissions are not protected.");
  }
  for (const auto& e : sd.dacl) {
    if (e.kind == platform::accessEntry::kOther) {
      return Error::make("Update staging has unsupported permissions.");
    }
    // Denied entries are ignored; an allowed entry fails only when its mask shares a bit with
    // kWriteRights and its SID is none of the three accepted ones.
    if (e.kind == platform::accessEntry::kAllowed && (e.mask & platform::kWriteRights) != 0 &&
        !trusted(e.sid)) {
      return Error::make("Update staging is writable by another account.");
    }
  }
  return Error();
}

}  // namespace kelvor::update
