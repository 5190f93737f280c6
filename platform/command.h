// Running a system tool with an argument list (never through a shell) and collecting what it
// printed: the network configuration of the tunnel adapter goes through the system's own tools.
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::platform {

struct CommandResult {
  int exitCode = -1;   // -1 when it ended by a signal
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (a full path) with the arguments and waits for it to end.
Result<CommandResult> runCommand(const std::vector<std::string>& argv);

// The full path of a system tool found in the system's own folders (/usr/sbin, /usr/bin, /sbin,
// /bin), never through PATH: tools run by root come only from there. Empty when missing.
std::string findSystemTool(const std::string& name);

}  // namespace kelvor::platform
