// The open-file dialog: the user picks one existing file, or cancels. On a system without a
// native window the request is written to standard error and counts as cancelled; developer
// builds answer at once with KELVOR_DEV_OPEN_FILE (an empty value: the user cancelled).
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::platform {

// One entry of the dialog's type list: its label ("Application (*.exe)") and the pattern of
// names it shows ("*.exe").
struct FileFilter {
  std::string name;
  std::string pattern;
};

// The chosen file's full path; empty when the user cancelled. An error only when no dialog
// could be shown. Blocks until the user has answered.
Result<std::string> openFileDialog(const std::string& title,
                                   const std::vector<FileFilter>& filters);

}  // namespace kelvor::platform
