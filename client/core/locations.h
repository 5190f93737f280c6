// Data locations: where every part of the program keeps its files, for the ordinary build and
// the portable edition, and the tests that recognise the installed copy.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvor::core {

// Per-user data: the log, the web view's data. Empty when the user has no known folder (no
// variable and no home folder); callers then keep nothing on disk rather than in whatever
// folder they were started in.
std::string userDataDir();
std::string stateDir();       // folder of "state.dat" and the inbox caches
std::string programData();    // machine data folder
std::string installDir();     // installation folder
std::string installedExe();   // "Kelvor.exe" in the installation folder
std::string executableDir();  // folder of the running executable; aborts when unknown
std::string configPath();     // "Kelvor.conf.dpapi" in the machine data folder

// The security descriptor of folders under the machine data folder.
inline constexpr const char* kMachineFolderSDDL = "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Creates the machine data folder (only its last component), owner root and no access for
// group or others; an existing folder is accepted only when root owns it and it is no link.
// In the portable edition the folder is prepared as the protected portable machine folder.
Error ensureDataDir();

// True when exe is the installed copy: never in the portable edition; otherwise the cleaned
// path equals the cleaned installed path, ignoring letter case.
bool isInstalledCopy(std::string_view exe);
// True when path lies strictly inside root (after cleaning both).
bool installPathWithin(std::string_view root, std::string_view path);

}  // namespace kelvor::core
