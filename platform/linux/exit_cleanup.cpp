// The watcher is forked without an exec until its command runs, so between fork and exec it
// uses only calls that are safe in the child of a threaded process: everything it needs is
// prepared before the fork.
#include "platform/exit_cleanup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvor::platform {

namespace {

constexpr char kCalledOff = 'x';

}  // namespace

Result<ExitCleanup> ExitCleanup::arm(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return Error::make("exit clean-up: the command needs a full path");
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* noEnv[] = {nullptr};
  rlimit lim{};
  int maxFd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                  ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536))
                  : 65536;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error::format("exit clean-up: pipe: %s", std::strerror(errno));
  }
  // The watcher says on this pipe that it has left our session; until then a kill of our
  // process group would take it along.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error::format("exit clean-up: pipe: %s", std::strerror(e));
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {fds[0], fds[1], ready[0], ready[1]}) ::close(fd);
    if (null >= 0) ::close(null);
    return Error::format("exit clean-up: fork: %s", std::strerror(e));
  }
  if (pid == 0) {
    // A session of its own: a kill of this process's group does not reach the watcher, and
    // nothing but the read end stays open (an inherited adapter or socket would outlive us).
    ::setsid();
    (void)!::write(ready[1], "r", 1);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    for (int fd = 3; fd < maxFd; fd++) {
      if (fd != fds[0]) ::close(fd);
    }
    char c = 0;
    ssize_t n;
    do {
      n = ::read(fds[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && c == kCalledOff) ::_exit(0);
    ::execve(args[0], args.data(), noEnv);
    ::_exit(127);
  }
  ::close(fds[0]);
  ::close(ready[1]);
  if (null >= 0) ::close(null);
  char r;
  while (::read(ready[0], &r, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  ExitCleanup out;
  out.pipe_ = fds[1];
  out.watcher_ = pid;
  return out;
}

ExitCleanup::ExitCleanup(ExitCleanup&& other) noexcept
    : pipe_(std::exchange(other.pipe_, -1)), watcher_(std::exchange(other.watcher_, 0)) {}

ExitCleanup& ExitCleanup::operator=(ExitCleanup&& other) noexcept {
  if (this != &other) {
    finish(true);
    pipe_ = std::exchange(other.pipe_, -1);
    watcher_ = std::exchange(other.watcher_, 0);
  }
  return *this;
}

ExitCleanup::~ExitCleanup() {
  finish(true);
}

void ExitCleanup::disarm() {
  finish(false);
}

void ExitCleanup::runNow() {
  finish(true);
}

void ExitCleanup::finish(bool run) {
  if (pipe_ < 0) return;
  if (!run) (void)!::write(pipe_, &kCalledOff, 1);
  ::close(pipe_);
  pipe_ = -1;
  int status = 0;
  while (::waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
  }
  watcher_ = 0;
}

}  // namespace kelvor::platform
