// Drive folders: where the system's drive letters and the 32-bit program folder are. On Linux
// drive C is the folder named by SystemDrive when that is set, else "/", and the other letters
// are the usual mount points of Windows drives, /mnt/<letter>; the 32-bit program folder is
// the one named by "ProgramFiles(x86)" when set, else the program folder.
#pragma once

#include <string>

namespace kelvor::platform {

// The folder of drive letter 'C' to 'Z' (upper case); empty for any other letter.
std::string driveRoot(char letter);
std::string programFilesX86Dir();

}  // namespace kelvor::platform
