/*
 * Runs a program to completion and collects what it prints, and finds system tools in fixed
 * folders. runCommand gives the child /dev/null as input and one pipe for both output streams,
 * reads that pipe to its end, then reaps the child.
 */
#include "platform/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kelvor::platform {

Result<CommandResult> runCommand(const std::vector<std::string>& args) {
  if (args.empty()) return Error::make("run command: no program");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::format("pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Error::format("run %s: %s", args[0].c_str(), std::strerror(rc));
  }
  CommandResult r;
  char buf[4096];
  // Reading stops at end of file, which comes only once every write end is closed; the parent's
  // copy was closed just after the spawn so it cannot keep the loop waiting.
  while (true) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string findSystemTool(const std::string& name) {
  // The first folder holding an executable of that name wins; empty when none does.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

}  // namespace kelvor::platform
