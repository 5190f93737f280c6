// File primitives that the portable helpers are built on: whole-file reads, writes through a
// temporary file and a replacing move, copies, and folder creation with a mode.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kelvor::platform {

// The whole content of a file.
Result<std::string> readWholeFile(const std::string& path);

// Writes data into a new, uniquely named file in the target's folder (tmpPrefix + a random
// part + tmpSuffix, created with `mode`), flushes it to disk, moves it over the target and
// waits until the move is on disk. On any failure the temporary file is removed and the
// target stays as it was; a failed move is "replace <temporary> <target>: <cause>".
Error replaceFileDurably(const std::string& path, std::string_view data, std::string_view tmpPrefix,
                         std::string_view tmpSuffix, unsigned mode);

// Writes data into a new file beside path (its name + "." + a random part + ".tmp", created
// exclusively, never through a link, with exactly `mode` whatever the umask), then renames it
// over path. On any failure the temporary file is removed and path stays as it was. Unlike
// replaceFileDurably nothing is flushed: for files whose loss in a crash costs nothing.
Error writeThenRename(const std::string& path, std::string_view data, unsigned mode);

// Copies source into tmp and renames tmp over target; tmp is removed on any failure after it
// was created.
Error copyThenRename(const std::string& source, const std::string& tmp, const std::string& target);

// Sets the access mode of an existing file (on Linux its permission bits).
Error setFileMode(const std::string& path, unsigned mode);

// Creates one folder with `mode`; an existing folder is accepted as it is.
Error makeDir(const std::string& path, unsigned mode);

// Creates one folder with `mode` that belongs to the administrators (on Linux: owned by root).
// An existing folder is accepted only when it is a real folder, not a link, and the
// administrators own it; anything else is refused with an error naming the path.
Error makeAdminDir(const std::string& path, unsigned mode);

}  // namespace kelvor::platform
