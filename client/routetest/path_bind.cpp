/*
 * Gives the WireGuard device one IPv4 UDP socket: open creates it, send and the single receiver
 * that open hands back use it, and close releases it. The socket lives in a shared Socket object.
 * open stores it and also captures it in the receiver, send copies the pointer under the lock, and
 * close takes it out and signals the eventfd, so the descriptors close only when the last holder
 * lets go. Receives block in poll on both the socket and the eventfd and return one datagram at a
 * time.
 */
#include "client/routetest/path_bind.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kelvor::routetest {

// Receivers hold the socket, so a receive never touches a descriptor number that was closed
// and reused; close wakes them through the eventfd.
struct pathBind::Socket {
  int fd = -1;
  int wake = -1;
  // Set by close before it writes the eventfd. Receivers test it both before and after poll, so a
  // close that lands while a receiver is blocked ends that receive with kNetClosed.
  std::atomic<bool> closed{false};
  ~Socket() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

namespace {

// Fills only the first buffer, size and endpoint and reports a count of 1, matching a batch size
// of one. The eventfd is never read, so once close has written it, every later poll returns at
// once and the closed check ends the loop.
Result<size_t> receiveOne(pathBind::Socket& s, std::span<const std::span<uint8_t>> bufs,
                          std::span<size_t> sizes, std::span<wg::Endpoint> eps) {
  if (bufs.empty() || sizes.empty() || eps.empty()) return Error::make("no receive buffer");
  for (;;) {
    if (s.closed) return wg::kNetClosed();
    pollfd p[2] = {{s.fd, POLLIN, 0}, {s.wake, POLLIN, 0}};
    // A poll interrupted by a signal falls through to recvfrom; the nonblocking socket then fails
    // with EAGAIN and the loop polls again.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Error::format("poll: %s", strerror(errno));
    if (s.closed) return wg::kNetClosed();
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(s.fd, bufs[0].data(), bufs[0].size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      // An ICMP error from an earlier send surfaces here; it is not a reason to stop.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
      return Error::format("receive: %s", strerror(errno));
    }
    // The buffers are left untouched and the wait starts over.
    if (from.ss_family != AF_INET) continue;  // the probe speaks IPv4 only
    sizes[0] = static_cast<size_t>(n);
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    eps[0] = wg::Endpoint::v4(reinterpret_cast<const uint8_t*>(&in.sin_addr), ntohs(in.sin_port));
    return size_t(1);
  }
}

}  // namespace

pathBind::~pathBind() {
  close();
}

Result<wg::Bind::Opened> pathBind::open(uint16_t port) {
  std::lock_guard lock(mu);
  // A second open without a close fails rather than replacing the live socket.
  if (c) return wg::kBindAlreadyOpen();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1) {
    return Error::format("listen address %s is not IPv4", host_.c_str());
  }
  auto s = std::make_shared<Socket>();
  s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // If only one of the two descriptors was created, the Socket destructor closes it when s goes
  // out of scope.
  if (s->fd < 0 || s->wake < 0) return Error::format("udp socket: %s", strerror(errno));
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Error::format("listen udp %s:%u: %s", host_.c_str(), port, strerror(errno));
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel picks a port; reading the bound address back puts that real port into
  // Opened.
  getsockname(s->fd, reinterpret_cast<sockaddr*>(&a), &len);
  c = s;
  Opened o;
  o.port = ntohs(a.sin_port);
  o.receivers.push_back(
      [s](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
          std::span<wg::Endpoint> eps) { return receiveOne(*s, bufs, sizes, eps); });
  return o;
}

Error pathBind::close() {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu);
    // Taking the socket out under the lock makes a repeated close do nothing; the descriptors stay
    // open until every receiver and in-flight send drops its reference.
    s.swap(c);
  }
  if (s) {
    s->closed = true;
    uint64_t one = 1;
    (void)!::write(s->wake, &one, sizeof one);
  }
  return {};
}

Error pathBind::send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu);
    // The copied pointer keeps the socket alive for this send even if close runs meanwhile, and
    // the send itself runs without the lock.
    s = c;
  }
  if (!s) return wg::kNetClosed();
  if (!ep.isV4()) return Error::make("IPv4 entry required");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ep.port());
  std::memcpy(&to.sin_addr, ep.ip.data(), 4);
  // Each buffer goes out as its own datagram; the first failure stops the loop, and buffers
  // already sent stay sent.
  for (auto b : bufs) {
    if (::sendto(s->fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
        0) {
      return Error::format("send: %s", strerror(errno));
    }
  }
  return {};
}

Result<wg::Endpoint> pathBind::parseEndpoint(std::string_view text) {
  auto ep = wg::parseEndpoint(text);
  // A text that parses but names an IPv6 address gets the same message as one that does not parse.
  if (!ep.ok() || !ep->isV4()) return Error::make("IPv4 entry required");
  return ep;
}

}  // namespace kelvor::routetest
