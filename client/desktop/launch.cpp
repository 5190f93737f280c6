#include "client/desktop/launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/encoding.h"
#include "platform/folders.h"
#include "platform/session.h"

namespace kelvor::desktop {

namespace {

// Reads the whole open file for its digest.
Result<std::string> fdSHA256(int fd) {
  std::string data;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::format("read desktop helper: %s", std::strerror(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    off += n;
    if (data.size() > kMaxDesktopHelper) break;
  }
  return sha256Hex(data);
}

}  // namespace

std::vector<std::string> desktopArgs(const std::string& helperPath, const std::string& pipe,
                                     pid_t parent, const std::string& corePath, bool portable) {
  std::vector<std::string> args = {helperPath, "-pipe", pipe, "-parent", std::to_string(parent),
                                   "-core",    corePath};
  if (portable) args.push_back("-portable");
  return args;
}

Result<pid_t> launchDesktopHelper(const HelperFile& helper, const std::string& pipe,
                                  const std::string& corePath, bool portable) {
  auto user = platform::desktopUser();
  if (!user) return Error::withCause("Windows desktop is unavailable", user.error());
  if (platform::userElevated(*user)) return Error::make("desktop session is elevated");

  int fd = ::open(helper.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return Error::format("start desktop helper: open %s: %s", helper.path.c_str(),
                         std::strerror(errno));
  }
  auto digest = fdSHA256(fd);
  if (!digest || *digest != helper.sha256) {
    ::close(fd);
    return digest ? Error::make("desktop helper changed on disk") : digest.error();
  }
  platform::UserLaunch launch;
  launch.exeFd = fd;
  launch.argv = desktopArgs(helper.path, pipe, ::getpid(), corePath, portable);
  launch.env = platform::userEnvironment(*user);
  launch.workDir = platform::dirName(helper.path);
  auto pid = platform::startAsUser(*user, launch);
  ::close(fd);
  if (!pid) return Error::wrap("start desktop helper: ", pid.error());
  return *pid;
}

}  // namespace kelvor::desktop
