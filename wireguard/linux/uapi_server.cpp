/*
 * Serves configuration requests on a Unix stream socket. start() refuses a path that a live
 * process still answers, replaces a stale socket file, binds it owner-only, then hands the
 * listening socket to an acceptor thread. Each accepted connection runs serve() on a detached
 * thread, counted in active_ under mu_. serve() reads up to each blank line, passes the request to
 * ipcHandle and writes back the answer. stop() signals the shared eventfd, joins the acceptor,
 * waits for active_ to reach zero, and then removes the socket file.
 */
#include "wireguard/linux/uapi_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wireguard/device.h"
#include "wireguard/uapi.h"

namespace kelvor::wg {

namespace {
// A request larger than this is not a configuration; the connection is dropped.
constexpr size_t kMaxRequest = 1 << 20;
}  // namespace

Result<std::unique_ptr<UapiServer>> UapiServer::start(Device& device, const std::string& path) {
  sockaddr_un addr{};
  // The path must leave room for a terminating zero; the zeroed addr supplies it after the memcpy.
  if (path.size() >= sizeof addr.sun_path) return Error::make("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::format("socket: %s", strerror(errno));
  // A live owner answers a connect; only a dead one's socket may be replaced.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::close(fd);
    return Error::make("another process serves " + path);
  }
  // The connect failed, so the path is missing or stale; removing it lets bind succeed.
  unlink(path.c_str());
  ::close(fd);
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::format("socket: %s", strerror(errno));
  // The umask is process-wide, so it is narrowed only around bind; it strips group and other bits
  // whatever the caller's umask.
  mode_t old = umask(0077);
  int r = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (r != 0 || listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return Error::format("listen on %s: %s", path.c_str(), strerror(e));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    unlink(path.c_str());
    return Error::format("eventfd: %s", strerror(errno));
  }
  std::unique_ptr<UapiServer> s(new UapiServer(device, path, fd, wake));
  // The raw pointer stays valid because the destructor calls stop(), which joins this thread.
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

UapiServer::UapiServer(Device& device, std::string path, int fd, int wake)
    : device_(device), path_(std::move(path)), fd_(fd), wake_(wake) {}

UapiServer::~UapiServer() {
  stop();
  ::close(fd_);
  ::close(wake_);
}

void UapiServer::stop() {
  if (stopped_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock lock(mu_);
  // Detached serve threads use this object; waiting here keeps the destructor from closing fds
  // under them.
  cv_.wait(lock, [&] { return active_ == 0; });
  unlink(path_.c_str());
}

void UapiServer::acceptLoop() {
  while (!stopped_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    {
      std::lock_guard lock(mu_);
      // The count goes up before the thread exists, so stop() cannot miss a starting connection.
      active_++;
    }
    std::thread([this, conn] {
      serve(conn);
      std::lock_guard lock(mu_);
      active_--;
      cv_.notify_all();
    }).detach();
  }
}

void UapiServer::serve(int conn) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    // One request ends with an empty line.
    size_t end;
    // The buffer may already hold a pipelined next request, which is answered before anything more
    // is read.
    while ((end = buf.find("\n\n")) == std::string::npos) {
      pollfd p[2] = {{conn, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[1].revents) break;
      ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      if (buf.size() > kMaxRequest) break;
    }
    // A read error, EOF, stop or an oversize request leaves end unset, and any partial request is
    // dropped.
    if (end == std::string::npos) break;
    std::string answer = ipcHandle(device_, std::string_view(buf).substr(0, end + 2));
    buf.erase(0, end + 2);
    size_t off = 0;
    while (off < answer.size()) {
      // MSG_NOSIGNAL turns a vanished client into an error instead of SIGPIPE.
      ssize_t n = ::send(conn, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (off < answer.size()) break;
  }
  ::close(conn);
}

}  // namespace kelvor::wg
