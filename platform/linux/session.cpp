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

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/process.h"

namespace kelvor::platform {

namespace {

Result<DesktopUser> lookupUser(const std::string& nameOrId) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  char* end = nullptr;
  errno = 0;
  unsigned long id = std::strtoul(nameOrId.c_str(), &end, 10);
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

// The owner of the first session bus socket under /run/user.
std::string busOwner() {
  DIR* d = ::opendir("/run/user");
  if (!d) return {};
  std::string owner;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    std::string bus = std::string("/run/user/") + e->d_name + "/bus";
    if (::lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid != 0) {
      owner = std::to_string(st.st_uid);
      break;
    }
  }
  ::closedir(d);
  return owner;
}

}  // namespace

Result<DesktopUser> desktopUser() {
#ifndef KELVOR_RELEASE
  if (std::string dev = getEnv("KELVOR_DEV_DESKTOP_USER"); !dev.empty()) return lookupUser(dev);
#endif
  for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
    if (std::string v = getEnv(var); !v.empty()) return lookupUser(v);
  }
  if (std::string owner = busOwner(); !owner.empty()) return lookupUser(owner);
  return Error::make("no desktop user");
}

bool processElevated() {
  return ::geteuid() == 0;
}

bool userElevated(const DesktopUser& user) {
  return user.uid == 0;
}

Result<std::string> processSession(ProcessId pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/sessionid");
  std::string id;
  if (pid == 0 || !(in >> id)) return Error::format("read session of process %u", pid);
  return id;
}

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
  bool runtime = ::lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user.uid;
  if (runtime) env.push_back("XDG_RUNTIME_DIR=" + run);
  // The session bus: the one this desktop names (a private bus in development), else the
  // user's standard bus socket.
  if (std::string bus = getEnv("DBUS_SESSION_BUS_ADDRESS"); !bus.empty()) {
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

const Error& kAccessDenied() {
  static const Error err = Error::make("access denied");
  return err;
}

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
  return ::poll(&p, 1, 0) != 0;
}

Result<int> openProgramFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::format("open %s: %s", path.c_str(), std::strerror(errno));
  return fd;
}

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
  if (user.uid == 0 || user.gid == 0) return Error::make("refusing to start a program as root");
  if (launch.exeFd < 0 || launch.argv.empty()) return Error::make("start program: nothing to run");
  std::vector<char*> argv, envp;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return Error::format("start program: %s", std::strerror(errno));

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error::format("start program: %s", std::strerror(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on. Groups first, then the group id, then the
    // user id: once the user id is dropped nothing can be taken back.
    int step = 0;
    if (::setgroups(user.groups.size(), user.groups.data()) != 0) step = 1;
    if (!step && ::setresgid(user.gid, user.gid, user.gid) != 0) step = 2;
    if (!step && ::setresuid(user.uid, user.uid, user.uid) != 0) step = 3;
    if (!step && ::geteuid() == 0) step = 3;
    if (!step && !launch.workDir.empty() && ::chdir(launch.workDir.c_str()) != 0) step = 4;
    if (!step) {
      ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      ::fexecve(launch.exeFd, argv.data(), envp.data());
      step = 5;
    }
    int msg[2] = {step, errno};
    (void)!::write(report[1], msg, sizeof msg);
    ::_exit(127);
  }
  ::close(report[1]);
  int msg[2] = {0, 0};
  ssize_t n;
  do {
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
    static const char* const kSteps[] = {
        "", "set groups", "set group id", "set user id", "change folder", "run program"};
    return Error::format("%s: %s", kSteps[msg[0] > 0 && msg[0] < 6 ? msg[0] : 5],
                         std::strerror(msg[1]));
  }
  return static_cast<ProcessId>(pid);
}

}  // namespace kelvor::platform
