/*
 * Finds the non-root user who owns the desktop and starts programs as that user on Linux.
 * desktopUser tries several sources in turn: a development override, the sudo or pkexec caller,
 * the kernel login id, and finally the single non-root owner of a session bus socket. Every source
 * ends in lookupUser, which reads the password entry and the supplementary groups. userEnvironment
 * builds a small environment for that user. startAsUser forks, moves descriptors, drops to the
 * user's groups, group id and user id, then execs, and reports any failure back through a
 * close-on-exec pipe.
 */
#include "platform/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/process.h"

namespace kelvor::platform {

namespace {

// Resolves a name or a decimal id. A string that strtoul consumes completely is a uid ("65534"
// goes to getpwuid_r); anything else is a login name. A missing home or shell falls back to "/" or
// "/bin/sh".
Result<DesktopUser> lookupUser(const std::string& nameOrId) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  char* end = nullptr;
  errno = 0;
  unsigned long id = std::strtoul(nameOrId.c_str(), &end, 10);
  // "1000x" stops strtoul at 'x', so end is not at the terminator and the string is looked up as a
  // name.
  bool numeric = !nameOrId.empty() && end && *end == '\0';
  int rc = numeric ? ::getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &found)
                   : ::getpwnam_r(nameOrId.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found) return Error::format("unknown desktop user %s", nameOrId.c_str());
  DesktopUser u;
  u.uid = pw.pw_uid;
  u.gid = pw.pw_gid;
  u.name = pw.pw_name;
  u.home = pw.pw_dir ? pw.pw_dir : "/";
  u.shell = pw.pw_shell ? pw.pw_shell : "/bin/sh";
  // When the buffer is too small, getgrouplist returns -1 and stores the needed count in got. Each
  // retry uses that count, or doubles n if the count is no larger. A user in 70 groups fails at 64
  // and succeeds with 70. After four failures only the primary group is kept.
  int n = 64;
  for (int tries = 0; tries < 4; ++tries) {
    u.groups.resize(static_cast<size_t>(n));
    int got = n;
    if (::getgrouplist(u.name.c_str(), u.gid, u.groups.data(), &got) >= 0) {
      u.groups.resize(static_cast<size_t>(got));
      return u;
    }
    n = got > n ? got : n * 2;
  }
  u.groups = {u.gid};
  return u;
}

// The user whose login started this process: the kernel's login id, which login services set
// once per session and which neither sudo nor su changes. Empty when no login set it.
std::string loginOwner() {
  std::ifstream in("/proc/self/loginuid");
  unsigned long long id = 0;
  // The kernel reports 0xffffffff when no login id was set, so that value and anything above it
  // give an empty string.
  if (!(in >> id) || id >= 0xffffffffull) return {};
  return std::to_string(id);
}

}  // namespace

// Looks for <entry>/bus under runDir and accepts it only if it is a socket that root does not own.
// lstat does not follow a symlink there. A missing runDir means no owner rather than an error. The
// same uid found twice is fine; two different uids are an error.
Result<std::optional<UserId>> sessionBusOwner(const std::string& runDir) {
  DIR* d = ::opendir(runDir.c_str());
  if (!d) return std::optional<UserId>();
  std::optional<UserId> owner;
  bool several = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    std::string bus = runDir + "/" + e->d_name + "/bus";
    if (::lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid != 0) {
      if (owner && *owner != st.st_uid) several = true;
      owner = st.st_uid;
    }
  }
  ::closedir(d);
  // Two different users each with a session give an error, so no user is picked among several.
  if (several) return Error::make("several users have a desktop session; none is chosen");
  return owner;
}

// The sources are tried in order, and the first that yields a value decides. A lookup failure at
// that point is returned; later sources are not tried.
Result<DesktopUser> desktopUser() {
#ifndef KELVOR_RELEASE
  // Only in non-release builds: an explicit user name or id overrides every other source.
  if (std::string dev = getEnv("KELVOR_DEV_DESKTOP_USER"); !dev.empty()) return lookupUser(dev);
#endif
  // Who asked for root: sudo and pkexec name the user they were started by.
  for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
    if (std::string v = getEnv(var); !v.empty()) return lookupUser(v);
  }
  if (std::string login = loginOwner(); !login.empty()) return lookupUser(login);
  auto owner = sessionBusOwner("/run/user");
  if (!owner) return Error::wrap("no desktop user: ", owner.error());
  if (*owner) return lookupUser(std::to_string(**owner));
  return Error::make("no desktop user");
}

UserId processUserId() {
  return static_cast<UserId>(::geteuid());
}

bool processElevated() {
  return ::geteuid() == 0;
}

bool userElevated(const DesktopUser& user) {
  return user.uid == 0;
}

// Reads the audit session id as a single token. pid 0 is refused before its read result is used.
Result<std::string> processSession(ProcessId pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/sessionid");
  std::string id;
  if (pid == 0 || !(in >> id)) return Error::format("read session of process %u", pid);
  return id;
}

// A failure to read either session makes the result false, so an unreadable process never counts
// as ours.
bool sameSession(ProcessId pid) {
  auto theirs = processSession(pid);
  auto ours = processSession(static_cast<ProcessId>(::getpid()));
  return theirs.ok() && ours.ok() && *theirs == *ours;
}

std::vector<std::string> userEnvironment(const DesktopUser& user) {
  std::vector<std::string> env = {
      "HOME=" + user.home,
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "SHELL=" + user.shell,
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  std::string run = "/run/user/" + std::to_string(user.uid);
  struct stat st {};
  // XDG_RUNTIME_DIR is set only if /run/user/<uid> is a real directory (not a symlink) owned by
  // that uid.
  bool runtime = ::lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user.uid;
  if (runtime) env.push_back("XDG_RUNTIME_DIR=" + run);
  // The session bus: the one this desktop names (a private bus in development), else the
  // user's standard bus socket.
  if (std::string bus = getEnv("DBUS_SESSION_BUS_ADDRESS"); !bus.empty()) {
    // An address inherited from our own environment wins over the runtime-directory socket.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  } else if (runtime && ::lstat((run + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + run + "/bus");
  }
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (std::string v = getEnv(var); !v.empty()) env.push_back(std::string(var) + "=" + v);
  }
#ifndef KELVOR_RELEASE
  // Sanitizer settings of developer builds travel on, so a test run reads one report format.
  for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (std::string v = getEnv(var); !v.empty()) env.push_back(std::string(var) + "=" + v);
  }
#endif
  return env;
}

// Built once, on the first call, as a function-local static, and returned by reference on every
// call after that.
const Error& kAccessDenied() {
  static const Error err = Error::make("access denied");
  return err;
}

// readlink gives the path text without a terminator, so n bytes are copied. stat on the same link
// follows it to the executable, and its device and inode identify the file. EACCES or EPERM become
// the shared access-denied error.
Result<ProcessExecutable> processExecutable(ProcessId pid) {
  if (pid == 0) return Error::format("image of process %u: no such process", pid);
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(32768);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  struct stat st {};
  if (n <= 0 || ::stat(link.c_str(), &st) != 0) {
    if (errno == EACCES || errno == EPERM) {
      return Error::wrap(strformat("image of process %u: ", pid), kAccessDenied());
    }
    return Error::format("image of process %u: %s", pid, std::strerror(errno));
  }
  ProcessExecutable exe;
  exe.path.assign(buf.data(), static_cast<size_t>(n));
  exe.volume = static_cast<uint64_t>(st.st_dev);
  exe.index = static_cast<uint64_t>(st.st_ino);
  return exe;
}

Result<int> openProcess(ProcessId pid) {
  // pid 0 never reaches pidfd_open and reports ESRCH instead.
  int fd = pid != 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (fd < 0)
    return Error::format("open process %u: %s", pid, std::strerror(pid != 0 ? errno : ESRCH));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

bool processEnded(int pidfd) {
  struct pollfd p {
    pidfd, POLLIN, 0
  };
  // A pidfd turns readable once the process has ended. The zero timeout makes this a check that
  // does not block; a poll failure (-1) also returns true.
  return ::poll(&p, 1, 0) != 0;
}

Result<int> openProgramFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symlink.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::format("open %s: %s", path.c_str(), std::strerror(errno));
  return fd;
}

// pread always starts at offset 0, whatever the descriptor's position. Reading stops once more
// than limit bytes are held, and the result is trimmed to limit+1 bytes. With limit 100 and a
// 200-byte file, 200 bytes are read and 101 returned, so a length above limit tells the caller the
// file is too large.
Result<std::string> readProgramFile(int fd, size_t limit) {
  std::string data;
  char buf[65536];
  off_t off = 0;
  while (data.size() <= limit) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::make(std::strerror(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    off += n;
  }
  if (data.size() > limit + 1) data.resize(limit + 1);
  return data;
}

void closeProgramFile(int fd) {
  if (fd >= 0) ::close(fd);
}

Result<ProcessId> startAsUser(const DesktopUser& user, const UserLaunch& launch) {
  // Both the uid and the gid must be non-root.
  if (user.uid == 0 || user.gid == 0) return Error::make("refusing to start a program as root");
  if ((launch.exeFd < 0 && launch.exePath.empty()) || launch.argv.empty()) {
    return Error::make("start program: nothing to run");
  }
  for (const auto& [ours, theirs] : launch.fds) {
    // Targets 0 to 2 are refused because the child points the standard streams at /dev/null.
    if (ours < 0 || theirs < 3) return Error::make("start program: bad descriptor");
  }
  // The pointer arrays are built before fork because the child may not allocate.
  std::vector<char*> argv, envp;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Opened here: the child may call nothing that allocates.
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return Error::format("start program: /dev/null: %s", std::strerror(errno));
  int report[2];
  // The write end closes on a successful exec, so the parent reads end-of-file. On failure the
  // child writes {step, errno} instead.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devNull);
    return Error::format("start program: %s", std::strerror(e));
  }
  // In the child every descriptor it still needs first moves above all the numbers the program
  // is to get, so that placing one never overwrites another that is still needed.
  int top = std::max({3, devNull + 1, report[1] + 1, launch.exeFd + 1});
  for (const auto& [ours, theirs] : launch.fds) top = std::max({top, ours + 1, theirs + 1});
  std::vector<std::pair<int, int>> fds = launch.fds;
  int exeFd = launch.exeFd;

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    ::close(devNull);
    return Error::format("start program: %s", std::strerror(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on. A session of its own first: no terminal of
    // ours, no signals meant for our process group. Then groups, the group id, the user id:
    // once the user id is dropped nothing can be taken back.
    int step = 0;
    // The report descriptor moves first, so it stays usable even if a target number equals its old
    // one.
    int out = ::fcntl(report[1], F_DUPFD_CLOEXEC, top);
    if (out < 0) ::_exit(127);
    report[1] = out;
    // The step numbers index kSteps in the parent: 6 is session and 7 is descriptors.
    if (::setsid() < 0) step = 6;
    for (size_t i = 0; !step && i < fds.size(); ++i) {
      int moved = ::fcntl(fds[i].first, F_DUPFD_CLOEXEC, top);
      if (moved < 0) step = 7;
      fds[i].first = moved;
    }
    if (!step && exeFd >= 0 && (exeFd = ::fcntl(exeFd, F_DUPFD_CLOEXEC, top)) < 0) step = 7;
    if (!step && (devNull = ::fcntl(devNull, F_DUPFD_CLOEXEC, top)) < 0) step = 7;
    if (!step && (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0)) {
      step = 7;
    }
    for (size_t i = 0; !step && i < fds.size(); ++i) {
      if (::dup2(fds[i].first, fds[i].second) < 0) step = 7;
    }
    // Groups and the group id need privilege, so they must be set before the user id is given up.
    if (!step && ::setgroups(user.groups.size(), user.groups.data()) != 0) step = 1;
    if (!step && ::setresgid(user.gid, user.gid, user.gid) != 0) step = 2;
    if (!step && ::setresuid(user.uid, user.uid, user.uid) != 0) step = 3;
    // If the effective uid is still root after setresuid, this counts as a failure.
    if (!step && ::geteuid() == 0) step = 3;
    if (!step && !launch.workDir.empty() && ::chdir(launch.workDir.c_str()) != 0) step = 4;
    if (!step) {
      // Everything but the standard streams and the passed descriptors closes on exec.
      int keepTo = 2;
      for (const auto& f : fds) keepTo = std::max(keepTo, f.second);
      for (int fd = 3; fd <= keepTo; ++fd) {
        bool passed = false;
        for (const auto& f : fds) passed = passed || f.second == fd;
        if (!passed) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      ::syscall(SYS_close_range, static_cast<unsigned>(keepTo + 1), ~0u,
                4u /* CLOSE_RANGE_CLOEXEC */);
      if (exeFd >= 0) {
        ::fexecve(exeFd, argv.data(), envp.data());
      } else {
        ::execve(launch.exePath.c_str(), argv.data(), envp.data());
      }
      // exec returns only when it fails.
      step = 5;
    }
    int msg[2] = {step, errno};
    (void)!::write(report[1], msg, sizeof msg);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(devNull);
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    // Blocks until the child either writes its failure or execs and the pipe closes.
    n = ::read(report[0], msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // Someone must collect the child when it ends, or it stays behind as a zombie.
  std::thread([pid, onExit = launch.onExit] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (onExit) onExit(static_cast<ProcessId>(pid), status);
  }).detach();
  if (n == static_cast<ssize_t>(sizeof msg)) {
    static const char* const kSteps[] = {"",
                                         "set groups",
                                         "set group id",
                                         "set user id",
                                         "change folder",
                                         "run program",
                                         "start a session",
                                         "set up descriptors"};
    // Unexpected step numbers fall back to "run program".
    return Error::format("%s: %s", kSteps[msg[0] > 0 && msg[0] < 8 ? msg[0] : 5],
                         std::strerror(msg[1]));
  }
  // Returned only after the new program has replaced the child.
  return static_cast<ProcessId>(pid);
}

}  // namespace kelvor::platform
