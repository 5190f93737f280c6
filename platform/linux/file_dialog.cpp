#include "platform/file_dialog.h"

#include <cstdio>
#include <cstdlib>

namespace kelvor::platform {

Result<std::string> openFileDialog(const std::string& title,
                                   const std::vector<FileFilter>& filters) {
#ifndef KELVOR_RELEASE
  if (const char* v = std::getenv("KELVOR_DEV_OPEN_FILE")) return std::string(v);
#endif
  // No native window here: the request is shown where a developer sees it and the user's
  // answer is "cancel", so nothing is added behind their back.
  std::string types;
  for (const auto& f : filters) types += (types.empty() ? "" : ", ") + f.name + ": " + f.pattern;
  std::fprintf(stderr, "[open-file dialog] %s (%s): cancelled, no dialog on this system\n",
               title.c_str(), types.c_str());
  std::fflush(stderr);
  return std::string();
}

}  // namespace kelvor::platform
