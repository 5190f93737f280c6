#include "devservice/exit_bind.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvor::dev {

// The socket stays alive while a receiver holds it, so a receive never touches a descriptor
// that was closed and reused; close wakes blocked receivers through the eventfd.
struct exitBind::Socket {
  int fd = -1;
  int wake = -1;
  std::atomic<bool> closed{false};
  ~Socket() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

exitBind::~exitBind() {
  close();
}

Result<wg::Bind::Opened> exitBind::open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (sock_) return wg::kBindAlreadyOpen();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1) {
    return Error::format("exit listen address %s is not IPv4", host_.c_str());
  }
  auto s = std::make_shared<Socket>();
  s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->fd < 0 || s->wake < 0) return Error::format("udp socket: %s", strerror(errno));
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Error::format("listen udp %s:%u: %s", host_.c_str(), port, strerror(errno));
  }
  socklen_t len = sizeof a;
  getsockname(s->fd, reinterpret_cast<sockaddr*>(&a), &len);
  sock_ = s;
  Opened o;
  o.port = ntohs(a.sin_port);
  o.receivers.push_back([this, s](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  std::span<wg::Endpoint> eps) -> Result<size_t> {
    if (bufs.empty()) return Error::make("no receive buffer");
    for (;;) {
      pollfd p[2] = {{s->fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
      if (s->closed) return wg::kNetClosed();
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return Error::format("poll: %s", strerror(errno));
      if (s->closed) return wg::kNetClosed();
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(s->fd, bufs[0].data(), bufs[0].size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
        return Error::format("receive: %s", strerror(errno));
      }
      if (silent_) continue;
      sizes[0] = static_cast<size_t>(n);
      if (from.ss_family != AF_INET) continue;  // the exit listens on IPv4 only
      const auto& in = reinterpret_cast<const sockaddr_in&>(from);
      eps[0] = wg::Endpoint::v4(reinterpret_cast<const uint8_t*>(&in.sin_addr), ntohs(in.sin_port));
      return size_t(1);
    }
  });
  return o;
}

Error exitBind::close() {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu_);
    s.swap(sock_);
  }
  if (s) {
    s->closed = true;
    uint64_t one = 1;
    (void)!::write(s->wake, &one, sizeof one);
  }
  return {};
}

Error exitBind::send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu_);
    s = sock_;
  }
  if (!s) return wg::kNetClosed();
  if (!ep.isV4()) return Error::make("exit answers IPv4 endpoints only");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ep.port());
  std::memcpy(&to.sin_addr, ep.ip.data(), 4);
  for (auto b : bufs) {
    if (::sendto(s->fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
        0) {
      if (errno == EAGAIN) continue;  // a full buffer drops the datagram, as a link would
      return Error::format("send: %s", strerror(errno));
    }
  }
  return {};
}

Result<wg::Endpoint> exitBind::parseEndpoint(std::string_view text) {
  auto ep = wg::parseEndpoint(text);
  if (!ep.ok()) return ep.error();
  if (!ep->isV4()) return Error::make("IPv4 entry required");
  return ep;
}

}  // namespace kelvor::dev
