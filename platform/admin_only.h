// Objects that only the administrators may change: giving a file or folder the protected
// owner and access list, and telling whether a path is beyond the reach of everyone else. On
// Linux the administrators are root: the owner becomes root and the mode owner-only, and
// "beyond reach" means owned by root with no group or other write bit (a sticky folder such
// as /tmp counts, since nobody can move or replace what root put there).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "platform/file.h"

namespace kelvor::platform {

// Sets the owner to the administrators and the access to theirs alone (owner-only, with
// execute, since the protected list grants full access). The path itself is changed, never
// what a link there points to: a link, device or pipe is refused with an error.
Error restrictToAdministrators(const std::string& path);
// The same on a file this process holds open, so nothing can swap the object in between.
Error restrictToAdministrators(File& f);

// What a path itself is (no link followed) and whether only the administrators may change it.
struct guardedPath {
  bool directory = false;
  bool regular = false;
  bool link = false;
  bool adminOnly = false;  // owned by the administrators and writable by nobody else
};
// The path must exist: a missing path is an error recognised by isNotExist.
Result<guardedPath> examineGuarded(const std::string& path);

// Makes `name` in the administrators' folder `dir` hold exactly data, as a plain file of the
// administrators with exactly `mode`. The folder is opened once without following a link and
// must be owned by the administrators; everything after works through that open folder, so a
// folder replaced by a link meanwhile cannot redirect the write, and nothing is ever changed by
// path. A file already there with that content, owner and mode is left as it is; anything
// else there (another content or mode, a link, a hard-linked file) is replaced by a new file.
Error placeInAdminDir(const std::string& dir, const std::string& name, std::string_view data,
                      unsigned mode);

}  // namespace kelvor::platform
