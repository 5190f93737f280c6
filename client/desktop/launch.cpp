/*
 * Builds the companion's command line and starts the companion as the desktop user, after checking
 * the file on disk against the digest recorded when it was written. The descriptor opened for that
 * check is the one handed to the start, and every path after the open closes it.
 */
#include "client/desktop/launch.h"

#include "internal/base/encoding.h"
#include "platform/folders.h"
#include "platform/session.h"
#include "platform/spawn.h"

namespace kelvor::desktop {

// With portable false, ("/d/K.exe", "P", 42, "/opt/Kelvor.exe") gives seven arguments; portable
// adds "-portable" as an eighth.
std::vector<std::string> desktopArgs(const std::string& helperPath, const std::string& pipe,
                                     platform::ProcessId parent, const std::string& corePath,
                                     bool portable) {
  std::vector<std::string> args = {helperPath, "-pipe", pipe, "-parent", std::to_string(parent),
                                   "-core",    corePath};
  if (portable) args.push_back("-portable");
  return args;
}

Result<platform::ProcessId> launchDesktopHelper(const HelperFile& helper, const std::string& pipe,
                                                const std::string& corePath, bool portable) {
  auto user = platform::desktopUser();
  if (!user) return Error::withCause("Windows desktop is unavailable", user.error());
  // Refused before any file is opened, so nothing is started in an elevated session.
  if (platform::userElevated(*user)) return Error::make("desktop session is elevated");

  auto opened = platform::openProgramFile(helper.path);
  if (!opened) return Error::wrap("start desktop helper: ", opened.error());
  int fd = *opened;
  auto content = platform::readProgramFile(fd, kMaxDesktopHelper);
  if (!content) {
    platform::closeProgramFile(fd);
    return Error::wrap("read desktop helper: ", content.error());
  }
  // Compared with the digest from ensureDesktopBinary, so a file replaced since it was written is
  // not run.
  if (sha256Hex(*content) != helper.sha256) {
    platform::closeProgramFile(fd);
    return Error::make("desktop helper changed on disk");
  }
  platform::UserLaunch launch;
  launch.exeFd = fd;
  launch.argv = desktopArgs(helper.path, pipe, platform::currentProcessId(), corePath, portable);
  launch.env = platform::userEnvironment(*user);
  launch.workDir = platform::dirName(helper.path);
  auto pid = platform::startAsUser(*user, launch);
  platform::closeProgramFile(fd);
  if (!pid) return Error::wrap("start desktop helper: ", pid.error());
  return *pid;
}

}  // namespace kelvor::desktop
