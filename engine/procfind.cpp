#include "engine/procfind.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kelvor::engine {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

uint64_t cookieOf(const inet_diag_msg& m) {
  return uint64_t(m.id.idiag_cookie[0]) | uint64_t(m.id.idiag_cookie[1]) << 32;
}

// One exact lookup. The kernel reads the TCP request as local/remote, but runs the UDP one
// through its receive lookup, which takes the remote end first; callers try both.
Result<SocketRef> diagLookup(const FlowKey& key, bool swap) {
  // The tun reader asks for every UDP datagram of a known flow; a socket kept per thread
  // saves opening and closing one each time.
  thread_local Fd s(-1);
  if (s.fd < 0) {
    s.fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s.fd < 0) return Error::format("open socket diagnostics: %s", strerror(errno));
    timeval tv{1, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // One request, one answer; anything left over from an answer that came too late goes
  // first, so it is never taken for this one's.
  alignas(nlmsghdr) char buf[8192];
  while (recv(s.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  thread_local uint32_t seq = 0;
  msg.nlh.nlmsg_seq = ++seq;
  msg.req.sdiag_family = key.src.v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = key.proto;
  msg.req.idiag_states = 0xffffffff;
  const IPAddr& local = swap ? key.dst : key.src;
  const IPAddr& remote = swap ? key.src : key.dst;
  msg.req.id.idiag_sport = htons(swap ? key.dport : key.sport);
  msg.req.id.idiag_dport = htons(swap ? key.sport : key.dport);
  std::memcpy(msg.req.id.idiag_src, local.b, local.v6 ? 16 : 4);
  std::memcpy(msg.req.id.idiag_dst, remote.b, remote.v6 ? 16 : 4);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(s.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Error::format("query socket diagnostics: %s", strerror(errno));
  }
  ssize_t n = recv(s.fd, buf, sizeof buf, 0);
  if (n < 0) return Error::format("read socket diagnostics: %s", strerror(errno));
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_seq != msg.nlh.nlmsg_seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    if (m->idiag_inode != 0) return SocketRef{m->idiag_inode, cookieOf(*m)};
  }
  return Error::make("no socket for the flow");
}

bool holdsSocket(pid_t pid, const std::string& want) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  char link[64];
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    if (size_t(n) == want.size() && std::memcmp(link, want.data(), n) == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

Result<std::string> exePath(pid_t pid) {
  std::string p = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return Error::format("read executable of process %d: %s", int(pid), strerror(errno));
  std::string path(buf, size_t(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

}  // namespace

Result<SocketRef> findSocket(const FlowKey& key) {
  // UDP sockets are found through the receive lookup, so that order goes first for them.
  bool udp = key.proto == kProtoUDP;
  auto r = diagLookup(key, udp);
  if (r.ok() || !udp) return r;
  return diagLookup(key, false);
}

Result<FlowOwner> socketOwner(uint64_t inode, const std::vector<pid_t>& first) {
  std::string want = "socket:[" + std::to_string(inode) + "]";
  auto found = [&](pid_t pid) -> Result<FlowOwner> {
    auto path = exePath(pid);
    if (!path.ok()) return path.error();
    return FlowOwner{pid, inode, 0, *path};
  };
  for (pid_t pid : first) {
    if (holdsSocket(pid, want)) return found(pid);
  }
  DIR* d = opendir("/proc");
  if (!d) return Error::format("read /proc: %s", strerror(errno));
  pid_t owner = 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != 0) continue;
    if (std::find(first.begin(), first.end(), pid_t(pid)) != first.end()) continue;
    if (holdsSocket(pid_t(pid), want)) {
      owner = pid_t(pid);
      break;
    }
  }
  closedir(d);
  if (owner == 0) return Error::make("no process holds the flow's socket");
  return found(owner);
}

std::vector<uint64_t> diagCookies(const uint8_t* data, size_t size) {
  std::vector<uint64_t> out;
  // NLMSG_NEXT takes a signed remainder; a buffer is one datagram, far below its range.
  auto left = static_cast<int>(size);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, left);
       h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    inet_diag_msg m;
    std::memcpy(&m, NLMSG_DATA(h), sizeof m);
    // A socket being destroyed no longer has its inode; its cookie names it.
    uint64_t cookie = cookieOf(m);
    if (cookie != 0) out.push_back(cookie);
  }
  return out;
}

SocketDestroyWatch::~SocketDestroyWatch() {
  close();
}

Error SocketDestroyWatch::open() {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  if (fd_ < 0) return Error::format("open socket diagnostics: %s", strerror(errno));
  // A burst of closing sockets (a game tearing down its voice channels) must not overflow it.
  int size = 1 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  // Joined by binding: that also gives the socket the address broadcasts are delivered to.
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  self.nl_groups = (1u << (SKNLGRP_INET_UDP_DESTROY - 1)) | (1u << (SKNLGRP_INET6_UDP_DESTROY - 1));
  if (bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) {
    int e = errno;
    close();
    return Error::format("watch socket destruction: %s", strerror(e));
  }
  return {};
}

std::vector<uint64_t> SocketDestroyWatch::wait(int timeoutMs, bool& lost) {
  std::vector<uint64_t> out;
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&p, 1, timeoutMs) <= 0) return out;
  alignas(nlmsghdr) uint8_t buf[32768];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == ENOBUFS) {
        lost = true;
        continue;
      }
      break;
    }
    auto got = diagCookies(buf, size_t(n));
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

void SocketDestroyWatch::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<FlowOwner> ProcessFinder::find(const FlowKey& key) {
  auto sock = findSocket(key);
  if (!sock.ok()) return sock.error();
  std::vector<pid_t> first;
  {
    std::lock_guard lock(mu_);
    first = recent_;
  }
  auto owner = socketOwner(sock->inode, first);
  if (owner.ok()) owner->cookie = sock->cookie;
  if (owner.ok()) {
    std::lock_guard lock(mu_);
    recent_.erase(std::remove(recent_.begin(), recent_.end(), owner->pid), recent_.end());
    recent_.insert(recent_.begin(), owner->pid);
    if (recent_.size() > 16) recent_.resize(16);
  }
  return owner;
}

}  // namespace kelvor::engine
