/*
 * Maps drive letters to folders: C is SystemDrive or "/", D to Z become /mnt/ plus the lowercase
 * letter ('E' gives "/mnt/e"), anything else is empty.
 */
#include "platform/drives.h"

#include <cctype>
#include <cstdlib>

#include "platform/folders.h"

namespace kelvor::platform {

std::string driveRoot(char letter) {
  if (letter < 'C' || letter > 'Z') return {};
  if (letter == 'C') {
    const char* sys = std::getenv("SystemDrive");
    return sys && *sys ? std::string(sys) : std::string("/");
  }
  return std::string("/mnt/") + static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
}

std::string programFilesX86Dir() {
  const char* v = std::getenv("ProgramFiles(x86)");
  return v && *v ? std::string(v) : programFilesDir();
}

}  // namespace kelvor::platform
