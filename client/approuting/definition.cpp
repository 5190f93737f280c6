/*
 * Cleans Windows and POSIX style paths lexically and decides which app definition an executable
 * path belongs to. A path is cleaned, then folded to a lowercase backslash form for prefix tests;
 * it belongs to an app when its cleaned form equals one of the app's executables, or when it is an
 * absolute .exe below one of the app's roots with an allowed name. Names on the protected list or
 * the redistributable pattern are refused by matches and by appIndex::find. appIndex prepares the
 * compared forms once for repeated lookups, patterns() renders the same rules as case-insensitive
 * regular expressions, and the rest converts definitions and the game policy to and from JSON.
 */
#include "client/approuting/definition.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "platform/file.h"

namespace kelvor::approuting {

namespace {

bool isSep(char c) {
  return c == '\\' || c == '/';
}

// A letter followed by a colon, as in C: or d:; the path need not continue after it.
bool hasDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

// Compiled once on first use from the fixed name list and shared by every later call.
const RE2& protectedPattern() {
  static const RE2 re(exePattern(protectedAppNames()));
  return re;
}

const RE2& redistPattern() {
  static const RE2 re(kRedistributablePattern);
  return re;
}

std::string trimRightSeps(std::string s) {
  while (!s.empty() && isSep(s.back())) s.pop_back();
  return s;
}

}  // namespace

// Case is ignored only for ASCII letters, through tolower; strings of different byte length are
// never equal.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string cleanAppPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool windows = hasDrive(path) || path.front() == '\\';
  const char sep = windows ? '\\' : '/';
  std::string prefix;
  std::string_view rest = path;
  if (hasDrive(path)) {
    prefix = std::string(path.substr(0, 2));
    rest = path.substr(2);
  } else if (path.size() >= 2 && isSep(path[0]) && isSep(path[1]) && windows) {
    // A network path keeps its two leading separators.
    prefix = "\\";
    // The rest starts at the second separator, so it counts as rooted and one more backslash
    // follows the prefix: \\srv\share\..\x becomes \\srv\x.
    rest = path.substr(1);
  }
  // Rootedness is judged after the drive, so C:\x is rooted while C:x stays relative.
  const bool rooted = !rest.empty() && isSep(rest.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Looping up to i equal to the size handles the last part, which is empty after a trailing
  // separator and then dropped.
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    // A .. removes the previous real part; at the root there is nothing to climb and it is
    // dropped, while a relative path keeps it, so ../a stays ../a.
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = prefix;
  if (rooted) out.push_back(sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  // Everything cancelled out, as in a/.., so the current directory stands for it.
  if (out.empty()) return ".";
  return out;
}

// Cleaned, all slashes turned to backslashes and lowercased, so /Opt/Store and \opt\store give the
// same \opt\store.
std::string canonicalPath(std::string_view path) {
  std::string c = cleanAppPath(path);
  std::replace(c.begin(), c.end(), '/', '\\');
  return lowerASCII(c);
}

// True only for paths strictly below root: the root gets one trailing backslash, so
// /opt/store/a.exe is within /opt/store, but /opt/store itself and /opt/storefront/a.exe are not.
bool pathWithin(std::string_view path, std::string_view root) {
  std::string p = canonicalPath(path);
  std::string r = trimRightSeps(canonicalPath(root)) + "\\";
  return p.size() >= r.size() && p.compare(0, r.size(), r) == 0;
}

// Accepts /x, a leading double backslash, or a drive with a separator as in C:\x or C:/x; C:x and
// a single leading backslash count as relative.
bool isAbsolutePath(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '/') return true;
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
  return hasDrive(path) && path.size() >= 3 && isSep(path[2]);
}

// A path with no separator comes back whole, and an empty one as ".".
std::string pathBase(std::string_view path) {
  std::string c = cleanAppPath(path);
  size_t cut = c.find_last_of("\\/");
  return cut == std::string::npos ? c : c.substr(cut + 1);
}

// An empty path, any lookup error and a directory all give false.
bool existingFile(const std::string& path) {
  if (path.empty()) return false;
  auto info = platform::fileInfo(path);
  return info.ok() && !info->directory;
}

bool existingDir(const std::string& path) {
  if (path.empty()) return false;
  auto info = platform::fileInfo(path);
  return info.ok() && info->directory;
}

bool safeAppRoot(const std::string& path) {
  if (!isAbsolutePath(path)) return false;
  if (trimRightSeps(cleanAppPath(path)).size() <= 3) return false;
  return existingDir(path);
}

// Hashing the canonical form gives case and separator variants of one path the same id; the first
// 12 digest bytes become 24 hex digits after the kind and a colon.
std::string pathID(std::string_view kind, std::string_view path) {
  Bytes digest = sha256(canonicalPath(path));
  digest.resize(12);
  return std::string(kind) + ":" + hexEncode(digest);
}

// Backslash-escapes regex metacharacters byte by byte; characters not listed, such as / and -,
// pass unchanged.
std::string escapeRegexText(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Matches a name as the whole string or as the last component after either separator, ignoring
// case: for {a.exe} the result is (?i)(?:^|[\\/])(?:a\.exe)$, which matches C:\x\A.EXE but not
// xa.exe.
std::string exePattern(const std::vector<std::string>& names) {
  std::string out = R"((?i)(?:^|[\\/])(?:)";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back('|');
    out += escapeRegexText(names[i]);
  }
  out += ")$";
  return out;
}

const std::vector<std::string>& protectedAppNames() {
  static const std::vector<std::string> names = {
      "chrome.exe",         "msedge.exe",   "firefox.exe", "brave.exe",     "opera.exe",
      "vivaldi.exe",        "arc.exe",      "zen.exe",     "browser.exe",   "iexplore.exe",
      "msedgewebview2.exe", "telegram.exe", "ayugram.exe", "kotatogram.exe"};
  return names;
}

// The raw path is matched, before any cleaning.
bool isProtectedApp(std::string_view path) {
  re2::StringPiece p(path.data(), path.size());
  return RE2::PartialMatch(p, protectedPattern()) || RE2::PartialMatch(p, redistPattern());
}

namespace {

// A looked-up path in the forms the rules compare.
struct lookedUpPath {
  bool protectedApp;
  bool folderCandidate;  // absolute, not protected, an ".exe"
  std::string clean;
  std::string canonical;
  std::string base;
};

// Each compared form is computed once per lookup; canonical repeats canonicalPath but starts from
// the already cleaned path.
lookedUpPath lookUp(std::string_view path) {
  lookedUpPath p;
  p.protectedApp = isProtectedApp(path);
  p.clean = cleanAppPath(path);
  p.canonical = p.clean;
  std::replace(p.canonical.begin(), p.canonical.end(), '/', '\\');
  p.canonical = lowerASCII(p.canonical);
  size_t cut = p.clean.find_last_of("\\/");
  p.base = cut == std::string::npos ? p.clean : p.clean.substr(cut + 1);
  // The size check keeps substr from starting before the name; the .exe ending is compared
  // ignoring case.
  p.folderCandidate = !path.empty() && isAbsolutePath(path) && !p.protectedApp &&
                      p.base.size() >= 4 &&
                      equalFold(std::string_view(p.base).substr(p.base.size() - 4), ".exe");
  return p;
}

// The cleaned path is compared with cleaned executables, ignoring ASCII case only.
bool exactMatch(const std::vector<std::string>& exes, const lookedUpPath& p) {
  return std::any_of(exes.begin(), exes.end(),
                     [&](const std::string& exe) { return equalFold(p.clean, exe); });
}

// An ".exe" strictly under one of the roots whose name is one of the app's process names (any
// name when it lists none).
bool folderMatch(const appDefinition& d, const std::vector<std::string>& roots,
                 const lookedUpPath& p) {
  if (!p.folderCandidate) return false;
  for (const auto& r : roots) {
    // Roots end in a backslash, so this prefix test admits only paths below the root, at any
    // depth.
    if (p.canonical.size() < r.size() || p.canonical.compare(0, r.size(), r) != 0) continue;
    if (d.ProcessNames.empty()) return true;
    for (const auto& name : d.ProcessNames) {
      if (equalFold(p.base, name)) return true;
    }
  }
  return false;
}

std::vector<std::string> cleanedExecutables(const appDefinition& d) {
  std::vector<std::string> out;
  for (const auto& exe : d.Executables) out.push_back(cleanAppPath(exe));
  return out;
}

std::vector<std::string> canonicalRoots(const appDefinition& d) {
  std::vector<std::string> out;
  for (const auto& root : d.Roots) out.push_back(trimRightSeps(canonicalPath(root)) + "\\");
  return out;
}

}  // namespace

// Empty, relative and protected paths are refused before either rule, and an exact executable is
// tried before the folders. The cleaned forms are rebuilt on each call.
bool appDefinition::matches(std::string_view path) const {
  lookedUpPath p = lookUp(path);
  if (path.empty() || !isAbsolutePath(path) || p.protectedApp) return false;
  return exactMatch(cleanedExecutables(*this), p) || folderMatch(*this, canonicalRoots(*this), p);
}

std::vector<std::string> appDefinition::patterns() const {
  std::vector<std::string> out;
  for (const auto& exe : Executables) {
    // The whole cleaned executable path, escaped and anchored at both ends.
    out.push_back("(?i)^" + escapeRegexText(cleanAppPath(exe)) + "$");
  }
  for (const auto& root : Roots) {
    std::string clean = trimRightSeps(cleanAppPath(root));
    // The separator follows the root's own form: backslash for drive paths, slash for the
    // platform's rooted paths, so the engine sees the paths the system reports.
    const char sep = (hasDrive(clean) || (!clean.empty() && clean.front() == '\\')) ? '\\' : '/';
    // Root plus one separator, so only paths below it match: root /games/g with names {g.exe}
    // gives (?i)^/games/g/(?:[^\\/]+[\\/])*(?:g\.exe)$, which accepts /games/g/bin/g.exe.
    std::string p = "(?i)^" + escapeRegexText(clean + sep);
    if (!ProcessNames.empty()) {
      p += R"((?:[^\\/]+[\\/])*(?:)";
      for (size_t i = 0; i < ProcessNames.size(); ++i) {
        if (i > 0) p.push_back('|');
        p += escapeRegexText(ProcessNames[i]);
      }
      p += ")$";
    } else {
      // Without names, any path below the root that ends in .exe, ignoring case.
      p += R"(.+\.exe$)";
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The index keeps pointers to the elements of defs, so defs must outlive it and must not be
// resized; byCategory_ points into apps_, which is not changed once it is filled.
appIndex::appIndex(const std::vector<appDefinition>& defs) {
  apps_.reserve(defs.size());
  for (const auto& d : defs) apps_.push_back({&d, cleanedExecutables(d), canonicalRoots(d)});
  // Folder matching tries games, then other, then launchers, so a path under both a game's and a
  // launcher's root goes to the game; apps of any other category are found only by exact
  // executable.
  for (std::string_view category : {"game", "other", "launcher"}) {
    for (const auto& a : apps_) {
      if (a.def->Category == category) byCategory_.push_back(&a);
    }
  }
}

const appDefinition* appIndex::find(std::string_view path) const {
  lookedUpPath p = lookUp(path);
  if (!p.protectedApp) {
    for (const auto& a : apps_) {
      // The first app in defs order with an exact executable wins, and any exact match beats every
      // folder match.
      if (exactMatch(a.exes, p)) return a.def;
    }
  }
  // The folders by category; an exact executable was looked for above already.
  for (const prepared* a : byCategory_) {
    if (folderMatch(*a->def, a->roots, p)) return a->def;
  }
  return nullptr;
}

// Builds a fresh index for each call; repeated lookups over one list can share a single appIndex.
const appDefinition* appForPath(const std::vector<appDefinition>& defs, std::string_view path) {
  return appIndex(defs).find(path);
}

// Equal when the two differ at most in Enabled, Downloads and IconPath; the rest is compared
// through its serialized JSON, so the order of list entries counts.
bool sameDefinition(const appDefinition& a, const appDefinition& b) {
  appDefinition x = a;
  appDefinition y = b;
  x.Enabled = y.Enabled = false;
  x.Downloads = y.Downloads = false;
  x.IconPath.clear();
  y.IconPath.clear();
  return marshal(toJson(x)) == marshal(toJson(y));
}

// For id launcher:store the names are app:launcher:store and download:launcher:store.
std::string selector(const appDefinition& d) {
  return "app:" + d.ID;
}

std::string downloadSelector(const appDefinition& d) {
  return "download:" + d.ID;
}

Json toJson(const appDefinition& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["category"] = d.Category;
  setIfNotEmpty(j, "executables", d.Executables);
  setIfNotEmpty(j, "roots", d.Roots);
  setIfNotEmpty(j, "process_names", d.ProcessNames);
  setIfNotEmpty(j, "icon_path", d.IconPath);
  j["enabled"] = d.Enabled;
  j["downloads"] = d.Downloads;
  setIfNotEmpty(j, "download_domains", d.DownloadDomains);
  setIfNotEmpty(j, "dns_domains", d.DNSDomains);
  return j;
}

// Missing keys keep their defaults; a library exception from reading a value comes back as an
// error naming the definition.
Result<appDefinition> appDefinitionFromJson(const Json& j) {
  if (!j.is_object()) return Error::make("app definition: not an object");
  appDefinition d;
  try {
    getIfPresent(j, "id", d.ID);
    getIfPresent(j, "name", d.Name);
    getIfPresent(j, "category", d.Category);
    getIfPresent(j, "executables", d.Executables);
    getIfPresent(j, "roots", d.Roots);
    getIfPresent(j, "process_names", d.ProcessNames);
    getIfPresent(j, "icon_path", d.IconPath);
    getIfPresent(j, "enabled", d.Enabled);
    getIfPresent(j, "downloads", d.Downloads);
    getIfPresent(j, "download_domains", d.DownloadDomains);
    getIfPresent(j, "dns_domains", d.DNSDomains);
  } catch (const nlohmann::json::exception& e) {
    return Error::format("app definition: %s", e.what());
  }
  return d;
}

Json toJson(const gamePolicy& p) {
  Json j = Json::object();
  // This version keeps no separate library or executable lists; readers of older files
  // expect the keys to be present.
  j["libraries"] = nullptr;
  j["executables"] = nullptr;
  // An empty app list leaves the apps key out, which gamePolicyFromJson reads back as an empty
  // policy.
  if (!p.Apps.empty()) {
    Json apps = Json::array();
    for (const auto& a : p.Apps) apps.push_back(toJson(a));
    j["apps"] = std::move(apps);
  }
  return j;
}

Result<gamePolicy> gamePolicyFromJson(const Json& j) {
  if (!j.is_object()) return Error::make("game policy: not an object");
  gamePolicy p;
  auto it = j.find("apps");
  // A missing or null apps key means an empty policy, not an error.
  if (it == j.end() || it->is_null()) return p;
  if (!it->is_array()) return Error::make("game policy: apps is not a list");
  // The first malformed entry fails the whole policy, and the entries read before it are not
  // returned.
  for (const auto& a : *it) {
    auto d = appDefinitionFromJson(a);
    if (!d.ok()) return d.error();
    p.Apps.push_back(std::move(*d));
  }
  return p;
}

}  // namespace kelvor::approuting
