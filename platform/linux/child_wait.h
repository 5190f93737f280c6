// Waiting for a child of ours: on its pidfd when there is one (so a timeout is possible), then
// reaping it. Shared by the plain and the contained children.
#pragma once

#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace kelvor::platform {

// The child's exit code once it has ended within the timeout (128 + signal for a child ended
// by one); nothing while it runs. Without a pidfd it only looks, it does not wait.
inline std::optional<int> reapChild(pid_t pid, int pidfd, std::chrono::milliseconds timeout) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return std::nullopt;
  }
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, pidfd >= 0 ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

}  // namespace kelvor::platform
