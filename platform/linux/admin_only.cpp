#include "platform/admin_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvor::platform {

namespace {

Error securityError(const std::string& path, int code) {
  return Error::format("set security of %s: %s", path.c_str(), std::strerror(code));
}

Error restrictFd(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return securityError(path, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Error::format("set security of %s: not a file or folder", path.c_str());
  }
  // Owner first, then the mode: a chown by root clears set-id bits, and the mode that follows
  // is exact whatever the umask or the earlier bits were.
  if (::fchown(fd, 0, 0) != 0) return securityError(path, errno);
  if (::fchmod(fd, 0700) != 0) return securityError(path, errno);
  return Error();
}

}  // namespace

Error restrictToAdministrators(const std::string& path) {
  // O_NONBLOCK: a pipe planted at the path must not hold us up before it is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return securityError(path, errno);
  Error err = restrictFd(fd, path);
  ::close(fd);
  return err;
}

Error restrictToAdministrators(File& f) {
  if (f.fd_ < 0) return Error::format("set security of %s: file not open", f.path_.c_str());
  return restrictFd(f.fd_, f.path_);
}

Result<guardedPath> examineGuarded(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // The file layer's error, so a missing path is recognised as such.
    auto li = linkInfo(path);
    if (!li.ok()) return li.error();
    return Error::format("lstat %s: %s", path.c_str(), std::strerror(errno));
  }
  guardedPath g;
  g.directory = S_ISDIR(st.st_mode);
  g.regular = S_ISREG(st.st_mode);
  g.link = S_ISLNK(st.st_mode);
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky = g.directory && (st.st_mode & S_ISVTX) != 0;
  g.adminOnly = st.st_uid == 0 && (!othersWrite || sticky);
  return g;
}

}  // namespace kelvor::platform
