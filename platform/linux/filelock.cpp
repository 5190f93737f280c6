/*
 * FileLock holds an exclusive flock on a file opened by path. The lock is released by closing the
 * descriptor, on unlock, on destruction or on move assignment. tryLock never waits.
 */
#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvor::platform {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // The lock held before is released first.
    unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  unlock();
}

void FileLock::unlock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
  fd_ = -1;
}

const Error& errLockHeld() {
  static const Error e = Error::make("lock held elsewhere");
  return e;
}

Result<FileLock> FileLock::tryLock(const std::string& path) {
  // The lock file is created if missing and is not removed on unlock; O_NOFOLLOW refuses a link at
  // the path.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::format("open lock %s: %s", path.c_str(), std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    // EWOULDBLOCK means another holder has the lock, and only that case gets the shared
    // errLockHeld cause.
    if (e == EWOULDBLOCK) {
      return Error::withCause(strformat("%s is locked by another process", path.c_str()),
                              errLockHeld());
    }
    return Error::format("lock %s: %s", path.c_str(), std::strerror(e));
  }
  return FileLock(fd);
}

}  // namespace kelvor::platform
