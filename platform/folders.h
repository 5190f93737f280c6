// Known folders and path helpers. On Linux the folders come from the variables LOCALAPPDATA,
// APPDATA, PROGRAMDATA, ProgramFiles and TEMP when set, else from the usual places under the
// home folder and the file system.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::platform {

// The home folder is HOME, else the effective user's entry in the user database. The two
// per-user folders are empty when neither their variable nor a home folder is known.
std::string localAppDataDir();    // ~/.local/share
std::string roamingAppDataDir();  // ~/.config
std::string programDataDir();     // /var/lib
std::string programFilesDir();    // /opt
std::string tempDir();            // /tmp
// Where shortcuts for every user go: the common Start-menu programs folder (on Linux, as on
// Windows, below the programData folder) and the public desktop (PUBLIC + "/Desktop", else
// /home/Public/Desktop).
std::string commonProgramsDir();
std::string publicDesktopDir();

// Joins path elements with the platform's separator; empty elements are skipped.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
// The folder part of a path ("." when it has none).
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// Lexically cleaned absolute form ("." and ".." resolved, duplicate separators removed).
std::string cleanPath(std::string_view path);

// Creates a folder and its parents with the given mode for new ones.
bool makeDirs(const std::string& path, unsigned mode);

}  // namespace kelvor::platform
