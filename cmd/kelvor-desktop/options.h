// The companion's command line: "-pipe", "-parent", "-core" and "-portable", each written with
// one or two dashes, a value following as the next argument or after "=".
#pragma once

#include <string>
#include <vector>

namespace kelvor::companion {

struct Options {
  std::string pipe;
  unsigned long parent = 0;
  std::string core;
  bool portable = false;
};

struct ParsedOptions {
  enum class Outcome { kRun, kQuietExit, kUsage } outcome = Outcome::kRun;
  Options options;
  std::string usage;  // for kUsage: what to print before exiting with status 2
};

// kUsage for an unknown option or a value that does not parse; kQuietExit when a required
// rule fails (no valid pipe name, parent 0, core not absolute), where the companion ends at
// once with status 0.
ParsedOptions parseOptions(const std::vector<std::string>& args);

}  // namespace kelvor::companion
