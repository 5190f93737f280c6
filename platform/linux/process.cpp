/*
 * Holds Linux process helpers: the running executable's path, link resolution, pidfd-backed
 * process handles and a process's executable path. processImage opens a pidfd before it reads
 * /proc/<pid>/exe and returns both together, so the handle stays tied to the process whose path
 * was read. waitExit polls that pidfd to see the exit.
 */
#include "platform/process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kelvor::platform {

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error::format("executable path: %s", std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) {
    return Error::format("resolve %s: %s", path.c_str(), std::strerror(errno));
  }
  return std::string(buf);
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    close();
    // Ownership of the descriptor moves over, and the source is marked -1 so its destructor closes
    // nothing.
    native_ = o.native_;
    pid_ = o.pid_;
    o.native_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  close();
}

void ProcessHandle::close() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

bool ProcessHandle::waitExit(std::chrono::milliseconds timeout) const {
  if (native_ < 0) return false;
  struct pollfd p {
    static_cast<int>(native_), POLLIN, 0
  };
  // A pidfd becomes readable once its process exits, so one ready descriptor means the process has
  // exited. A timeout, a poll error or a missing handle all give false, and a negative timeout
  // waits without limit.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

Result<ProcessImage> processImage(ProcessId id) {
  // pid_t is a signed int, so 0 and ids above INT_MAX are refused before the cast.
  if (id == 0 || id > static_cast<ProcessId>(INT_MAX)) {
    return Error::format("open process %u: %s", id, std::strerror(ESRCH));
  }
  const pid_t pid = static_cast<pid_t>(id);
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return Error::format("open process %d: %s", pid, std::strerror(errno));
  // h closes the pidfd on every early return below.
  ProcessHandle h(fd, pid);
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return Error::format("image of process %d: %s", pid, std::strerror(errno));
  ProcessImage img;
  img.path.assign(buf, static_cast<size_t>(n));
  // A replaced executable reads as "<path> (deleted)"; the path itself is what callers compare.
  static const std::string kDeleted = " (deleted)";
  if (img.path.size() > kDeleted.size() &&
      img.path.compare(img.path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    // For example, "/usr/bin/app (deleted)" becomes "/usr/bin/app".
    img.path.resize(img.path.size() - kDeleted.size());
  }
  img.handle = std::move(h);
  return img;
}

ProcessId parentProcessId() {
  return static_cast<ProcessId>(::getppid());
}

// _exit skips atexit handlers and static destructors.
void exitProcessNow(int code) {
  ::_exit(code);
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give an empty string.
  return v ? std::string(v) : std::string();
}

}  // namespace kelvor::platform
