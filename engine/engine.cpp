#include "engine/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <latch>
#include <sstream>

#include "engine/controller.h"
#include "engine/dns.h"
#include "engine/fragments.h"
#include "engine/netsetup.h"
#include "engine/relay.h"
#include "engine/sniff.h"
#include "engine/tunframe.h"
#include "internal/base/log.h"

namespace kelvor::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kUdpIdle = std::chrono::seconds(60);
constexpr auto kNatLinger = std::chrono::seconds(30);
constexpr auto kNatUnaccepted = std::chrono::seconds(60);
constexpr int kDialTimeoutMs = 10000;
constexpr size_t kUdpPendingMax = 64;
// Open UDP flows at most; a datagram that would start one more is dropped.
constexpr size_t kUdpFlowsMax = 16384;

int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

socklen_t toSockaddr(const IPAddr& a, uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    std::memcpy(&s6->sin6_addr, a.b, 16);
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(port);
  std::memcpy(&s4->sin_addr, a.b, 4);
  return sizeof(sockaddr_in);
}

// Closes an app's connection so that the app sees a reset, not an orderly end.
void resetAndClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// The other host address of the adapter's subnet: the stack poses as it towards the kernel.
IPAddr peerOf(const Prefix& p) {
  IPAddr a;
  a.v6 = p.v6;
  std::memcpy(a.b, p.addr, 16);
  int last = p.v6 ? 15 : 3;
  bool lastHost = (a.b[last] & 1) == 0;  // .2 of a /30 is the last host: use .1
  if (lastHost) {
    for (int i = last; i >= 0 && a.b[i]-- == 0; i--) {
    }
  } else {
    for (int i = last; i >= 0 && ++a.b[i] == 0; i--) {
    }
  }
  return a;
}

}  // namespace

struct Engine::NatEntry {
  FlowKey orig;
  uint16_t port = 0;
  Clock::time_point lastSeen;  // guarded by Engine::natMu_
  std::atomic<bool> accepted{false};
  std::atomic<bool> done{false};
};

struct Engine::UdpFlow {
  enum State { kDialing, kReady, kRejected, kClosed };
  FlowKey key;
  std::mutex mu;
  State state = kDialing;                     // guarded by mu
  int fd = -1;                                // guarded by mu
  std::vector<std::vector<uint8_t>> pending;  // guarded by mu
  std::shared_ptr<Flow> flow;                 // guarded by mu
  std::atomic<int64_t> lastActiveMs{0};
  std::atomic<uint64_t> cookie{0};  // the app's socket when the flow was decided; 0: unknown
  // The watch epoch in which the owner was last confirmed.
  std::atomic<uint64_t> ownerEpoch{0};
  // The app's socket was destroyed: the flow takes no more datagrams.
  std::atomic<bool> stale{false};
};

namespace {

bool wants(const Decision& d, const char* sniffer) {
  for (const auto& s : d.sniffers) {
    if (s == sniffer) return true;
  }
  return false;
}

Clock::time_point sniffDeadline(const Decision& d) {
  return Clock::now() + std::chrono::milliseconds(d.sniffTimeoutMs);
}

// Peeks at a TCP flow's first bytes, leaving them for the outbound, until a sniffer names a
// host, every sniffer gave up, or the rule's time is up.
std::string sniffStream(int fd, const Decision& d) {
  auto deadline = sniffDeadline(d);
  std::vector<uint8_t> buf(16384);
  size_t seen = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return "";
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return "";
    if (size_t(n) == seen) {
      // Nothing new: peeked bytes keep the socket readable, so wait a moment instead.
      usleep(2000);
      continue;
    }
    seen = size_t(n);
    bool more = false;
    using Sniffer = SniffResult (*)(const uint8_t*, size_t);
    const std::pair<const char*, Sniffer> sniffers[] = {{"http", sniffHTTP}, {"tls", sniffTLS}};
    for (auto [name, fn] : sniffers) {
      if (!wants(d, name)) continue;
      SniffResult r = fn(buf.data(), seen);
      if (r.status == SniffStatus::kFound) return r.host;
      more = more || r.status == SniffStatus::kNeedMore;
    }
    if (!more || seen == buf.size()) return "";
  }
}

}  // namespace

// Looks at the datagrams the app sent before the flow was decided; a ClientHello that spans
// several Initials is waited for until the rule's time is up. Each datagram is opened once, and
// outside the flow's lock, so the adapter reader queueing the next one never waits on it.
std::string Engine::sniffDatagrams(UdpFlow& uf, const Decision& d) {
  if (!wants(d, "quic")) return "";
  auto deadline = sniffDeadline(d);
  QuicHelloReader hello;
  size_t looked = 0;
  std::vector<std::vector<uint8_t>> fresh;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(uf.mu);
      fresh.assign(uf.pending.begin() + long(std::min(looked, uf.pending.size())),
                   uf.pending.end());
    }
    if (!fresh.empty()) {
      looked += fresh.size();
      for (const auto& g : fresh) hello.feed(g);
      SniffResult r = hello.result();
      if (r.status == SniffStatus::kFound) return r.host;
      if (r.status == SniffStatus::kNo || looked >= kUdpPendingMax) return "";
    }
    usleep(2000);
  }
  return "";
}

Engine::Engine(Document doc) : doc_(std::move(doc)) {}

int Engine::defaultQueues() {
  int n = int(std::thread::hardware_concurrency()) / 2;
  return n < 1 ? 1 : n > 4 ? 4 : n;
}

Engine::~Engine() {
  stop();
}

Error Engine::start() {
  router_ = std::make_unique<Router>(doc_);
  for (const auto& in : doc_.inbounds) {
    if (in.type == "tun") tun_ = &in;
  }
  auto fail = [this](Error e) {
    stop();
    return e;
  };
  // The controller's port is taken first: it was chosen free by the caller but may have been
  // taken since, and then nothing else should be set up. It is held by this process from here
  // on (what the caller checks) and answers once everything is up.
  if (!doc_.controller.externalController.empty()) {
    controller_ = std::make_unique<Controller>(*this, doc_.controller);
    if (Error e = controller_->start()) return fail(e);
  }
  if (tun_) {
    tunTag_ = tun_->tag;
    auto tun = openTun(tun_->interfaceName, offloads_, queues_);
    if (!tun.ok()) return fail(tun.error());
    tunQueues_ = tun->fds;
    tunFd_ = tunQueues_[0];
    vnet_ = tun->vnet;
    const char* offload = tun->uso    ? "TCP and UDP"
                          : tun->tso  ? "TCP"
                          : tun->vnet ? "checksums only"
                                      : "off";
    logf("segmentation offload: %s; %zu adapter queues", offload, tunQueues_.size());
    if (Error e = configureTun(*tun_)) return fail(e);
    for (const auto& a : tun_->address) {
      IPAddr local;
      local.v6 = a.v6;
      std::memcpy(local.b, a.addr, 16);
      if (a.v6 && !has6_) {
        local6_ = local, peer6_ = peerOf(a), has6_ = true;
      } else if (!a.v6 && !has4_) {
        local4_ = local, peer4_ = peerOf(a), has4_ = true;
      }
    }
    for (bool v6 : {false, true}) {
      if (!(v6 ? has6_ : has4_)) continue;
      int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // The address may still be settling (IPv6 duplicate detection); bind regardless.
      setsockopt(s, SOL_IP, IP_FREEBIND, &one, sizeof one);
      // Rewritten flows arrive from the adapter; a connection from anywhere else (a local
      // program reaching the address over loopback) is not one of them.
      const std::string& dev = tun_->interfaceName;
      setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), socklen_t(dev.size()));
      sockaddr_storage ss;
      socklen_t len = toSockaddr(v6 ? local6_ : local4_, 0, ss);
      if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) < 0 || listen(s, 4096) < 0) {
        int e = errno;
        close(s);
        return fail(Error::format("listen on the adapter: %s", strerror(e)));
      }
      len = sizeof ss;
      getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
      uint16_t port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      (v6 ? listen6_ : listen4_) = s;
      (v6 ? port6_ : port4_) = port;
    }
    if (tun_->autoRoute) {
      routed_ = true;
      if (Error e = installAutoRoute(*tun_)) return fail(e);
    }
  }
  for (const auto& in : doc_.inbounds) {
    if (in.type != "direct") continue;
    if (Error e = startDns(in)) return fail(e);
  }
  if (tunFd_ >= 0) {
    udpEpoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (udpEpoll_ < 0) return fail(Error::format("open the UDP loop: %s", strerror(errno)));
    if (doc_.route.findProcess) {
      if (Error e = destroyWatch_.open()) {
        logf("every UDP datagram looks up its owner: %s", e.message().c_str());
      } else {
        watching_ = true;
      }
    }
    loops_.emplace_back([this] { udpLoop(); });
    if (watching_) loops_.emplace_back([this] { watchLoop(); });
    for (size_t i = 0; i < tunQueues_.size(); i++) {
      loops_.emplace_back([this, i] { readTun(tunQueues_[i], i == 0); });
    }
    if (listen4_ >= 0) loops_.emplace_back([this] { acceptLoop(listen4_); });
    if (listen6_ >= 0) loops_.emplace_back([this] { acceptLoop(listen6_); });
  }
  // Only now, with the adapter and routing in place: an answering controller means ready.
  if (controller_) controller_->serve();
  return {};
}

void Engine::stop() {
  if (stopping_.exchange(true)) return;
  if (controller_) controller_->stop();
  for (int s : {listen4_, listen6_}) {
    if (s >= 0) shutdown(s, SHUT_RDWR);
  }
  for (auto& t : loops_) t.join();
  loops_.clear();
  for (int s : {listen4_, listen6_}) {
    if (s >= 0) close(s);
  }
  listen4_ = listen6_ = -1;
  for (int fd : dnsFds_) close(fd);
  dnsFds_.clear();
  flows_.closeWhere([](const Flow&) { return true; }, true);
  // Workers end once their sockets are shut; they hold this object, so wait for them.
  for (int i = 0; i < 300 && workers_.load() > 0; i++) usleep(10000);
  // The answer loop has ended: what it still held, and what a decision handed over after it
  // ended, is closed here.
  std::vector<std::shared_ptr<UdpFlow>> live;
  {
    std::lock_guard lock(natMu_);
    for (const auto& [raw, uf] : udpLive_) live.push_back(uf);
  }
  for (const auto& uf : live) endUdp(uf);
  if (udpEpoll_ >= 0) close(udpEpoll_);
  udpEpoll_ = -1;
  destroyWatch_.close();
  if (refused_.load() > 0) {
    logf("refused %llu flows for want of threads or room",
         static_cast<unsigned long long>(refused_.load()));
  }
  for (int fd : tunQueues_) close(fd);
  tunQueues_.clear();
  tunFd_ = -1;
  if (malformed_.load() > 0) {
    logf("dropped %llu malformed frames from the adapter",
         static_cast<unsigned long long>(malformed_.load()));
  }
  if (routed_) {
    if (Error e = removeAutoRoute()) logf("remove routing: %s", e.message().c_str());
    routed_ = false;
  }
}

// A full or closing adapter drops the packet, as a network would: write errors are ignored.
void Engine::writeTun(const uint8_t* data, size_t size) {
  if (!vnet_) {
    (void)!write(tunFd_, data, size);
    return;
  }
  // A zero header: a plain packet with its checksums complete.
  static const uint8_t none[wg::VirtioHeader::kSize] = {};
  iovec iov[2] = {{const_cast<uint8_t*>(none), sizeof none}, {const_cast<uint8_t*>(data), size}};
  (void)!writev(tunFd_, iov, 2);
}

void Engine::writeFrame(int fd, const uint8_t* pkt, size_t size) {
  size_t hdr = vnet_ ? wg::VirtioHeader::kSize : 0;
  (void)!write(fd, pkt - hdr, size + hdr);
}

void Engine::readTun(int fd, bool sweeps) {
  // A super-packet is up to 64 KB behind its header.
  std::vector<uint8_t> buf(65536 + wg::VirtioHeader::kSize);
  std::vector<uint8_t> segment(65536);
  auto lastSweep = Clock::now();
  // Non-blocking reads drain what is queued; the wait only comes when the queue is empty,
  // so a busy adapter costs one read per packet and no more.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (!stopping_.load()) {
    if (sweeps && Clock::now() - lastSweep > std::chrono::seconds(5)) {
      sweepNat();
      lastSweep = Clock::now();
    }
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 500);
      continue;
    }
    TunFrame f = classifyFrame(buf.data(), size_t(n), vnet_);
    switch (f.kind) {
      case TunFrame::kPacket:
        if (f.info.key.proto == kProtoTCP) {
          handleTunTcp(fd, buf.data() + f.offset, f.info, f.partial);
        } else {
          handleTunUdp(buf.data() + f.offset, f.info);
        }
        break;
      case TunFrame::kUdpSegments:
        // Datagrams go out one by one on the flow's socket, so here the batch is cut.
        for (size_t i = 0; i < f.plan.count; i++) {
          size_t len = wg::writeSegment(f.plan, i, segment);
          PacketInfo info;
          if (len > 0 && parsePacket(segment.data(), len, info)) handleTunUdp(segment.data(), info);
        }
        break;
      case TunFrame::kMalformed:
        malformed_++;
        break;
      case TunFrame::kIgnored:
        handleFragment(buf.data() + f.offset, size_t(n) - f.offset);
        break;
    }
  }
}

// A datagram larger than the adapter's MTU comes in pieces; whole again, it is a flow's
// datagram like any other. Anything else the adapter hands over (the capture leaves other
// protocols out) is nothing to relay.
void Engine::handleFragment(const uint8_t* pkt, size_t size) {
  if (!isFragment(pkt, size)) return;
  std::vector<uint8_t> whole;
  {
    std::lock_guard lock(fragMu_);
    if (fragments_.add(pkt, size, Clock::now(), whole) != Reassembler::Verdict::kWhole) return;
  }
  PacketInfo info;
  if (!parsePacket(whole.data(), whole.size(), info)) return;
  if (info.key.proto == kProtoUDP) handleTunUdp(whole.data(), info);
}

void Engine::handleTunTcp(int fd, uint8_t* pkt, const PacketInfo& info, bool partial) {
  bool v6 = info.key.src.v6;
  if (v6 ? !has6_ : !has4_) return;
  const IPAddr& local = v6 ? local6_ : local4_;
  const IPAddr& peer = v6 ? peer6_ : peer4_;
  uint16_t lport = v6 ? port6_ : port4_;
  std::unique_lock lock(natMu_);
  if (info.key.src == local && info.key.sport == lport && info.key.dst == peer) {
    // The local listener answering: back to the app as if from its destination.
    auto it = natByPort_.find(info.key.dport);
    if (it == natByPort_.end()) return;
    auto e = it->second;
    e->lastSeen = Clock::now();
    lock.unlock();
    rewritePacket(pkt, info, e->orig.dst, e->orig.dport, e->orig.src, e->orig.sport, partial);
    writeFrame(fd, pkt, info.length);
    return;
  }
  bool syn = (info.tcpFlags & (kTcpSyn | kTcpAck)) == kTcpSyn;
  auto it = natByKey_.find(info.key);
  std::shared_ptr<NatEntry> e;
  if (it != natByKey_.end() && !(syn && it->second->done.load())) {
    e = it->second;
  } else if (syn) {
    if (it != natByKey_.end()) {
      natByPort_.erase(it->second->port);
      natByKey_.erase(it);
    }
    if (natByPort_.size() >= 55000) return;
    while (natByPort_.count(nextPort_)) nextPort_ = nextPort_ >= 65535 ? 10000 : nextPort_ + 1;
    e = std::make_shared<NatEntry>();
    e->orig = info.key;
    e->port = nextPort_;
    nextPort_ = nextPort_ >= 65535 ? 10000 : nextPort_ + 1;
    natByKey_[info.key] = e;
    natByPort_[e->port] = e;
  } else {
    return;
  }
  e->lastSeen = Clock::now();
  lock.unlock();
  rewritePacket(pkt, info, peer, e->port, local, lport, partial);
  writeFrame(fd, pkt, info.length);
}

void Engine::sweepNat() {
  auto now = Clock::now();
  std::lock_guard lock(natMu_);
  for (auto it = natByKey_.begin(); it != natByKey_.end();) {
    const auto& e = it->second;
    bool old = (e->done.load() && now - e->lastSeen > kNatLinger) ||
               (!e->accepted.load() && now - e->lastSeen > kNatUnaccepted);
    if (old) {
      natByPort_.erase(e->port);
      it = natByKey_.erase(it);
    } else {
      ++it;
    }
  }
}

void Engine::acceptLoop(int listenFd) {
  while (!stopping_.load()) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_.load()) break;
      usleep(10000);
      continue;
    }
    bool v6 = ss.ss_family == AF_INET6;
    uint16_t port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    IPAddr from;
    from.v6 = v6;
    if (v6) {
      std::memcpy(from.b, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, 16);
    } else {
      std::memcpy(from.b, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, 4);
    }
    // Only the rewriting stack speaks from the adapter's other address; anyone else who
    // reached the listener (a local program choosing its source port) must not claim the
    // flow that port stands for.
    std::shared_ptr<NatEntry> e;
    if (from == (v6 ? peer6_ : peer4_)) {
      std::lock_guard lock(natMu_);
      auto it = natByPort_.find(port);
      if (it != natByPort_.end()) e = it->second;
    }
    if (!e || e->accepted.exchange(true)) {
      close(fd);
      continue;
    }
    if (!spawn([this, fd, e] { handleTcp(fd, e); })) {
      // No thread for this flow: the app sees it refused, the engine goes on.
      resetAndClose(fd);
      e->done.store(true);
      std::lock_guard lock(natMu_);
      e->lastSeen = Clock::now();
    }
  }
}

bool Engine::decideFlow(Flow& flow, const FlowKey& key,
                        const std::function<std::string(const Decision&)>& sniff, Decision& d) {
  FlowFacts facts;
  facts.inbound = tunTag_;
  facts.network = flow.network;
  if (doc_.route.findProcess) {
    auto owner = finder_.find(key);
    if (owner.ok()) {
      facts.processPath = owner->path;
      flow.socketCookie = owner->cookie;
    } else {
      logf("find the owner of a %s flow to %s: %s", flow.network.c_str(), key.dst.str().c_str(),
           owner.error().message().c_str());
    }
  }
  flow.processPath = facts.processPath;
  for (;;) {
    d = router_->decide(facts);
    if (d.kind != Decision::kSniff) break;
    // Sniffing runs once; a flow that names no domain passes the domain rules by.
    facts.domain = sniff(d);
    facts.sniffed = true;
    flow.host = facts.domain;
  }
  flow.rule = d.rule < doc_.route.rules.size() ? "rule " + std::to_string(d.rule) : "final";
  return d.kind == Decision::kRoute;
}

Result<int> Engine::dial(const Outbound& out, const FlowKey& key, int type) {
  bool v6 = key.dst.v6;
  int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::format("open socket: %s", strerror(errno));
  auto fail = [fd](const char* what) {
    int e = errno;
    close(fd);
    return Error::format("%s: %s", what, strerror(e));
  };
  uint32_t mark = kEngineMark;
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) return fail("mark socket");
  if (!out.bindInterface.empty() &&
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, out.bindInterface.c_str(),
                 socklen_t(out.bindInterface.size())) < 0) {
    return fail("bind to interface");
  }
  const std::string& bindAddr = v6 ? out.inet6BindAddress : out.inet4BindAddress;
  if (!bindAddr.empty()) {
    IPAddr a;
    a.v6 = v6;
    inet_pton(v6 ? AF_INET6 : AF_INET, bindAddr.c_str(), a.b);
    sockaddr_storage ss;
    socklen_t len = toSockaddr(a, 0, ss);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) return fail("bind address");
  }
  sockaddr_storage ss;
  socklen_t len = toSockaddr(key.dst, key.dport, ss);
  if (type == SOCK_DGRAM) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) return fail("connect");
    return fd;
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 && errno != EINPROGRESS) {
    return fail("connect");
  }
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, kDialTimeoutMs) <= 0) {
    errno = ETIMEDOUT;
    return fail("connect");
  }
  int err = 0;
  socklen_t elen = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) {
    errno = err;
    return fail("connect");
  }
  fcntl(fd, F_SETFL, flags);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void Engine::handleTcp(int appFd, std::shared_ptr<NatEntry> entry) {
  auto flow = std::make_shared<Flow>();
  flow->id = newFlowId();
  flow->network = "tcp";
  flow->inbound = tunTag_;
  flow->key = entry->orig;
  flow->startUnixMs = nowUnixMs();
  int one = 1;
  setsockopt(appFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto finish = [&] {
    entry->done.store(true);
    std::lock_guard lock(natMu_);
    entry->lastSeen = Clock::now();
  };
  auto sniff = [appFd](const Decision& d) { return sniffStream(appFd, d); };
  Decision d;
  if (!decideFlow(*flow, entry->orig, sniff, d)) {
    resetAndClose(appFd);
    finish();
    return;
  }
  Resolved r = router_->resolve(d.outbound);
  flow->chains = r.chains;
  flows_.add(flow);
  flow->attach(appFd, -1);
  auto out = r.direct ? dial(*r.direct, entry->orig, SOCK_STREAM)
                      : Result<int>(Error::make("no direct outbound"));
  int outFd = out.ok() ? *out : -1;
  if (!out.ok()) {
    logf("tcp flow to %s: %s", entry->orig.dst.str().c_str(), out.error().message().c_str());
  }
  if (outFd >= 0) flow->attach(appFd, outFd);
  if (outFd >= 0 && !flow->closed()) {
    std::latch up(1);
    bool both = pool_.run([&] {
      if (!relayOneWay(appFd, outFd, flow->upload)) flow->close(true);
      up.count_down();
    });
    if (both) {
      if (!relayOneWay(outFd, appFd, flow->download)) flow->close(true);
      up.wait();
    } else {
      // No thread for the second direction: the flow is refused rather than half served.
      refused_++;
      flow->close(true);
    }
  } else {
    flow->close(true);
  }
  flow->detach();
  if (outFd >= 0) close(outFd);
  if (!out.ok() || flow->closed()) {
    linger l{1, 0};
    setsockopt(appFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(appFd);
  flows_.remove(flow->id);
  finish();
}

bool Engine::spawn(std::function<void()> work) {
  workers_++;
  bool ok = pool_.run([this, w = std::move(work)] {
    w();
    workers_--;
  });
  if (!ok) {
    workers_--;
    refused_++;
  }
  return ok;
}

void Engine::handleTunUdp(const uint8_t* pkt, const PacketInfo& info) {
  std::shared_ptr<UdpFlow> uf;
  {
    std::lock_guard lock(natMu_);
    auto it = udp_.find(info.key);
    if (it != udp_.end()) {
      // A flow closed from the controller (or by a selector switch, or because its app's
      // socket went away) takes no more packets, even before its relay noticed: the next
      // datagram is a new flow, decided afresh.
      std::lock_guard flock(it->second->mu);
      bool closed = it->second->state == UdpFlow::kClosed || it->second->stale.load() ||
                    (it->second->flow && it->second->flow->closed());
      if (!closed) uf = it->second;
    }
    // The app may have closed its socket and another socket, maybe of another app, may have
    // been given the same port: its datagrams are a new flow with a decision of their own.
    // While socket destructions are watched, the owner found for the first datagram stands
    // until its socket goes; otherwise (or after notices were lost) it is looked up again.
    if (uf && uf->cookie.load() != 0 &&
        (!watching_ || uf->ownerEpoch.load() != watchEpoch_.load())) {
      uint64_t epoch = watchEpoch_.load();
      auto now = findSocket(info.key);
      if (now.ok() && now->cookie != uf->cookie.load()) {
        std::shared_ptr<Flow> old;
        {
          std::lock_guard flock(uf->mu);
          old = uf->flow;
        }
        if (old) old->close(false);
        uf = nullptr;
      } else if (now.ok()) {
        uf->ownerEpoch = epoch;
      }
    }
    if (!uf) {
      if (udp_.size() >= kUdpFlowsMax) {
        refused_++;
        return;
      }
      uf = std::make_shared<UdpFlow>();
      uf->key = info.key;
      // Active from its first datagram on, before the sweep can look at the idle time.
      uf->lastActiveMs = nowUnixMs();
      udp_[info.key] = uf;
      if (!spawn([this, uf] { decideUdp(uf); })) {
        // No thread for the decision: this flow is refused, and its next datagram tries again.
        udp_.erase(info.key);
        return;
      }
    }
  }
  const uint8_t* payload = pkt + info.payloadOffset;
  size_t size = info.length - info.payloadOffset;
  uf->lastActiveMs = nowUnixMs();
  std::lock_guard lock(uf->mu);
  if (uf->state == UdpFlow::kReady) {
    if (send(uf->fd, payload, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      uf->flow->upload += size;
    }
  } else if (uf->state == UdpFlow::kDialing && uf->pending.size() < kUdpPendingMax) {
    uf->pending.emplace_back(payload, payload + size);
  }
}

// Decides a new UDP flow and dials its outbound, then hands its socket to the answer loop; the
// thread is free again as soon as that is done.
void Engine::decideUdp(std::shared_ptr<UdpFlow> uf) {
  auto flow = std::make_shared<Flow>();
  flow->id = newFlowId();
  flow->network = "udp";
  flow->inbound = tunTag_;
  flow->key = uf->key;
  flow->startUnixMs = nowUnixMs();
  auto sniff = [this, &uf](const Decision& d) { return sniffDatagrams(*uf, d); };
  // Read before the lookup: notices lost while it runs make the next datagram look again.
  uint64_t epoch = watchEpoch_.load();
  Decision d;
  bool routed = decideFlow(*flow, uf->key, sniff, d);
  uf->cookie = flow->socketCookie;
  uf->ownerEpoch = epoch;
  if (flow->socketCookie != 0) {
    std::lock_guard lock(natMu_);
    // The socket may have gone already, its notice handled before it was known here.
    if (recentlyDestroyed_.count(flow->socketCookie)) {
      uf->stale = true;
    } else {
      udpByCookie_[flow->socketCookie] = uf;
    }
  }
  int fd = -1;
  if (routed) {
    Resolved r = router_->resolve(d.outbound);
    flow->chains = r.chains;
    auto out = r.direct ? dial(*r.direct, uf->key, SOCK_DGRAM)
                        : Result<int>(Error::make("no direct outbound"));
    if (out.ok()) {
      fd = *out;
    } else {
      logf("udp flow to %s: %s", uf->key.dst.str().c_str(), out.error().message().c_str());
    }
  }
  if (fd < 0) {
    // A rejected flow stays known while the app keeps sending, so it is decided once.
    std::lock_guard lock(uf->mu);
    uf->state = UdpFlow::kRejected;
    uf->pending.clear();
    return;
  }
  flows_.add(flow);
  flow->attach(-1, fd);
  {
    std::lock_guard lock(uf->mu);
    for (const auto& p : uf->pending) {
      if (send(fd, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
        flow->upload += p.size();
      }
    }
    uf->pending.clear();
    uf->fd = fd;
    uf->flow = flow;
    uf->state = UdpFlow::kReady;
  }
  {
    std::lock_guard lock(natMu_);
    udpLive_[uf.get()] = uf;
  }
  // Level-triggered: answers that came before this call are still reported.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = uf.get();
  if (epoll_ctl(udpEpoll_, EPOLL_CTL_ADD, fd, &ev) < 0) flow->close(false);
}

// Passes the answers waiting on a flow's socket back to the app. False once the flow is over:
// closed from elsewhere (its socket shut, which reads as an empty datagram that must not reach
// the app's next socket on this port) or its socket failed.
bool Engine::relayUdpAnswers(UdpFlow& uf, std::vector<uint8_t>& buf) {
  int fd;
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard lock(uf.mu);
    fd = uf.fd;
    flow = uf.flow;
  }
  if (fd < 0 || !flow) return false;
  // A bounded batch, so one busy flow cannot starve the others sharing this loop.
  for (int i = 0; i < 64; i++) {
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      // A socket shut from elsewhere stays readable (hung up) but has nothing to read: the
      // flow must end here, or the loop would be woken for it again at once.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return !flow->closed();
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return false;
    }
    if (flow->closed()) return false;
    auto pkt =
        buildUdpPacket(uf.key.dst, uf.key.dport, uf.key.src, uf.key.sport, buf.data(), size_t(n));
    writeTun(pkt.data(), pkt.size());
    flow->download += uint64_t(n);
    uf.lastActiveMs = nowUnixMs();
  }
  return !flow->closed();
}

void Engine::endUdp(const std::shared_ptr<UdpFlow>& uf) {
  int fd;
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard lock(uf->mu);
    fd = uf->fd;
    flow = uf->flow;
    uf->state = UdpFlow::kClosed;
    uf->fd = -1;
    uf->pending.clear();
  }
  if (fd >= 0) epoll_ctl(udpEpoll_, EPOLL_CTL_DEL, fd, nullptr);
  if (flow) {
    flow->detach();
    flows_.remove(flow->id);
  }
  if (fd >= 0) close(fd);
  std::lock_guard lock(natMu_);
  udpLive_.erase(uf.get());
  auto it = udp_.find(uf->key);
  if (it != udp_.end() && it->second == uf) udp_.erase(it);
  auto owner = udpByCookie_.find(uf->cookie.load());
  if (owner != udpByCookie_.end() && owner->second == uf) udpByCookie_.erase(owner);
}

// Every flow's answers come back through this one loop; a flow costs a socket, not a thread.
void Engine::udpLoop() {
  std::vector<uint8_t> buf(65535);
  epoll_event events[64];
  auto lastSweep = Clock::now();
  while (!stopping_.load()) {
    int n = epoll_wait(udpEpoll_, events, 64, 250);
    for (int i = 0; i < n; i++) {
      // Only this thread ends flows, so a flow reported here is still in udpLive_.
      auto* raw = static_cast<UdpFlow*>(events[i].data.ptr);
      if (relayUdpAnswers(*raw, buf)) continue;
      std::shared_ptr<UdpFlow> uf;
      {
        std::lock_guard lock(natMu_);
        auto it = udpLive_.find(raw);
        if (it != udpLive_.end()) uf = it->second;
      }
      if (uf) endUdp(uf);
    }
    if (Clock::now() - lastSweep >= std::chrono::seconds(1)) {
      sweepUdp();
      lastSweep = Clock::now();
    }
  }
}

// Ends the flows that went idle or were closed; rejected flows (no socket) are forgotten.
void Engine::sweepUdp() {
  const int64_t idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(kUdpIdle).count();
  int64_t now = nowUnixMs();
  std::vector<std::shared_ptr<UdpFlow>> ended;
  {
    std::lock_guard lock(natMu_);
    for (const auto& [raw, uf] : udpLive_) {
      std::lock_guard flock(uf->mu);
      bool closed = uf->stale.load() || (uf->flow && uf->flow->closed());
      if (closed || now - uf->lastActiveMs.load() > idleMs) ended.push_back(uf);
    }
    for (auto it = udp_.begin(); it != udp_.end();) {
      auto& uf = it->second;
      std::lock_guard flock(uf->mu);
      bool forget = uf->state == UdpFlow::kRejected &&
                    (uf->stale.load() || now - uf->lastActiveMs.load() > idleMs);
      if (forget) {
        auto owner = udpByCookie_.find(uf->cookie.load());
        if (owner != udpByCookie_.end() && owner->second == uf) udpByCookie_.erase(owner);
        it = udp_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& uf : ended) endUdp(uf);
}

// Marks the flows whose app socket was destroyed: their port may now be another socket's.
void Engine::watchLoop() {
  while (!stopping_.load()) {
    bool lost = false;
    auto cookies = destroyWatch_.wait(250, lost);
    // Some sockets went unreported: every flow's owner is looked up once more.
    if (lost) watchEpoch_++;
    if (cookies.empty()) continue;
    std::lock_guard lock(natMu_);
    for (uint64_t cookie : cookies) {
      if (recentlyDestroyed_.insert(cookie).second) recentOrder_.push_back(cookie);
      if (recentOrder_.size() > 4096) {
        recentlyDestroyed_.erase(recentOrder_.front());
        recentOrder_.pop_front();
      }
      auto it = udpByCookie_.find(cookie);
      if (it == udpByCookie_.end()) continue;
      auto uf = it->second;
      udpByCookie_.erase(it);
      uf->stale = true;
      std::shared_ptr<Flow> flow;
      {
        std::lock_guard flock(uf->mu);
        flow = uf->flow;
      }
      if (flow) flow->close(false);
    }
  }
}

Error Engine::select(const std::string& selector, const std::string& choice) {
  auto before = router_->selected(selector);
  if (Error e = router_->select(selector, choice)) return e;
  const Outbound* sel = router_->selector(selector);
  if (sel && sel->interruptExistConnections && before.ok() && *before != choice) {
    flows_.closeWhere(
        [&](const Flow& f) {
          for (const auto& c : f.chains) {
            if (c == selector) return true;
          }
          return false;
        },
        true);
  }
  return {};
}

}  // namespace kelvor::engine

namespace kelvor::engine {

Error Engine::startDns(const Inbound& in) {
  // The document hands a direct inbound's queries to the DNS section; that is the only use
  // this engine serves it for.
  FlowFacts facts;
  facts.inbound = in.tag;
  facts.network = "udp";
  if (router_->decide(facts).kind != Decision::kHijackDNS) {
    return Error::make("inbound \"" + in.tag + "\": a direct inbound is served for DNS only");
  }
  if (localServers_.empty()) {
    std::ifstream rc("/etc/resolv.conf");
    std::stringstream ss;
    ss << rc.rdbuf();
    localServers_ = resolvConfServers(ss.str(), in.listen);
  }
  IPAddr a;
  a.v6 = in.listen.find(':') != std::string::npos;
  inet_pton(a.v6 ? AF_INET6 : AF_INET, in.listen.c_str(), a.b);
  int fd = socket(a.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = toSockaddr(a, in.listenPort, ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int e = errno;
    close(fd);
    return Error::format("listen for DNS on %s port %d: %s", in.listen.c_str(), in.listenPort,
                         strerror(e));
  }
  dnsFds_.push_back(fd);
  loops_.emplace_back([this, fd, tag = in.tag] { dnsLoop(fd, tag); });
  return {};
}

void Engine::dnsLoop(int fd, std::string inbound) {
  std::vector<uint8_t> buf(4096);
  while (!stopping_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    sockaddr_storage peer;
    socklen_t peerLen = sizeof peer;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (n <= 0) continue;
    // Each query waits for its upstream on its own thread; a flood beyond this is dropped,
    // as an overloaded resolver would.
    if (dnsInFlight_.load() >= 256) continue;
    dnsInFlight_++;
    bool started = spawn(
        [this, fd, q = std::vector<uint8_t>(buf.begin(), buf.begin() + n), peer, peerLen, inbound] {
          answerDns(fd, q, peer, peerLen, inbound);
          dnsInFlight_--;
        });
    if (!started) dnsInFlight_--;
  }
}

void Engine::answerDns(int fd, std::vector<uint8_t> query, sockaddr_storage peer, socklen_t peerLen,
                       const std::string& inbound) {
  auto q = parseDnsQuery(query.data(), query.size());
  if (!q) return;
  const DnsOptions& dns = doc_.dns;
  std::string serverTag =
      dns.final.empty() && !dns.servers.empty() ? dns.servers[0].tag : dns.final;
  std::string strategy;
  for (const auto& rule : dns.rules) {
    bool match = rule.inbound.empty();
    for (const auto& t : rule.inbound) match = match || t == inbound;
    if (!match) continue;
    if (rule.action == "reject") return;
    serverTag = rule.server;
    strategy = rule.strategy;
    break;
  }
  auto reply = [&](const std::vector<uint8_t>& answer) {
    sendto(fd, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer),
           peerLen);
  };
  if (strategyExcludes(strategy, q->type)) return reply(emptyDnsAnswer(query.data(), *q));
  const DnsServer* server = nullptr;
  for (const auto& s : dns.servers) {
    if (s.tag == serverTag) server = &s;
  }
  if (!server) return;
  Outbound plain;  // the system's own way out, unbound
  plain.type = "direct";
  if (server->type == "udp") {
    const Outbound* out = &plain;
    if (!server->detour.empty()) out = router_->resolve(server->detour).direct;
    if (!out) return;
    auto answer = exchangeDns(*out, server->server, server->serverPort, query);
    if (answer.ok()) reply(*answer);
    return;
  }
  for (const auto& addr : localServers_) {
    auto answer = exchangeDns(plain, addr, 53, query);
    if (answer.ok()) return reply(*answer);
  }
}

Result<std::vector<uint8_t>> Engine::exchangeDns(const Outbound& out, const std::string& server,
                                                 uint16_t port, const std::vector<uint8_t>& query) {
  FlowKey key;
  key.proto = kProtoUDP;
  key.dst.v6 = server.find(':') != std::string::npos;
  inet_pton(key.dst.v6 ? AF_INET6 : AF_INET, server.c_str(), key.dst.b);
  key.dport = port;
  auto fd = dial(out, key, SOCK_DGRAM);
  if (!fd.ok()) return fd.error();
  std::vector<uint8_t> answer(65535);
  ssize_t n = -1;
  if (send(*fd, query.data(), query.size(), MSG_NOSIGNAL) >= 0) {
    pollfd p{*fd, POLLIN, 0};
    if (poll(&p, 1, 5000) > 0) n = recv(*fd, answer.data(), answer.size(), 0);
  }
  close(*fd);
  // Only the answer to this query counts: same id.
  if (n < 12 || answer[0] != query[0] || answer[1] != query[1]) {
    return Error::make("no answer from " + server);
  }
  answer.resize(size_t(n));
  return answer;
}

}  // namespace kelvor::engine
