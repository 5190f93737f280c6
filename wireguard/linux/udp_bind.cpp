#include "wireguard/linux/udp_bind.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "wireguard/linux/quick_thread.h"

namespace kelvor::wg {

struct UdpBind::Socket {
  // Blocking, so that an idle receiver waits inside the receive itself: one system call per wake
  // instead of a failed receive, a poll and the receive again. Sends ask not to wait per call.
  int fd = -1;
  // Where a nudge can wake a waiting receive (eventfd), or -1: the receive then waits inside
  // the system call itself.
  int wake = -1;
  std::atomic<bool> closed{false};
  std::atomic<bool> gsoOff{false};
  bool gro = false;  // the system hands us a peer's segmented sends whole
  ~Socket() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

UdpBind::~UdpBind() {
  close();
}

std::shared_ptr<UdpBind::Socket> UdpBind::socket() {
  std::lock_guard lock(mu_);
  return sock_;
}

namespace {

constexpr size_t kMaxBatch = 64;

// What one receiver keeps between calls when the system coalesces datagrams: the messages of
// the last call's receives and how far they have been handed out. A message of many datagrams
// may be cut across several calls when the caller's batch fills first. Datagrams are handed
// out where they lie in the slots, so a slot is received into again only in a later call.
struct Coalesced {
  static constexpr size_t kSlots = 16;
  // Coalesced messages stay within 64 KB; a slot one byte larger tells a cut-off one apart.
  static constexpr size_t kSlotSize = 65536 + 1;
  std::vector<uint8_t> storage = std::vector<uint8_t>(kSlots * kSlotSize);
  size_t lens[kSlots] = {};
  DatagramCut cuts[kSlots] = {};
  Endpoint from[kSlots];
  size_t count = 0;  // messages received
  size_t slot = 0;   // the message being handed out
  size_t next = 0;   // its next datagram
  // Datagrams per message in the last receive. A receive takes only about as many messages as
  // the caller has room for: whatever is taken beyond that is one more queue, and a small packet
  // taken behind a megabyte of bulk waits for all of it to be opened and delivered first.
  size_t perMessage = 1;
};

}  // namespace

DatagramCut cutCoalesced(size_t len, int segSize, bool truncated) {
  if (len == 0) return {0, 0};
  if (segSize <= 0 || static_cast<size_t>(segSize) >= len) {
    // One datagram, unless the system cut it off: then nothing of it can be trusted.
    if (truncated) return {0, 0};
    return {len, 1};
  }
  auto seg = static_cast<size_t>(segSize);
  size_t count = (len + seg - 1) / seg;
  // A cut-off message loses its last datagram when that one is incomplete; the ones before it,
  // and all of them when the cut falls between two, are whole.
  if (truncated && len % seg != 0) count--;
  return {seg, count};
}

static Result<size_t> receiveOn(UdpBind::Socket& s, std::span<std::span<uint8_t>> bufs,
                                std::span<size_t> sizes, std::span<Endpoint> eps);
static Result<size_t> receiveCoalesced(UdpBind::Socket& s, Coalesced& c,
                                       std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                       std::span<Endpoint> eps);

// One socket of the bind, set up and bound to port (0: any free one); reusePort lets a second
// socket share the port.
static Result<std::shared_ptr<UdpBind::Socket>> openSocket(bool ipv4Only, const std::string& host,
                                                           uint16_t port, uint32_t mark, int buf,
                                                           bool gro, bool reusePort) {
  auto s = std::make_shared<UdpBind::Socket>();
  int family = ipv4Only ? AF_INET : AF_INET6;
  s->fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd < 0) return Error::format("udp socket: %s", strerror(errno));
  int one = 1, zero = 0;
  // As root the system limit does not cap these; the system doubles the figure asked for.
  if (setsockopt(s->fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  int sndbuf = UdpBind::kSendBuffer;
  if (setsockopt(s->fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
    setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (!ipv4Only) setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (mark != 0) setsockopt(s->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  // A peer's segmented send then arrives as one message: one queue entry instead of dozens, so
  // a burst overflows the receive buffer far later, and one receive slot takes it all.
  s->gro = gro && setsockopt(s->fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  if (reusePort && setsockopt(s->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return Error::format("udp port sharing: %s", strerror(errno));
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv4Only) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (!host.empty() && inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
      return Error::format("listen address %s is not IPv4", host.c_str());
    }
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    len = sizeof a;
  }
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    if (!host.empty())
      return Error::format("listen udp %s:%u: %s", host.c_str(), port, strerror(e));
    return Error::format("listen udp port %u: %s", port, strerror(e));
  }
  return s;
}

static uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

// Steers every datagram of the port: shorter than kShortDatagram to the socket that joined the
// port second, the rest to the first. The system runs it on the datagram's payload length.
static bool steerShortDatagrams(int fd) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, UdpBind::kShortDatagram, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
}

Result<Bind::Opened> UdpBind::open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (sock_) return kBindAlreadyOpen();
  // A plain socket first: it claims the port (or finds it taken, or picks a free one for port
  // 0) exactly as without a short queue, so two devices never end up sharing one port.
  auto plain = openSocket(ipv4Only_, host_, port, mark_, kShallowBuffer, groAllowed_, false);
  if (!plain.ok()) return plain.error();
  std::shared_ptr<Socket> s = std::move(*plain);  // the only owner: reset closes it
  Opened o;
  o.port = boundPort(s->fd);
  std::shared_ptr<Socket> quick;
  if (shortQueue_) {
    // Then the pair that shares the port. The bulk socket's queue no longer stands in front of
    // game packets, so it can be deep enough to ride out a burst without dropping a coalesced
    // message (dozens of a TCP flow's segments at once).
    s.reset();
    {
      auto bulk = openSocket(ipv4Only_, host_, o.port, mark_, kDeepBuffer, groAllowed_, true);
      auto second = bulk.ok()
                        ? openSocket(ipv4Only_, host_, o.port, mark_, kShallowBuffer, false, true)
                        : bulk;
      if (second.ok() && steerShortDatagrams((*second)->fd)) {
        // The bulk receive can be nudged: the device holds short TCP segments until it has
        // delivered what came before them, and needs it awake for that.
        (*bulk)->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if ((*bulk)->wake >= 0) {
          s = *bulk;
          quick = *second;
        }
      }
    }  // a pair that could not be set up is closed here, and one plain socket takes the port
    if (!quick) {
      plain = openSocket(ipv4Only_, host_, o.port, mark_, kShallowBuffer, groAllowed_, false);
      if (!plain.ok()) return plain.error();
      s = std::move(*plain);
    }
  }
  sock_ = s;
  quick_ = quick;
  if (s->gro) {
    auto c = std::make_shared<Coalesced>();
    o.receivers.push_back(
        [s, c](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
               std::span<Endpoint> eps) { return receiveCoalesced(*s, *c, bufs, sizes, eps); });
  } else {
    o.receivers.push_back([s](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              std::span<Endpoint> eps) { return receiveOn(*s, bufs, sizes, eps); });
  }
  o.receiveLimits.push_back(0);
  if (quick) {
    o.receivers.push_back([quick](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  std::span<Endpoint> eps) {
      quickThread().beforeWait();
      return receiveOn(*quick, bufs, sizes, eps);
    });
    o.receiveLimits.push_back(kShortDatagram);
  }
  return o;
}

bool UdpBind::coalescing() {
  std::lock_guard lock(mu_);
  return sock_ && sock_->gro;
}

void UdpBind::nudge() {
  auto s = socket();
  if (!s || s->wake < 0) return;
  uint64_t one = 1;
  (void)!::write(s->wake, &one, sizeof one);
}

bool UdpBind::othersPending() {
  std::shared_ptr<Socket> q;
  {
    std::lock_guard lock(mu_);
    q = quick_;
  }
  if (!q) return false;
  pollfd p{q->fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool UdpBind::shortQueueOpen() {
  std::lock_guard lock(mu_);
  return quick_ != nullptr;
}

Error UdpBind::close() {
  std::shared_ptr<Socket> socks[2];
  {
    std::lock_guard lock(mu_);
    socks[0].swap(sock_);
    socks[1].swap(quick_);
  }
  for (auto& s : socks) {
    if (!s) continue;
    s->closed = true;
    // Shutting the receiving side wakes every receive blocked on the socket, and any later one
    // returns at once; the descriptor itself stays open until the last receiver lets go.
    ::shutdown(s->fd, SHUT_RD);
  }
  return {};
}

Error UdpBind::setMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  for (auto* s : {sock_.get(), quick_.get()}) {
    if (s && setsockopt(s->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return Error::format("set mark: %s", strerror(errno));
  }
  return {};
}

// The socket address for an endpoint. IPv4 destinations go out of the dual-stack socket as
// v4-mapped addresses.
static socklen_t toSockaddr(const Endpoint& ep, bool v6Socket, sockaddr_storage& ss) {
  ss = {};
  if (ep.isV4() && !v6Socket) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(ep.port());
    std::memcpy(&a.sin_addr, ep.ip.data(), 4);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(ss);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(ep.port());
  if (ep.isV4()) {
    a.sin6_addr.s6_addr[10] = 0xff;
    a.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&a.sin6_addr.s6_addr[12], ep.ip.data(), 4);
  } else {
    std::memcpy(&a.sin6_addr, ep.ip.data(), 16);
    a.sin6_scope_id = ep.scopeId;
  }
  return sizeof a;
}

// Reverses toSockaddr so peers are reported with their plain IPv4 address.
static Endpoint fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    return Endpoint::v4(reinterpret_cast<const uint8_t*>(&a.sin_addr), ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr))
      return Endpoint::v4(&a.sin6_addr.s6_addr[12], ntohs(a.sin6_port));
    return Endpoint::v6(a.sin6_addr.s6_addr, ntohs(a.sin6_port), a.sin6_scope_id);
  }
  return {};
}

Error UdpBind::send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  auto s = socket();
  if (!s) return kNetClosed();
  if (ipv4Only_ && !ep.isV4()) return Error::make("IPv4 entry required");
  sockaddr_storage to;
  socklen_t toLen = toSockaddr(ep, !ipv4Only_, to);
  constexpr size_t kMax = 64;
  // With segmentation offload a run of equal-sized datagrams (the last may be shorter) goes down
  // the stack as one message; without it, one message per datagram.
  constexpr size_t kMaxGsoBytes = 65000;
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  alignas(cmsghdr) char ctrl[kMax][CMSG_SPACE(sizeof(uint16_t))];
  size_t done = 0;
  while (done < bufs.size()) {
    size_t n = std::min(kMax, bufs.size() - done);
    bool gso = !s->gsoOff.load(std::memory_order_relaxed);
    size_t count = 0;    // messages
    size_t covered = 0;  // datagrams in them
    while (covered < n) {
      size_t first = covered;
      size_t seg = bufs[done + first].size();
      size_t total = seg;
      covered++;
      while (gso && covered < n && bufs[done + covered].size() <= seg &&
             total + bufs[done + covered].size() <= kMaxGsoBytes) {
        size_t len = bufs[done + covered].size();
        total += len;
        covered++;
        if (len < seg) break;  // a shorter datagram ends the run
      }
      for (size_t i = first; i < covered; i++) {
        iov[i].iov_base = const_cast<uint8_t*>(bufs[done + i].data());
        iov[i].iov_len = bufs[done + i].size();
      }
      mmsghdr& m = msgs[count];
      m = {};
      m.msg_hdr.msg_name = &to;
      m.msg_hdr.msg_namelen = toLen;
      m.msg_hdr.msg_iov = &iov[first];
      m.msg_hdr.msg_iovlen = covered - first;
      if (covered - first > 1) {
        m.msg_hdr.msg_control = ctrl[count];
        m.msg_hdr.msg_controllen = sizeof ctrl[count];
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t segSize = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &segSize, sizeof segSize);
      }
      count++;
    }
    int r = sendmmsg(s->fd, msgs, count, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{s->fd, POLLOUT, 0};
        poll(&p, 1, 100);
        if (s->closed) return kNetClosed();
        continue;
      }
      if (gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
        s->gsoOff = true;  // this path cannot segment; plain datagrams from now on
        continue;
      }
      return Error::format("udp send to %s: %s", ep.toString().c_str(), strerror(errno));
    }
    for (int i = 0; i < r; i++) done += msgs[i].msg_hdr.msg_iovlen;
  }
  return {};
}

// Receive errors that end the receive; ICMP errors from earlier sends surface here too, but say
// nothing about this socket.
static bool fatalReceiveError(int e) {
  return e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNREFUSED && e != EHOSTUNREACH &&
         e != ENETUNREACH;
}

// Points a message at its buffer, its sender's address and, with ctrl, room for control data.
static void aimMessage(mmsghdr& m, iovec& iov, sockaddr_storage& from, void* ctrl = nullptr,
                       size_t ctrlLen = 0) {
  m = {};
  m.msg_hdr.msg_name = &from;
  m.msg_hdr.msg_namelen = sizeof from;
  m.msg_hdr.msg_iov = &iov;
  m.msg_hdr.msg_iovlen = 1;
  m.msg_hdr.msg_control = ctrl;
  m.msg_hdr.msg_controllen = ctrlLen;
}

// One receive of up to n messages. wait: blocks until the first one is there (close wakes it);
// otherwise 0 when nothing is queued.
static Result<size_t> receiveMessages(UdpBind::Socket& s, mmsghdr* msgs, size_t n, bool wait) {
  for (;;) {
    if (s.closed) return kNetClosed();
    bool block = wait && s.wake < 0;
    int r = recvmmsg(s.fd, msgs, static_cast<unsigned>(n), block ? MSG_WAITFORONE : MSG_DONTWAIT,
                     nullptr);
    // A receive that close woke returns an empty message, which is no datagram.
    if (s.closed) return kNetClosed();
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait) return size_t{0};
      if (s.wake >= 0) {
        pollfd p[2] = {{s.fd, POLLIN, 0}, {s.wake, POLLIN, 0}};
        if (poll(p, 2, -1) > 0 && (p[1].revents & POLLIN)) {
          uint64_t count;
          (void)!::read(s.wake, &count, sizeof count);
          wait = false;  // nudged: what is queued now, or nothing
        }
      }
      continue;
    }
    if (fatalReceiveError(errno)) return Error::format("udp receive: %s", strerror(errno));
  }
}

static Result<size_t> receiveOn(UdpBind::Socket& s, std::span<std::span<uint8_t>> bufs,
                                std::span<size_t> sizes, std::span<Endpoint> eps) {
  constexpr size_t kMax = kMaxBatch;
  size_t n = std::min({kMax, bufs.size(), sizes.size(), eps.size()});
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  sockaddr_storage from[kMax];
  for (size_t i = 0; i < n; i++) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    aimMessage(msgs[i], iov[i], from[i]);
  }
  auto r = receiveMessages(s, msgs, n, true);
  if (!r.ok()) return r;
  for (size_t i = 0; i < *r; i++) {
    sizes[i] = msgs[i].msg_len;
    eps[i] = fromSockaddr(from[i]);
  }
  return r;
}

// The segment size the system reports for a coalesced message; 0 when it came whole.
static int segmentSize(msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int seg;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      return seg;
    }
  }
  return 0;
}

static Result<size_t> receiveCoalesced(UdpBind::Socket& s, Coalesced& c,
                                       std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                       std::span<Endpoint> eps) {
  size_t n = std::min({bufs.size(), sizes.size(), eps.size()});
  size_t got = 0;
  for (;;) {
    // Hand out what the last receive left, in the order it came, where it lies: the caller
    // reads and opens each datagram in our slot, which stays as it is until the next call.
    for (; c.slot < c.count && got < n; c.slot++, c.next = 0) {
      uint8_t* msg = c.storage.data() + c.slot * Coalesced::kSlotSize;
      const DatagramCut& cut = c.cuts[c.slot];
      // A message that no longer fits whole starts the next batch: a peer's segmented send is
      // one run of a flow, and kept together it reaches the adapter as one merged frame
      // rather than two halves in two writes.
      if (c.next == 0 && got > 0 && cut.count > n - got) return got;
      for (; c.next < cut.count && got < n; c.next++) {
        size_t off = c.next * cut.segSize;
        size_t len = std::min(cut.segSize, c.lens[c.slot] - off);
        if (len > bufs[got].size()) continue;  // larger than the caller can take: dropped
        bufs[got] = std::span<uint8_t>(msg + off, len);
        sizes[got] = len;
        eps[got] = c.from[c.slot];
        got++;
      }
      if (c.next < cut.count) break;  // the caller's batch is full; the rest waits
    }
    if (got == n) return got;
    // Datagrams handed out in this call still lie in their slots, so a further receive in the
    // same call goes into the slots after them.
    size_t base = got > 0 ? c.count : 0;
    if (base == Coalesced::kSlots) return got;
    mmsghdr msgs[Coalesced::kSlots];
    iovec iov[Coalesced::kSlots];
    sockaddr_storage from[Coalesced::kSlots];
    alignas(cmsghdr) char ctrl[Coalesced::kSlots][CMSG_SPACE(sizeof(int))];
    size_t want = std::clamp<size_t>((n - got + c.perMessage - 1) / c.perMessage, 1,
                                     Coalesced::kSlots - base);
    for (size_t i = 0; i < want; i++) {
      iov[i] = {c.storage.data() + (base + i) * Coalesced::kSlotSize, Coalesced::kSlotSize};
      aimMessage(msgs[i], iov[i], from[i], ctrl[i], sizeof ctrl[i]);
    }
    // With datagrams already in the batch, hand them over rather than wait for more.
    auto r = receiveMessages(s, msgs, want, got == 0);
    if (!r.ok()) return r;
    if (*r > 0) {
      c.slot = base;
      c.count = base + *r;
      c.next = 0;
      size_t datagrams = 0;
      for (size_t i = 0; i < *r; i++) {
        msghdr& h = msgs[i].msg_hdr;
        size_t at = base + i;
        c.lens[at] = msgs[i].msg_len;
        bool truncated = (h.msg_flags & MSG_TRUNC) || c.lens[at] >= Coalesced::kSlotSize;
        c.cuts[at] = cutCoalesced(c.lens[at], segmentSize(h), truncated);
        datagrams += c.cuts[at].count;
        c.from[at] = fromSockaddr(from[i]);
      }
      c.perMessage = std::max<size_t>(1, datagrams / *r);
      continue;
    }
    return got;
  }
}

Result<Endpoint> UdpBind::parseEndpoint(std::string_view text) {
  auto ep = wg::parseEndpoint(text);
  if (ep.ok() && ipv4Only_ && !ep->isV4()) return Error::make("IPv4 entry required");
  return ep;
}

}  // namespace kelvor::wg
