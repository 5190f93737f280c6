// Desktop sessions and process tokens: who the desktop user is, whether two processes share a
// session, whether this process runs elevated, and starting a program as the desktop user with
// that user's ids, groups and a fresh environment (never the caller's privileges).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "platform/process.h"

namespace kelvor::platform {

struct DesktopUser {
  UserId uid = 0;
  GroupId gid = 0;
  std::string name;
  std::string home;
  std::string shell;
  std::vector<GroupId> groups;  // supplementary groups, the primary one included
};

// The user whose desktop this is: KELVOR_DEV_DESKTOP_USER (name or id, developer builds), else
// the user who started this program through sudo or pkexec (SUDO_UID, PKEXEC_UID), else the
// user whose login session it runs in, else the one user with a session bus socket under
// /run/user. An error when there is none, and when several users have a session bus and nothing
// else tells them apart: guessing would hand one user's window to another.
Result<DesktopUser> desktopUser();

// The one user other than root with a session bus socket in `runDir` ("<runDir>/<uid>/bus");
// none when there is no such socket, an error when several users have one.
Result<std::optional<UserId>> sessionBusOwner(const std::string& runDir);

// The user this process acts as (on Linux its effective user id).
UserId processUserId();

// Elevated means running with root's user id.
bool processElevated();
bool userElevated(const DesktopUser& user);

// The login session a process belongs to; an error when it cannot be read.
Result<std::string> processSession(ProcessId pid);
// True when the process belongs to the caller's login session; false when either is unknown.
bool sameSession(ProcessId pid);

// The environment a program of `user` starts with: the user's own variables (home, name,
// shell, a plain PATH, the runtime folder and the session bus), nothing of the caller's.
std::vector<std::string> userEnvironment(const DesktopUser& user);

// What the kernel says a process runs: the image's path (a replaced or removed image reads as
// the old path with " (deleted)" after it) and the identity of the file itself.
struct ProcessExecutable {
  std::string path;
  uint64_t volume = 0;
  uint64_t index = 0;
};
// An error whose cause is kAccessDenied() when the process belongs to another user whose
// image this process may not read.
Result<ProcessExecutable> processExecutable(ProcessId pid);
const Error& kAccessDenied();

// A pidfd for the process: it keeps naming that process even after the id is freed.
Result<int> openProcess(ProcessId pid);
// True when the process behind the pidfd has ended.
bool processEnded(int pidfd);

// A program file to be run by startAsUser, opened for reading and never through a link, so
// that what the caller checks is what runs. The caller closes it with closeProgramFile.
Result<int> openProgramFile(const std::string& path);
// The content of an open program file from its start, at most `limit` + 1 bytes (so a caller
// can tell a file longer than its limit).
Result<std::string> readProgramFile(int fd, size_t limit);
void closeProgramFile(int fd);

struct UserLaunch {
  int exeFd = -1;  // an open executable, run as it is (what was checked is what runs)
  // Or, without exeFd, a program at a fixed system path that only root can change (a script
  // such as a browser's launcher cannot be run from an open file).
  std::string exePath;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string workDir;
  // Our descriptors the program gets as its own, as (ours, its number) pairs; its numbers are 3
  // and up. Every other descriptor of ours stays out of it.
  std::vector<std::pair<int, int>> fds;
  // Called with the wait status once the program has ended (on the reaping thread).
  std::function<void(ProcessId, int)> onExit;
};

// Starts the program as `user` and returns its process id. The program runs in a session (and
// process group) of its own, with no terminal of ours, and with its standard input and output
// on the null device. Fails when the user is root, or when switching ids, changing folder or
// starting the program fails (the child's error is reported, not lost). The child is reaped by
// a thread of its own.
Result<ProcessId> startAsUser(const DesktopUser& user, const UserLaunch& launch);

}  // namespace kelvor::platform
