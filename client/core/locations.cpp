#include "client/core/locations.h"

#include <cstdio>
#include <cstdlib>

#include "client/core/portable.h"
#include "client/core/version.h"
#include "platform/fileio.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace kelvor::core {

using platform::joinPath;

std::string userDataDir() {
  if (isPortableEdition()) return joinPath(executableDir(), "data");
  std::string local = platform::localAppDataDir();
  if (local.empty()) return "";
  return joinPath(local, "Kelvor");
}

std::string stateDir() {
  if (isPortableEdition()) return userDataDir();
  std::string roaming = platform::roamingAppDataDir();
  if (roaming.empty()) return joinPath(platform::tempDir(), "Kelvor");
  return joinPath(roaming, "Kelvor");
}

std::string programData() {
  return joinPath(platform::programDataDir(), isPortableEdition() ? "KelvorPortable" : "Kelvor");
}

std::string installDir() {
  return joinPath(platform::programFilesDir(), "Kelvor");
}

std::string installedExe() {
  return joinPath(installDir(), "Kelvor.exe");
}

std::string executableDir() {
  auto exe = platform::executablePath();
  if (!exe.ok()) {
    std::fprintf(stderr, "cannot resolve Kelvor executable: %s\n", exe.error().message().c_str());
    std::abort();
  }
  return platform::dirName(*exe);
}

std::string configPath() {
  return joinPath(programData(), "Kelvor.conf.dpapi");
}

Error ensureDataDir() {
  // The portable edition's machine folder is the protected one its writer checks; its
  // service runs from there.
  if (isPortableEdition()) return securePortableDirectory(programData());
  std::string dir = programData();
  // The owner-only mode stands for the descriptor: the owner (root, the administrators) has
  // full access and nobody else has any. A folder someone else made or owns is refused: the
  // tunnel configuration and the service's files would be theirs to swap.
  return platform::makeAdminDir(dir, 0700);
}

namespace {
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
}  // namespace

bool isInstalledCopy(std::string_view exe) {
  if (isPortableEdition() || exe.empty()) return false;
  return lower(platform::cleanPath(exe)) == lower(platform::cleanPath(installedExe()));
}

bool installPathWithin(std::string_view root, std::string_view path) {
  std::string r = platform::cleanPath(root), p = platform::cleanPath(path);
  if (r == "/") return p != "/";
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace kelvor::core
