// PowerShell, as far as Kelvor uses it: the DNS client's Name Resolution Policy Table cmdlets.
// On Linux there is no PowerShell; a small executor accepts only the two script forms Kelvor
// builds (remove Kelvor's rules; replace them by one rule) and refuses anything else. It keeps
// the rule set in a JSON file, a list of {"namespace": [...], "nameservers": [...],
// "comment": "..."}, and mirrors Kelvor's rule into systemd-resolved as routing domains on the
// "Kelvor" adapter where resolved runs and that adapter exists.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kelvor::platform {

struct ProgramOutput {
  std::string output;  // standard output and standard error together
  Error err;           // the run's failure ("exit status 1"), empty on success
};

// Runs "powershell.exe" with the arguments, without a window. nrptFile is where the Linux
// executor keeps the rule set; other systems ignore it.
ProgramOutput runPowerShell(const std::vector<std::string>& args, const std::string& nrptFile);

}  // namespace kelvor::platform
