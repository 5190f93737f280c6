// Runs a piece of a test as an ordinary local user: a forked child that drops every right of
// root before it acts, so what it may do is exactly what such a user may do.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace kelvor::testlab {

inline constexpr uid_t kOrdinaryUser = 65534;  // nobody: a user with no rights of its own

// Runs fn as the ordinary user; answers what fn returns (by convention the errno of the
// attempt, 0 when it succeeded), 255 when the rights could not be dropped.
inline int asOrdinaryUser(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOrdinaryUser) != 0 ||
        ::setuid(kOrdinaryUser) != 0) {
      _exit(255);
    }
    _exit(fn());
  }
  if (pid < 0) return 255;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

// The errno of a call that answers 0 on success.
inline int errnoOf(int rc) {
  return rc == 0 ? 0 : errno;
}

}  // namespace kelvor::testlab
