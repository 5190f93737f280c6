/*
 * Starts a program in its own process group, with stdin from a pipe or /dev/null and stdout and
 * stderr going to a file or /dev/null. It tears that group down when the ContainedProcess goes
 * away. start forks, sets up the child and execs it, while the parent keeps the pid, a pidfd and
 * the write end of the pipe. wait caches the exit status from reapChild, so later waits and kills
 * know the child is gone. terminate sends SIGTERM first and falls back to killGroup. A move hands
 * the pid and descriptors over and leaves the source with pid 0, which every method treats as no
 * process.
 */
#include "platform/job.h"

#include "platform/linux/child_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Passed to execve, so the child gets the parent's environment unchanged.
extern char** environ;

namespace kelvor::platform {

ContainedProcess::ContainedProcess(ContainedProcess&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), stdin_(o.stdin_), status_(o.status_) {
  o.pid_ = 0;
  o.pidfd_ = -1;
  o.stdin_ = -1;
}

ContainedProcess& ContainedProcess::operator=(ContainedProcess&& o) noexcept {
  if (this != &o) {
    // The child this object already holds is killed and reaped before it takes over o's, so
    // assignment never leaves that child running unowned.
    killGroup();
    reset();
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    stdin_ = o.stdin_;
    status_ = o.status_;
    o.pid_ = 0;
    o.pidfd_ = -1;
    o.stdin_ = -1;
  }
  return *this;
}

ContainedProcess::~ContainedProcess() {
  killGroup();
  reset();
}

void ContainedProcess::reset() {
  closeStdin();
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

void ContainedProcess::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

std::optional<int> ContainedProcess::wait(std::chrono::milliseconds timeout) {
  // Once a status is cached, or when there is no child, wait returns at once without touching the
  // pidfd.
  if (status_ || pid_ == 0) return status_;
  status_ = reapChild(static_cast<pid_t>(pid_), pidfd_, timeout);
  return status_;
}

std::pair<int, bool> ContainedProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ == 0) return {0, false};
  if (!status_) ::kill(static_cast<pid_t>(pid_), SIGTERM);
  if (auto code = wait(grace)) {
    // Anything the child started in its group goes with it.
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    return {*code, false};
  }
  killGroup();
  // When even the wait inside killGroup finds no status, the result is 128 + SIGKILL, which is
  // 137, as a shell reports a killed program.
  return {status_.value_or(128 + SIGKILL), true};
}

void ContainedProcess::killGroup() {
  if (pid_ == 0) return;
  // The group id is the child's id; the group may outlive the child, so it is killed either way.
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  if (!status_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    (void)wait(std::chrono::milliseconds(5000));
  }
}

Result<ContainedProcess> ContainedProcess::start(const containedOptions& opt) {
  std::vector<std::string> argText{opt.path};
  argText.insert(argText.end(), opt.args.begin(), opt.args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1};
  // Every descriptor here is opened with O_CLOEXEC. In the child, dup2 onto 0, 1 and 2 clears that
  // flag on the copies only, so just the three standard streams reach the new program.
  if (opt.stdinPipe && ::pipe2(in, O_CLOEXEC) != 0) {
    return Error::format("start %s: pipe: %s", opt.path.c_str(), std::strerror(errno));
  }
  int out = -1;
  if (!opt.outputPath.empty()) {
    out = ::open(
        opt.outputPath.c_str(),
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (opt.truncateOutput ? O_TRUNC : 0),
        0600);
  } else {
    out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto closeAll = [&] {
    for (int fd : {in[0], in[1], out, nul}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (out < 0 || nul < 0) {
    int e = errno;
    closeAll();
    return Error::format("start %s: open output: %s", opt.path.c_str(), std::strerror(e));
  }
  const pid_t parent = ::getpid();
  // If the parent dies, SIGTERM gives the child a chance to clean up, while SIGKILL ends it at
  // once.
  const int deathSignal = opt.politeParentDeath ? SIGTERM : SIGKILL;
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    return Error::format("start %s: %s", opt.path.c_str(), std::strerror(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, deathSignal);
    if (::getppid() != parent) ::_exit(127);  // the starter is already gone
    ::dup2(opt.stdinPipe ? in[0] : nul, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The child inherits the parent's signal mask and any ignored SIGPIPE across exec; both are
    // reset so the program starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(opt.path.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  // Set from both sides so that a kill of the group cannot miss a child that is not there yet.
  ::setpgid(pid, pid);
  if (in[0] >= 0) ::close(in[0]);
  ::close(out);
  ::close(nul);
  ContainedProcess c;
  c.pid_ = static_cast<ProcessId>(pid);
  // On failure, pidfd_open returns -1, and that value is stored as the pidfd.
  c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  c.stdin_ = in[1];
  return c;
}

}  // namespace kelvor::platform
