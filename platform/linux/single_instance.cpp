#include "platform/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "platform/filelock.h"
#include "platform/process.h"

namespace kelvor::platform {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxMessage = 64 * 1024;
// How long a later launch keeps trying: the first one may hold the lock a moment before its
// socket listens, or may be on its way out and about to release the lock.
constexpr auto kClaimPatience = 5s;
constexpr int kIOTimeoutSeconds = 2;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool validID(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return id != "." && id != "..";
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Error::format("socket path too long: %s", path.c_str());
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

void setTimeouts(int fd) {
  timeval tv{kIOTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one line (without its line feed); false on a timeout, an error, an early end or a line
// longer than kMaxMessage.
bool readLine(int fd, std::string& line) {
  line.clear();
  char buf[4096];
  while (line.size() <= kMaxMessage) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buf, static_cast<size_t>(n));
    size_t nl = line.find('\n');
    if (nl != std::string::npos) {
      line.resize(nl);
      return true;
    }
  }
  return false;
}

// Hands `message` to the instance listening on `path` and waits for its acknowledgement.
Error handOver(const std::string& path, const std::string& message) {
  auto addr = socketAddress(path);
  if (!addr) return addr.error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error::format("socket: %s", std::strerror(errno));
  setTimeouts(fd.get());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Error::format("connect %s: %s", path.c_str(), std::strerror(errno));
  }
  if (!sendAll(fd.get(), message + "\n")) {
    return Error::format("send to %s: %s", path.c_str(), std::strerror(errno));
  }
  std::string reply;
  if (!readLine(fd.get(), reply) || reply != "ok") {
    return Error::format("no acknowledgement from %s", path.c_str());
  }
  return {};
}

class UnixInstance final : public SingleInstance {
 public:
  UnixInstance(FileLock lock, Fd listener, std::string path, Handler onLaunch)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_(::eventfd(0, EFD_CLOEXEC)),
        path_(std::move(path)),
        onLaunch_(std::move(onLaunch)) {
    thread_ = std::thread([this] { loop(); });
  }

  ~UnixInstance() override {
    uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
      // The listener then ends with the process; nothing better to do in a destructor.
    }
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      serve(conn.get());
    }
  }

  void serve(int fd) {
    // The folder is private already; the peer's user is checked as well, so that a socket
    // reached some other way still only takes launches of the same user.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      logf("single instance: launch from another user refused");
      return;
    }
    setTimeouts(fd);
    std::string line;
    if (!readLine(fd, line)) return;
    auto launch = decodeInstanceLaunch(line);
    if (!launch) {
      logf("single instance: %s", launch.error().message().c_str());
      return;
    }
    sendAll(fd, "ok\n");
    if (onLaunch_) onLaunch_(std::move(*launch));
  }

  FileLock lock_;
  Fd listener_;
  Fd wake_;
  std::string path_;
  Handler onLaunch_;
  std::thread thread_;
};

Result<Fd> listenAt(const std::string& path) {
  auto addr = socketAddress(path);
  if (!addr) return addr.error();
  // The lock is ours, so a socket file left here belongs to an instance that has ended.
  ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error::format("socket: %s", std::strerror(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Error::format("bind %s: %s", path.c_str(), std::strerror(errno));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) {
    return Error::format("listen %s: %s", path.c_str(), std::strerror(errno));
  }
  return fd;
}

}  // namespace

std::string encodeInstanceLaunch(const InstanceLaunch& launch) {
  Json j = Json::object();
  j["args"] = launch.args;
  j["cwd"] = launch.cwd;
  return marshal(j);
}

Result<InstanceLaunch> decodeInstanceLaunch(std::string_view line) {
  auto doc = decodeDocument(line);
  if (!doc) return Error::wrap("launch message: ", doc.error());
  try {
    InstanceLaunch launch;
    doc->at("args").get_to(launch.args);
    doc->at("cwd").get_to(launch.cwd);
    return launch;
  } catch (const Json::exception& e) {
    return Error::format("launch message: %s", e.what());
  }
}

Result<std::string> privateRuntimeDir() {
  std::string dir = getEnv("XDG_RUNTIME_DIR");
  if (dir.empty()) {
    // Without a runtime folder: root's goes where only root can create it (in /tmp another user
    // could make it first and keep every later start out); anyone else's in /tmp, refused below
    // should someone else have made it.
    dir = ::geteuid() == 0 ? "/run/kelvor" : "/tmp/kelvor-" + std::to_string(::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::format("create %s: %s", dir.c_str(), std::strerror(errno));
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Error::format("runtime folder %s: %s", dir.c_str(), std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Error::format("runtime folder %s is not a folder", dir.c_str());
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Error::format("runtime folder %s is not private to this user", dir.c_str());
  }
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& id,
                                                              const InstanceLaunch& self,
                                                              Handler onLaunch) {
  if (!validID(id)) return Error::format("single instance: invalid id %s", id.c_str());
  auto dir = privateRuntimeDir();
  if (!dir) return Error::wrap("single instance: ", dir.error());
  std::string lockPath = *dir + "/" + id + ".lock";
  std::string sockPath = *dir + "/" + id + ".sock";
  std::string message = encodeInstanceLaunch(self);
  auto deadline = std::chrono::steady_clock::now() + kClaimPatience;
  for (;;) {
    auto lock = FileLock::tryLock(lockPath);
    if (lock) {
      auto listener = listenAt(sockPath);
      if (!listener) return Error::wrap("single instance: ", listener.error());
      return std::unique_ptr<SingleInstance>(
          new UnixInstance(std::move(*lock), std::move(*listener), sockPath, std::move(onLaunch)));
    }
    Error err = handOver(sockPath, message);
    if (!err) return std::unique_ptr<SingleInstance>();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::format("single instance: %s; %s", lock.error().message().c_str(),
                           err.message().c_str());
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace kelvor::platform
