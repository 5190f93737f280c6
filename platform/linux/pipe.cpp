/*
 * Provides named local pipes built on Unix stream sockets. A pipe name maps to a socket file
 * inside a per-user folder, which must be a real folder owned by that user and closed to group and
 * others. The server creates and binds the socket, then accepts a single client, after which the
 * socket file is removed. The client checks the server user's folder before it connects. Both ends
 * end up non-blocking, and the free functions read, write and wait on them, with the peer's
 * process read from the connected socket.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/encoding.h"

#ifndef SO_PEERPIDFD
// Defined here for system headers that lack the option, so peerPidfd still compiles.
#define SO_PEERPIDFD 77
#endif

namespace kelvor::platform {

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// errno must still hold the failed call's code, so this runs right after that call and before
// anything else, such as close(), can change it.
Error sysError(const char* what, const std::string& subject) {
  return Error::format("%s %s: %s", what, subject.c_str(), std::strerror(errno));
}

// The folder must be a real folder of `uid` that nobody else may enter or change.
Error checkPrivateFolder(const std::string& dir, UserId uid) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to another user's folder fails the directory
  // test instead of passing as its target.
  if (::lstat(dir.c_str(), &st) != 0) return sysError("open pipe folder", dir);
  // The mask 077 covers every group and other permission bit, and any one of them set refuses the
  // folder.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return Error::format("pipe folder %s is not private", dir.c_str());
  }
  return {};
}

// The socket file for a pipe name: what follows the pipe prefix, or a digest of the whole name
// where that would not fit a socket address.
std::string socketPath(const std::string& name, UserId uid) {
  std::string_view rest(name);
  if (rest.substr(0, kPipePrefix.size()) == kPipePrefix) rest.remove_prefix(kPipePrefix.size());
  std::string file(rest);
  // A remainder that is empty, holds a slash or names the folder itself falls back to "p-" plus
  // the first 32 hex digits of the whole name's SHA-256. For example, a prefixed name ending in
  // "a/b" takes this form.
  if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") {
    file = "p-" + sha256Hex(name).substr(0, 32);
  }
  std::string path = pipeFolder(uid) + "/" + file;
  // The test is >= because the path must leave a byte for the terminating zero. The fallback keeps
  // the folder and replaces only the file part with a 34-character name.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    path = pipeFolder(uid) + "/p-" + sha256Hex(name).substr(0, 32);
  }
  return path;
}

sockaddr_un unixAddress(const std::string& path) {
  // Zero-filling supplies the terminating zero, because the copy takes only path.size() bytes and
  // socketPath keeps that below the size of sun_path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

class LinuxPipes : public PipeSystem {
 public:
  Result<int> createPipe(const std::string& name) override {
    uid_t uid = ::geteuid();
    std::string dir = pipeFolder(uid);
    // An existing folder is accepted here because the next check verifies its owner and mode
    // anyway.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return sysError("create pipe folder", dir);
    if (Error err = checkPrivateFolder(dir, uid)) return err;
    std::string path = socketPath(name, uid);
    // The listener is non-blocking, and acceptClient waits on it with poll before it calls
    // accept4.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("create pipe", name);
    sockaddr_un addr = unixAddress(path);
    // bind refuses an existing file: the first instance of a name is the only one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      // The error is built before close() so that errno still describes the failed bind or listen.
      Error err = sysError("create pipe", name);
      ::close(fd);
      return err;
    }
    return fd;
  }

  Result<int> acceptClient(int listener, std::chrono::milliseconds timeout) override {
    struct pollfd p {
      listener, POLLIN, 0
    };
    int n;
    do {
      // A negative timeout makes poll wait without limit. A signal restarts the wait with the full
      // timeout again.
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    int fd = -1;
    Error err;
    if (n == 0) {
      err = Error::make("connect pipe: timed out waiting for the client");
    } else if (n < 0) {
      err = sysError("connect pipe", "wait");
    } else {
      // Accepted sockets are non-blocking too, matching what openPipe gives the client.
      fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) err = sysError("connect pipe", "accept");
    }
    // One instance only: once the client is in (or given up on) nobody else may open it.
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    // The socket's path is read back from the listener, so the file is unlinked after success,
    // timeout and failure alike. An unnamed socket has an empty path and is skipped.
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sun_path[0]) {
      ::unlink(addr.sun_path);
    }
    if (err) return err;
    return fd;
  }

  Result<int> openPipe(const std::string& name, UserId serverUid) override {
    std::string dir = pipeFolder(serverUid);
    // The folder is checked against the server's user, so a folder made by anyone else refuses the
    // connection before a socket is opened.
    if (Error err = checkPrivateFolder(dir, serverUid)) return err;
    std::string path = socketPath(name, serverUid);
    // The connect blocks, and only after it succeeds is the socket made non-blocking.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("open pipe", name);
    sockaddr_un addr = unixAddress(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Error err = sysError("open pipe", name);
      ::close(fd);
      return err;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  Result<ProcessId> peerPid(int fd) override {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // SO_PEERCRED reports the peer's credentials as the kernel recorded them for the connection.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return sysError("read pipe peer", "process id");
    }
    return static_cast<ProcessId>(cred.pid);
  }

  Result<int> peerPidfd(int fd) override {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    // On success the returned descriptor belongs to the caller, who must close it.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
      return sysError("read pipe peer", "pidfd");
    }
    return pidfd;
  }
};

}  // namespace

Result<size_t> pipeWrite(int fd, const void* data, size_t n) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal.
    // A full socket returns 0, which means "try later" here.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w >= 0) return static_cast<size_t>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return Error::make(std::strerror(errno));
  }
}

Result<long> pipeRead(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    // Zero means the peer closed its end. A read that would block returns kPipeWouldBlock instead,
    // so the two cases stay apart.
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kPipeWouldBlock;
    return Error::make(std::strerror(errno));
  }
}

// The poll result is ignored: callers retry the read or write and learn the outcome there. A
// negative timeout waits without limit.
void pipeWait(int fd, bool forWrite, std::chrono::milliseconds timeout) {
  struct pollfd p {
    fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0
  };
  ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
}

void shutdownPipe(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

void closePipeHandle(int fd) {
  if (fd >= 0) ::close(fd);
}

// Both ends are non-blocking and close-on-exec, like the sockets from createPipe and acceptClient.
Result<std::pair<int, int>> pipePair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
    return Error::format("pipe pair: %s", std::strerror(errno));
  }
  return std::make_pair(sv[0], sv[1]);
}

PipeSystem& systemPipes() {
  // One instance serves the whole process and is created on first use.
  static LinuxPipes pipes;
  return pipes;
}

// Removes the socket file for the name in the current effective user's folder, and ignores any
// unlink error.
void removePipe(const std::string& name) {
  ::unlink(socketPath(name, ::geteuid()).c_str());
}

std::string pipeFolder(UserId uid) {
  // The user's runtime folder where the session has one. Else root's pipes go where only root
  // can create anything, and another user's into a folder of our own in /tmp, which
  // checkPrivateFolder refuses should someone else have made it first.
  std::string run = "/run/user/" + std::to_string(uid);
  struct stat st {};
  // The runtime folder must pass the same owner and mode test as checkPrivateFolder. For example,
  // uid 1000 with a private /run/user/1000 gets "/run/user/1000/kelvor"; otherwise it gets
  // "/tmp/kelvor-pipes-1000".
  if (::lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
      (st.st_mode & 077) == 0) {
    return run + "/kelvor";
  }
  if (uid == 0) return "/run/kelvor-pipes";
  return "/tmp/kelvor-pipes-" + std::to_string(uid);
}

Result<UserId> processOwner(ProcessId pid) {
  struct stat st {};
  std::string dir = "/proc/" + std::to_string(pid);
  // The owner is taken from the /proc/<pid> entry's file owner, and pid 0 is refused outright.
  if (pid == 0 || ::stat(dir.c_str(), &st) != 0) return sysError("read owner of", dir);
  return static_cast<UserId>(st.st_uid);
}

}  // namespace kelvor::platform
