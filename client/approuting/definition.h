// App definitions: the record that describes one routable application, the paths that belong to
// it and the rules that decide whether a process path is that app's. Kelvor's bookkeeping, the
// engine's process expressions and the "can this change apply live" comparison all use these
// same functions, so they must agree. Also the applications that are never routed.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::approuting {

using Json = nlohmann::ordered_json;

struct appDefinition {
  std::string ID;
  std::string Name;
  std::string Category;  // "game", "launcher" or "other"
  std::vector<std::string> Executables;
  std::vector<std::string> Roots;
  std::vector<std::string> ProcessNames;
  std::string IconPath;
  bool Enabled = false;
  bool Downloads = false;
  std::vector<std::string> DownloadDomains;
  std::vector<std::string> DNSDomains;

  bool operator==(const appDefinition&) const = default;

  // True when the process path belongs to this app (exact executable or an ".exe" under a root).
  bool matches(std::string_view path) const;
  // The engine's expressions for this app's processes: one per executable, then one per root.
  std::vector<std::string> patterns() const;
};

// The routing policy stored in the router configuration.
struct gamePolicy {
  std::vector<appDefinition> Apps;
};

Json toJson(const appDefinition& d);
Result<appDefinition> appDefinitionFromJson(const Json& j);
Json toJson(const gamePolicy& p);
Result<gamePolicy> gamePolicyFromJson(const Json& j);

// Engine selector names of an app: "app:" + id and "download:" + id.
std::string selector(const appDefinition& d);
std::string downloadSelector(const appDefinition& d);

// Lexically cleaned path: "." and ".." resolved, duplicate and trailing separators removed.
// Backslash and slash both separate; a path with a drive letter or a leading backslash keeps
// backslashes, any other path slashes (the platform's own form).
std::string cleanAppPath(std::string_view path);
// The comparison and hashing key: the cleaned path with backslashes, lower-cased.
std::string canonicalPath(std::string_view path);
// True when the path lies strictly below root (a path equal to the root does not).
bool pathWithin(std::string_view path, std::string_view root);
// A drive-letter path ("C:\x"), a rooted path ("/x") or a network path ("\\host\share").
bool isAbsolutePath(std::string_view path);
// The last element of a path, either separator.
std::string pathBase(std::string_view path);
bool existingFile(const std::string& path);
bool existingDir(const std::string& path);
// An absolute, existing folder whose cleaned form is longer than 3 characters (no bare drive).
bool safeAppRoot(const std::string& path);
// kind + ":" + the first 12 bytes of SHA-256(canonicalPath(path)) as 24 hex characters.
std::string pathID(std::string_view kind, std::string_view path);
// A case-insensitive expression matching a path whose last element is one of the names.
std::string exePattern(const std::vector<std::string>& names);
// Escapes \ . + * ? ( ) | [ ] { } ^ $ with a backslash.
std::string escapeRegexText(std::string_view text);
// Browsers, messengers and installers of redistributable runtimes: never routed, offered or
// attributed.
bool isProtectedApp(std::string_view path);
// Any path that passes through a folder of redistributable installers.
inline constexpr const char* kRedistributablePattern =
    R"((?i)[\\/](?:_commonredist|redist|redistributables|directx|vcredist)[\\/])";
const std::vector<std::string>& protectedAppNames();
// The app that claims the path: an exact executable first, then folders by category
// ("game", "other", "launcher"). Null when none does.
const appDefinition* appForPath(const std::vector<appDefinition>& defs, std::string_view path);
// A catalogue prepared for many lookups, as the worker attributes every flow of every poll:
// each definition's paths are cleaned once and each looked-up path is cleaned and checked
// against the protected names once. find answers what appForPath answers (appForPath is one
// lookup in a fresh index). The definitions must outlive the index and stay unchanged.
class appIndex {
 public:
  explicit appIndex(const std::vector<appDefinition>& defs);
  const appDefinition* find(std::string_view path) const;

 private:
  struct prepared {
    const appDefinition* def;
    std::vector<std::string> exes;   // cleaned executables
    std::vector<std::string> roots;  // canonical roots, each ending in a backslash
  };
  std::vector<prepared> apps_;
  std::vector<const prepared*> byCategory_;  // games, then "other" apps, then launchers
};

// Equal apart from Enabled, Downloads and IconPath (compared as encoded JSON, so order counts).
bool sameDefinition(const appDefinition& a, const appDefinition& b);

bool equalFold(std::string_view a, std::string_view b);
std::string lowerASCII(std::string_view s);

}  // namespace kelvor::approuting
