// Removing what the program created inside folders it owns, with the highest rights on the
// machine: every step below the owned root goes through a folder already opened without
// following links and checked to belong to the administrators (on Linux: owned by root, no
// write for group or others), so a link planted in the tree, or a folder swapped for a link
// after it was checked, can never lead a removal outside.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::platform {

enum class OwnedEntry {
  kRemoved,       // the entry was removed
  kMissing,       // nothing at the path (or a parent folder is missing): nothing to remove
  kLink,          // the path or a folder on the way is a link; nothing was removed
  kNotFile,       // a file was expected and something else is there; nothing was removed
  kHardLink,      // the file has further names elsewhere; nothing was removed
  kForeignFolder  // the root or a folder on the way does not belong to the administrators
};

// Called with the relative path just before the removal, once every check has passed (tests
// use it to change the tree at that moment).
using OwnedRemoveProbe = std::function<void(const std::string& relative)>;

// Removes the regular file at `relative` (components joined by '/', no "." or "..") below
// `root`. An examination or removal failure other than those named by OwnedEntry is an error.
Result<OwnedEntry> removeOwnedFileAt(const std::string& root, const std::string& relative,
                                     const OwnedRemoveProbe& probe = {});

// Removes the folder at `relative` below `root` when it is empty; a folder that still holds
// anything is left and reported as an error.
Result<OwnedEntry> removeOwnedEmptyFolderAt(const std::string& root, const std::string& relative);

// The names in the folder at `relative` below `root`, reached by the same checked walk.
// kMissing, kLink and kForeignFolder come back in `outcome` with an empty list.
struct OwnedListing {
  OwnedEntry outcome = OwnedEntry::kMissing;
  std::vector<std::string> names;
};
Result<OwnedListing> listOwnedFolderAt(const std::string& root, const std::string& relative);

// Removes a non-folder entry (a file or a link itself, never its target) from a folder that
// is reached without following a link in its last component; a missing entry is fine. For
// shortcuts in shared folders, where nothing but the name is ours.
Error removeShortcutFile(const std::string& folder, const std::string& name);

// Schedules the file for deletion at the next start of the system (the replacing move with
// the delay-until-reboot flag and no target). On Linux the request is kept where the system
// keeps it on Windows: the "PendingFileRenameOperations" list of the session manager's key in
// the registry store.
Error deleteAfterReboot(const std::string& path);

}  // namespace kelvor::platform
