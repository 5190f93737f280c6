// Starting the companion in the desktop user's session: as that user, with the user's groups
// and a fresh environment of the user's own, never with the main program's privileges. What
// runs is the file that was checked: it is opened, its digest compared with the carried
// companion's, and that open file is what the new process executes.
#pragma once

#include <string>
#include <vector>

#include "client/desktop/carried.h"
#include "internal/base/result.h"
#include "platform/process.h"

namespace kelvor::desktop {

// The command line of a companion start.
std::vector<std::string> desktopArgs(const std::string& helperPath, const std::string& pipe,
                                     platform::ProcessId parent, const std::string& corePath,
                                     bool portable);

// Errors: "Windows desktop is unavailable" (no desktop user), "desktop session is elevated"
// (the desktop user is root), "desktop helper changed on disk" (the file is not the one
// written), "start desktop helper: " and the system error.
Result<platform::ProcessId> launchDesktopHelper(const HelperFile& helper, const std::string& pipe,
                                                const std::string& corePath, bool portable);

}  // namespace kelvor::desktop
