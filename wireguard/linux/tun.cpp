#include "wireguard/linux/tun.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "wireguard/linux/quick_thread.h"

// UDP segmentation offload came later than these headers.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace kelvor::wg {

namespace {
// A frame is at most a 64 KB packet behind its virtio header.
constexpr size_t kFrameRoom = VirtioHeader::kSize + 65536;
}  // namespace

static Error setMtu(const std::string& name, int mtu) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Error::format("socket: %s", strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  int r = ioctl(s, SIOCSIFMTU, &ifr);
  int e = errno;
  ::close(s);
  if (r != 0) return Error::format("set MTU of %s: %s", name.c_str(), strerror(e));
  return {};
}

Result<TunOpened> openTunAdapter(const std::string& name, const TunOpenOptions& opts) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | (opts.nonBlocking ? O_NONBLOCK : 0));
  if (fd < 0) return Error::format("open /dev/net/tun: %s", strerror(errno));
  unsigned features = 0;
  if (ioctl(fd, TUNGETFEATURES, &features) != 0) features = 0;
  TunOpened t;
  t.vnet = opts.offloads && (features & IFF_VNET_HDR);
  t.multiQueue = opts.multiQueue && (features & IFF_MULTI_QUEUE);
  t.flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (t.vnet ? IFF_VNET_HDR : 0) |
                               (t.multiQueue ? IFF_MULTI_QUEUE : 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = t.flags;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return Error::format("create %s %s: %s", opts.what, name.c_str(), strerror(e));
  }
  t.name = ifr.ifr_name;
  if (t.vnet) {
    int hdr = static_cast<int>(VirtioHeader::kSize);
    if (ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0 && opts.requireHeaderSize) {
      // Frames would carry a header of another size than the frame code reads.
      int e = errno;
      ::close(fd);
      return Error::format("%s %s: set the frame header size: %s", opts.what, name.c_str(),
                           strerror(e));
    }
    // UDP segmentation where the system knows it, else TCP only; with neither the headers
    // stay: that costs nothing, keeps one frame format, and coalesced TCP still goes up in
    // one write.
    unsigned long tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(fd, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) == 0) {
      t.tso = t.uso = true;
    } else if (ioctl(fd, TUNSETOFFLOAD, tcp) == 0) {
      t.tso = true;
    }
  }
  t.fd = fd;
  return t;
}

Result<std::unique_ptr<LinuxTun>> LinuxTun::create(const std::string& name, int mtu, bool offloads,
                                                   bool shortQueue) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Error::make("invalid interface name");
  TunOpenOptions opts;
  opts.offloads = offloads;
  opts.nonBlocking = true;
  opts.multiQueue = shortQueue;
  auto t = openTunAdapter(name, opts);
  if (!t.ok()) return t.error();
  if (Error err = setMtu(t->name, mtu)) {
    ::close(t->fd);
    return err;
  }
  int index = static_cast<int>(if_nametoindex(t->name.c_str()));
  auto tun = wrap(t->fd, index, t->name, t->vnet, t->tso, t->uso);
  if (tun.ok() && t->multiQueue) (*tun)->openShortQueue(t->flags);
  return tun;
}

namespace {
// Instructions of the steering program, named after what they do.
constexpr uint8_t kR0 = 0, kR1 = 1, kR6 = 6;
bpf_insn op(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst & 0xf;
  i.src_reg = src & 0xf;
  i.off = off;
  i.imm = imm;
  return i;
}
bpf_insn movReg(uint8_t dst, uint8_t src) {
  return op(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0);
}
bpf_insn movImm(uint8_t dst, int32_t v) {
  return op(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, v);
}
bpf_insn shiftRight(uint8_t dst, int32_t bits) {
  return op(BPF_ALU64 | BPF_RSH | BPF_K, dst, 0, 0, bits);
}
// r0 = the packet's byte at offset; a packet too short for it ends the program with 0.
bpf_insn loadByte(int32_t offset) {
  return op(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, offset);
}
bpf_insn jumpIf(uint8_t cond, uint8_t reg, int32_t v, int16_t skip) {
  return op(BPF_JMP | cond | BPF_K, reg, 0, skip, v);
}
bpf_insn jump(int16_t skip) {
  return op(BPF_JMP | BPF_JA, 0, 0, skip, 0);
}
bpf_insn exitProgram() {
  return op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
}
}  // namespace

// The adapter's queue steering: queue 1 takes IP packets shorter than LinuxTun::kShortPacket
// that are not TCP (game datagrams, DNS, pings), queue 0 the rest. Every TCP packet stays on one
// queue, so a connection's segments leave in the order they came, and the acknowledgements of
// a download, thousands a second, are sent in batches by the bulk reader instead of waking the
// short packets' thread one by one. The system runs it on every packet it sends into the
// adapter, from the IP header on; a packet too short to read goes to queue 0.
int loadShortPacketSteering() {
  const int32_t shortLen = static_cast<int32_t>(LinuxTun::kShortPacket);
  bpf_insn code[] = {
      /* 0 */ movReg(kR6, kR1),  // packet loads read through r6
      /* 1 */ op(BPF_LDX | BPF_MEM | BPF_W, kR0, kR1, offsetof(__sk_buff, len), 0),
      /* 2 */ jumpIf(BPF_JGE, kR0, shortLen, 10),  // -> 13: bulk
      /* 3 */ loadByte(0),
      /* 4 */ shiftRight(kR0, 4),                     // the IP version
      /* 5 */ jumpIf(BPF_JEQ, kR0, 6, 3),             // -> 9: IPv6
      /* 6 */ loadByte(9),                            // the IPv4 protocol
      /* 7 */ jumpIf(BPF_JEQ, kR0, IPPROTO_TCP, 5),   // -> 13: bulk
      /* 8 */ jump(2),                                // -> 11: short
      /* 9 */ loadByte(6),                            // the IPv6 next header
      /* 10 */ jumpIf(BPF_JEQ, kR0, IPPROTO_TCP, 2),  // -> 13: bulk
      /* 11: short */ movImm(kR0, 1),
      /* 12 */ exitProgram(),
      /* 13: bulk */ movImm(kR0, 0),
      /* 14 */ exitProgram(),
  };
  static const char kLicense[] = "MIT";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<uintptr_t>(code);
  attr.insn_cnt = static_cast<uint32_t>(std::size(code));
  attr.license = reinterpret_cast<uintptr_t>(kLicense);
  return static_cast<int>(syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
}

int attachTunQueue(const std::string& name, short flags, bool nonBlocking) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
  if (fd < 0) return -1;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = flags;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool LinuxTun::openShortQueue(short flags) {
  // The frame header size and offloads belong to the adapter, set by the first queue.
  int fd = attachTunQueue(name_, flags, true);
  if (fd < 0) return false;
  int prog = -1;
  // Until the steering is on, the system spreads packets by flow over both queues.
  bool ok = (prog = loadShortPacketSteering()) >= 0 && ioctl(fd, TUNSETSTEERINGEBPF, &prog) == 0;
  if (prog >= 0) ::close(prog);  // the adapter holds its own reference
  if (!ok) {
    ::close(fd);  // detaches the queue: everything goes to the first one again
    return false;
  }
  short_.fd = fd;
  if (vnet_) short_.frame.resize(kFrameRoom);
  short_.plan.count = 0;
  return true;
}

Result<std::unique_ptr<LinuxTun>> LinuxTun::adopt(int fd, const std::string& name, bool vnet,
                                                  bool udp) {
  return wrap(fd, 0, name, vnet, vnet, vnet && udp);
}

Result<std::unique_ptr<LinuxTun>> LinuxTun::wrap(int fd, int index, const std::string& name,
                                                 bool vnet, bool tso, bool uso) {
  int links = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  nl.nl_groups = RTMGRP_LINK;
  if (links < 0 || bind(links, reinterpret_cast<sockaddr*>(&nl), sizeof nl) != 0) {
    int e = errno;
    if (links >= 0) ::close(links);
    ::close(fd);
    return Error::format("link events: %s", strerror(e));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    ::close(links);
    return Error::format("eventfd: %s", strerror(errno));
  }
  std::unique_ptr<LinuxTun> tun(new LinuxTun(fd, wake, links, index, name));
  tun->vnet_ = vnet;
  tun->tso_ = tso;
  tun->uso_ = uso;
  if (vnet) tun->main_.frame.resize(kFrameRoom);
  tun->main_.plan.count = 0;
  return tun;
}

LinuxTun::~LinuxTun() {
  close();
  ::close(main_.fd);
  if (short_.fd >= 0) ::close(short_.fd);
  ::close(wake_);
  ::close(links_);
}

bool LinuxTun::interfaceRemoved() {
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = recv(links_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      // Lost events (ENOBUFS): ask the system directly.
      if (errno == ENOBUFS) return if_nametoindex(name_.c_str()) != static_cast<unsigned>(index_);
      return false;
    }
    if (n == 0) return false;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != RTM_DELLINK) continue;
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      if (info->ifi_index == index_) return true;
    }
  }
}

Error LinuxTun::waitReadable(const Reader& r) {
  // Link events are the first queue's to watch: its reader ends the device when the interface
  // goes, and closing then wakes the other.
  pollfd p[3] = {{r.fd, POLLIN, 0}, {wake_, POLLIN, 0}, {links_, POLLIN, 0}};
  if (poll(p, &r == &main_ ? 3 : 2, -1) < 0 && errno != EINTR)
    return Error::format("poll %s: %s", name_.c_str(), strerror(errno));
  if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) || (p[2].revents && interfaceRemoved()))
    return Error::format("interface %s is gone", name_.c_str());
  return {};
}

Result<size_t> LinuxTun::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) {
  return readQueue(main_, bufs, sizes, offset);
}

Result<size_t> LinuxTun::readShort(std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, size_t offset) {
  for (;;) {
    if (Error err = waitShort()) return err;
    auto n = takeShort(bufs, sizes, offset);
    if (!n.ok() || *n > 0) return n;
  }
}

Error LinuxTun::waitShort() {
  if (short_.fd < 0) return Error::make("no short packet queue");
  quickThread().beforeWait();
  {
    // What is left of a super-packet is there to take although the queue may be empty.
    std::lock_guard lock(shortMu_);
    if (short_.next < short_.plan.count) return {};
  }
  return waitReadable(short_);
}

Result<size_t> LinuxTun::takeShort(std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, size_t offset) {
  if (short_.fd < 0) return Error::make("no short packet queue");
  std::lock_guard lock(shortMu_);
  return readQueue(short_, bufs, sizes, offset, false);
}

Result<size_t> LinuxTun::readQueue(Reader& r, std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, size_t offset, bool wait) {
  if (vnet_) return readFrames(r, bufs, sizes, offset, wait);
  size_t want = std::min(bufs.size(), sizes.size());
  size_t got = 0;
  while (got < want) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return kFileClosed();
    }
    auto b = bufs[got];
    if (b.size() <= offset) return Error::make("read buffer too small");
    ssize_t n = ::read(r.fd, b.data() + offset, b.size() - offset);
    if (n >= 0) {
      sizes[got++] = static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Error::format("read %s: %s", name_.c_str(), strerror(errno));
    if (got > 0 || !wait) break;  // hand over what is there rather than wait for more
    if (Error err = waitReadable(r)) return err;
  }
  return got;
}

Result<size_t> LinuxTun::readFrames(Reader& r, std::span<const std::span<uint8_t>> bufs,
                                    std::span<size_t> sizes, size_t offset, bool wait) {
  size_t want = std::min(bufs.size(), sizes.size());
  size_t got = 0;
  while (got < want) {
    // What is left of the last super-packet goes first; a batch may end in the middle of one.
    if (r.next < r.plan.count) {
      auto b = bufs[got];
      if (b.size() <= offset) return Error::make("read buffer too small");
      size_t n = writeSegment(r.plan, r.next++, b.subspan(offset));
      if (n == 0) {
        malformed_++;  // larger than any buffer we were given
        continue;
      }
      sizes[got++] = n;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) return kFileClosed();
    }
    ssize_t n = ::read(r.fd, r.frame.data(), r.frame.size());
    if (n >= 0) {
      auto plan = planSplit(std::span<const uint8_t>(r.frame.data(), static_cast<size_t>(n)));
      if (!plan.ok()) {
        malformed_++;
        continue;
      }
      r.plan = *plan;
      r.next = 0;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Error::format("read %s: %s", name_.c_str(), strerror(errno));
    if (got > 0 || !wait) break;
    if (Error err = waitReadable(r)) return err;
  }
  return got;
}

Result<size_t> LinuxTun::write(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  if (vnet_) return writeFrames(bufs, offset);
  size_t written = 0;
  for (auto b : bufs) {
    if (b.size() <= offset) continue;
    for (;;) {
      ssize_t n = ::write(main_.fd, b.data() + offset, b.size() - offset);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{main_.fd, POLLOUT, 0};
        poll(&p, 1, 100);
        std::lock_guard lock(mu_);
        if (closed_) return kFileClosed();
        continue;
      }
      // A packet the kernel refuses (malformed for it) is dropped; the others still go.
      if (errno == EINVAL) break;
      return Error::format("write %s: %s", name_.c_str(), strerror(errno));
    }
    written++;
  }
  return written;
}

Result<size_t> LinuxTun::writeFrames(std::span<const std::span<const uint8_t>> bufs,
                                     size_t offset) {
  // Per writing thread, so that no lock is held while the frames go out.
  thread_local Coalescer coalescer;
  thread_local std::vector<std::span<const uint8_t>> pkts, parts;
  pkts.clear();
  for (auto b : bufs)
    if (b.size() > offset) pkts.push_back(b.subspan(offset));
  coalescer.coalesce(pkts, uso_);
  size_t written = 0;
  for (size_t f = 0; f < coalescer.frames().size(); f++) {
    coalescer.frameParts(f, pkts, parts);
    auto w = writeFrame(parts);
    if (!w.ok()) return w.error();
    // A frame the system refuses (malformed for it) is dropped; the others still go.
    written += coalescer.frames()[f].count;
  }
  return written;
}

Result<bool> LinuxTun::writeFrame(std::span<const std::span<const uint8_t>> parts) {
  iovec iov[Coalescer::kMaxSegments + 1];
  size_t n = std::min(parts.size(), std::size(iov));
  for (size_t i = 0; i < n; i++) iov[i] = {const_cast<uint8_t*>(parts[i].data()), parts[i].size()};
  for (;;) {
    if (::writev(main_.fd, iov, static_cast<int>(n)) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{main_.fd, POLLOUT, 0};
      poll(&p, 1, 100);
      std::lock_guard lock(mu_);
      if (closed_) return kFileClosed();
      continue;
    }
    if (errno == EINVAL) return false;
    return Error::format("write %s: %s", name_.c_str(), strerror(errno));
  }
}

Result<int> LinuxTun::mtu() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Error::format("socket: %s", strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  int r = ioctl(s, SIOCGIFMTU, &ifr);
  int e = errno;
  ::close(s);
  if (r != 0) return Error::format("MTU of %s: %s", name_.c_str(), strerror(e));
  return ifr.ifr_mtu;
}

Result<AdapterEvent> LinuxTun::nextEvent() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return kFileClosed();
    if (!announced_) {
      announced_ = true;
      return AdapterEvent::kUp;
    }
  }
  pollfd p{wake_, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return kFileClosed();
}

Error LinuxTun::close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  return {};
}

}  // namespace kelvor::wg
