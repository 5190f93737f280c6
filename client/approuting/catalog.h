// App catalogue discovery: finds the games, launchers and chat clients on this machine from
// the game stores' registry keys and manifests, Xbox game folders, known install folders, the
// games the system recorded, the running processes and the user's own paths, and returns them
// as app definitions with stable ids. Discovery only reads, bounds every read and walk, and never
// fails: a source that cannot be read adds nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/approuting/definition.h"

namespace kelvor::platform {
class Registry;
class ProcessList;
enum class RegRoot;
}  // namespace kelvor::platform

namespace kelvor::approuting {

// Where discovery looks. defaultCatalogSources() fills it from the platform layer; tests
// replace single members.
struct catalogSources {
  platform::Registry* registry = nullptr;
  platform::ProcessList* processes = nullptr;
  std::function<std::string(const std::string&)> getenv;
  std::function<std::string(char)> driveRoot;  // 'C'..'Z'
  std::string localAppData;
  std::string programData;
  std::string programFiles;
  std::string programFilesX86;
  // Steam folders of a native Steam install, searched like the registry's Steam folder.
  std::vector<std::string> nativeSteamFolders;
};
catalogSources defaultCatalogSources();

// One executable found through the uninstall entries.
struct installedAppHint {
  std::string exe;
};

std::vector<appDefinition> discoverAppCatalog(const std::vector<std::string>& extraPaths);
std::vector<appDefinition> discoverAppCatalog(const std::vector<std::string>& extraPaths,
                                              const catalogSources& src);

std::vector<installedAppHint> installedApplicationHints(const catalogSources& src);
std::vector<std::string> runningProcessPaths(const catalogSources& src);
std::vector<std::string> runningProcessPaths();

// The executable under root that best stands for the app (and is its icon), or empty.
std::string chooseAppIcon(const std::string& root, const std::vector<std::string>& names);
// Display name of a detected executable.
std::string appName(std::string_view fileName);
// The first quoted value of the quoted key (case-insensitive) in a Steam text file.
std::string vdfValue(std::string_view data, std::string_view key);
// The file's content when it is a readable file of at most 2 MiB.
std::optional<std::string> readSmall(const std::string& path);
// A text value (REG_SZ or REG_EXPAND_SZ) or empty; the sub-key names or none.
std::string regText(platform::Registry& reg, platform::RegRoot root, std::string_view key,
                    std::string_view name);
std::vector<std::string> regChildren(platform::Registry& reg, platform::RegRoot root,
                                     std::string_view key);

// The built-in executable lists (exposed for the tests and the benchmark).
const std::vector<std::string>& knownGameExecutables();
const std::vector<std::string>& nonGameExecutables();

}  // namespace kelvor::approuting
