/*
 * Starts and tracks child processes. startProcess builds the environment and argument vectors,
 * launches the program with posix_spawn in a session of its own, then opens a pidfd for it. Child
 * keeps the pid, that descriptor and the exit status once it is known; wait asks reapChild only
 * until a status is recorded, and kill sends nothing after that.
 */
#include "platform/spawn.h"

#include "platform/linux/child_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace kelvor::platform {

// The moved-from object is left with pid 0 and fd -1, so its destructor closes nothing and its
// wait returns no status.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = o.pid_;
    fd_ = o.fd_;
    status_ = o.status_;
    o.pid_ = 0;
    o.fd_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // A recorded status is returned again without waiting; pid 0 means the object was moved from or
  // never started.
  if (status_) return status_;
  if (pid_ == 0) return std::nullopt;
  status_ = reapChild(static_cast<pid_t>(pid_), fd_, timeout);
  return status_;
}

void Child::kill() {
  if (pid_ != 0 && !status_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

Result<Child> startProcess(const spawnOptions& opt) {
  // Entries of opt.env replace inherited variables of the same name; inherited entries without '='
  // are dropped, and the map sorts the result by name.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opt.env) env[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers stay valid because envText is not changed after this point.
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv[0] is the program path itself, followed by opt.args.
  std::vector<std::string> argText{opt.path};
  argText.insert(argText.end(), opt.args.begin(), opt.args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: no terminal of ours, and it lives on when we end.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  // An empty mask keeps the child from inheriting signals this thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opt.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::format("start %s: %s", opt.path.c_str(), std::strerror(rc));
  Child c;
  c.pid_ = static_cast<ProcessId>(pid);
  // fd_ is -1 when pidfd_open fails; the Child is still returned with its pid.
  c.fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return c;
}

uint32_t currentProcessId() {
  return static_cast<uint32_t>(::getpid());
}

void unsetEnv(const char* name) {
  ::unsetenv(name);
}

}  // namespace kelvor::platform
