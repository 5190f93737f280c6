/*
 * Finds per-user and system folders from environment variables with fixed fallbacks, and handles
 * slash-separated paths as plain strings. Only home, cleanPath and makeDirs consult anything
 * beyond their arguments: the user database, the working folder and the file system.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kelvor::platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// HOME, else the home folder the user database gives the effective user (services and
// processes started with a cleared environment have no HOME); empty when neither is known.
std::string home() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  // sysconf returns -1 when the size is indeterminate; 16 KiB is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  // A missing or relative home folder counts as unknown.
  if (!found->pw_dir || found->pw_dir[0] != '/') return "";
  return found->pw_dir;
}

std::string fromEnvOr(const char* name, const std::string& fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

}  // namespace

std::string localAppDataDir() {
  std::string h = home();
  // With no home and no LOCALAPPDATA the result is empty, not a relative path.
  return fromEnvOr("LOCALAPPDATA", h.empty() ? std::string() : h + "/.local/share");
}

std::string roamingAppDataDir() {
  std::string h = home();
  return fromEnvOr("APPDATA", h.empty() ? std::string() : h + "/.config");
}

std::string programDataDir() {
  return fromEnvOr("PROGRAMDATA", "/var/lib");
}
std::string programFilesDir() {
  return fromEnvOr("ProgramFiles", "/opt");
}
std::string tempDir() {
  return fromEnvOr("TEMP", "/tmp");
}
std::string commonProgramsDir() {
  return programDataDir() + "/Microsoft/Windows/Start Menu/Programs";
}
std::string publicDesktopDir() {
  return fromEnvOr("PUBLIC", "/home/Public") + "/Desktop";
}

std::string joinPath(std::string_view a, std::string_view b) {
  // When one side is empty, the other is returned unchanged.
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

std::string dirName(std::string_view path) {
  size_t pos = path.find_last_of('/');
  // With no slash, "file" gives "."; "/file" gives "/" and "a/b/c" gives "a/b".
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string baseName(std::string_view path) {
  size_t pos = path.find_last_of('/');
  // A trailing slash yields an empty name: "a/b/" gives "".
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string cleanPath(std::string_view path) {
  std::string abs(path);
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) abs = joinPath(cwd, abs);
  }
  std::vector<std::string> parts;
  size_t i = 0;
  // The <= lets the segment after the last slash be taken. ".." pops one segment and is ignored at
  // the root, so "/a/./b/../c" gives "/a/c" and "/../x" gives "/x".
  while (i <= abs.size()) {
    size_t j = abs.find('/', i);
    if (j == std::string::npos) j = abs.size();
    std::string part = abs.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  // An existing entry ends the recursion, with true only if it is a folder.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (!makeDirs(parent, mode)) return false;
  }
  // EEXIST is tolerated in case the folder appeared between the stat and the mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return true;
}

}  // namespace kelvor::platform
