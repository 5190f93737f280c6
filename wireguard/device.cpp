#include "wireguard/device.h"

#include <algorithm>
#include <cstring>

#include "internal/base/encoding.h"
#include "wireguard/aead.h"
#include "wireguard/messages.h"

namespace kelvor::wg {

namespace {
constexpr size_t kHeadroom = kTransportHeaderSize;
// Room behind a packet for padding and the tag.
constexpr size_t kTailroom = kPaddingMultiple + 16;
constexpr size_t kMaxPacket = 65535;
// What the short packet queue's buffers hold: more than any packet the adapter steers there.
constexpr size_t kShortPacketRoom = 2048;
}  // namespace

namespace {
class MonotonicClock : public Clock {
 public:
  TimePoint now() const override {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::steady_clock::now().time_since_epoch()));
  }
};
}  // namespace

namespace {
// Whether an IP packet is TCP (a packet too short to tell is not).
bool isTcp(std::span<const uint8_t> p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) return p[9] == 6;
  return p.size() >= 40 && (p[0] >> 4) == 6 && p[6] == 6;
}
}  // namespace

const Clock& monotonicClock() {
  static const MonotonicClock clock;
  return clock;
}

Device::Device(std::unique_ptr<PacketDevice> tun, std::unique_ptr<Bind> bind, DeviceOptions opts)
    : opts_(std::move(opts)), tun_(std::move(tun)), bind_(std::move(bind)) {
  auto m = tun_->mtu();
  if (m.ok() && *m > 0) mtu_ = *m;
  warmUpCrypto();
  // Helpers pay off only where the cores are not already taken by the reading threads: on two
  // cores, sealing and opening on one extra thread each measured slower than without.
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t helpers = opts_.cryptoThreads >= 0 ? size_t(opts_.cryptoThreads)
                   : cores > 2              ? cores - 1
                                            : 0;
  sealPool_ = std::make_unique<CryptoPool>(helpers);
  openPool_ = std::make_unique<CryptoPool>(helpers);
  tunThread_ = std::thread([this] { tunLoop(); });
  if (tun_->hasShortQueue()) shortTunThread_ = std::thread([this] { shortTunLoop(); });
  if (opts_.timerThread) timerThread_ = std::thread([this] { timerLoop(); });
}

Device::~Device() {
  close();
}

void Device::log(const std::string& line) {
  if (opts_.log) opts_.log(line);
}

std::shared_ptr<const Device::Identity> Device::identity() {
  std::shared_lock lock(mu_);
  return identity_;
}

Error Device::up() {
  std::unique_lock lock(mu_);
  if (closed()) return Error::make("device closed");
  if (up_) return {};
  Error err = openBindLocked(listenPort_);
  if (err) return err;
  up_ = true;
  return {};
}

Error Device::openBindLocked(uint16_t port) {
  auto opened = bind_->open(port);
  if (!opened.ok()) {
    if (opened.error().message().find("in use") != std::string::npos)
      return Error::withCause(opened.error().message(), kIpcPortInUse());
    return Error::withCause(opened.error().message(), kIpcIo());
  }
  if (fwmark_ != 0) bind_->setMark(fwmark_);
  boundPort_ = opened->port;
  shortPath_ = opened->receivers.size() > 1;
  for (size_t i = 0; i < opened->receivers.size(); i++) {
    size_t limit = i < opened->receiveLimits.size() ? opened->receiveLimits[i] : 0;
    receivers_.emplace_back([this, fn = opened->receivers[i], limit] { receiveLoop(fn, limit); });
  }
  return {};
}

void Device::closeBind() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    bind_->close();
    threads.swap(receivers_);
    boundPort_ = 0;
  }
  for (auto& t : threads) t.join();
}

Error Device::down() {
  {
    std::unique_lock lock(mu_);
    if (!up_) return {};
    up_ = false;
  }
  closeBind();
  return {};
}

bool Device::closed() {
  std::lock_guard lock(lifeMu_);
  return closed_;
}

void Device::close() {
  {
    std::lock_guard lock(lifeMu_);
    if (closed_) return;
    closed_ = true;
    lifeCv_.notify_all();
  }
  down();
  tun_->close();
  if (tunThread_.joinable()) tunThread_.join();
  if (shortTunThread_.joinable()) shortTunThread_.join();
  if (timerThread_.joinable()) timerThread_.join();
  std::unique_lock lock(mu_);
  for (auto& [key, peer] : peers_) {
    std::lock_guard pl(peer->mu_);
    zeroKeysLocked(*peer);
    peer->removed_ = true;
  }
  peers_.clear();
  allowedIps_ = AllowedIps();
  identity_.reset();
}

void Device::wait() {
  std::unique_lock lock(lifeMu_);
  lifeCv_.wait(lock, [&] { return closed_ || tunFailed_; });
}

uint16_t Device::listenPort() {
  std::shared_lock lock(mu_);
  return up_ ? boundPort_ : listenPort_;
}

std::shared_ptr<Peer> Device::lookupPeer(const Key& publicKey) {
  std::shared_lock lock(mu_);
  auto it = peers_.find(publicKey);
  return it == peers_.end() ? nullptr : it->second;
}

// Room for a batch of packets read from the adapter, each with headroom for the header and
// tailroom for padding and tag. Left uninitialised: packets are mostly far shorter than their
// room, and the pages never written cost no memory.
struct Device::PacketArena {
  size_t room;
  std::unique_ptr<uint8_t[]> bytes;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  std::vector<OutPacket> pkts;

  PacketArena(size_t batch, size_t packet)
      : room(kHeadroom + packet + kTailroom), bytes(new uint8_t[batch * room]), sizes(batch) {
    for (size_t i = 0; i < batch; i++)
      bufs.emplace_back(bytes.get() + i * room, kHeadroom + packet);
  }
  // The packets of the last read, n of them, as the outgoing path takes them.
  std::vector<OutPacket>& packets(size_t n) {
    pkts.clear();
    for (size_t i = 0; i < n; i++)
      if (sizes[i] > 0) pkts.push_back(OutPacket{bufs[i].data(), sizes[i], room});
    return pkts;
  }
};

void Device::tunLoop() {
  warmUpThread();  // this thread starts our handshakes
  PacketArena a(std::max<size_t>(1, std::min<size_t>(tun_->batchSize(), 64)), kMaxPacket);
  for (;;) {
    auto n = tun_->read(a.bufs, a.sizes, kHeadroom);
    if (!n.ok()) {
      if (!isError(n.error(), kFileClosed())) log("adapter read failed: " + n.error().message());
      std::lock_guard lock(lifeMu_);
      if (!closed_) tunFailed_ = true;
      lifeCv_.notify_all();
      return;
    }
    routeOutgoing(a.packets(*n));
  }
}

void Device::shortTunLoop() {
  warmUpThread();  // this thread starts our handshakes
  // The short queue carries nothing near the largest packet.
  PacketArena b(std::max<size_t>(1, std::min<size_t>(tun_->batchSize(), 64)), kShortPacketRoom);
  for (;;) {
    Error err = tun_->waitShort();
    if (!err) {
      std::lock_guard lock(shortOutMu_);
      auto n = tun_->takeShort(b.bufs, b.sizes, kHeadroom);
      if (n.ok()) {
        routeOutgoing(b.packets(*n));
        continue;
      }
      err = n.error();
    }
    // The first queue's reader tells the device.
    if (!isError(err, kFileClosed())) log("adapter read failed: " + err.message());
    return;
  }
}

void Device::sendShortReplies(PacketArena& b) {
  // Whoever holds the queue now sends what is on it.
  std::unique_lock lock(shortOutMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto n = tun_->takeShort(b.bufs, b.sizes, kHeadroom);
  if (n.ok() && *n > 0) routeOutgoing(b.packets(*n));
}

void Device::receiveLoop(Bind::ReceiveFunc fn, size_t limit) {
  warmUpThread();  // this one answers and completes them
  const bool shortReceiver = limit > 0;
  // The bulk receiver takes several of a peer's segmented sends a batch: the fixed costs of a
  // batch (the receive, the clock, a merged frame cut short at its end and the acknowledgement
  // that frame earns) then spread over hundreds of packets.
  const size_t kBatch = shortReceiver ? 64 : 256;
  const size_t datagram = shortReceiver ? limit : 65536;
  // Left uninitialised: a receiver that hands out datagrams where they lie (as a coalescing
  // one does) never touches most of it, and untouched pages cost no memory.
  std::unique_ptr<uint8_t[]> arena(new uint8_t[kBatch * datagram]);
  auto slot = [&](size_t i) { return std::span<uint8_t>(arena.get() + i * datagram, datagram); };
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < kBatch; i++) bufs.push_back(slot(i));
  std::vector<size_t> sizes(kBatch);
  std::vector<Endpoint> eps(kBatch);
  std::vector<Opened> opened(kBatch);
  std::vector<Bytes> released;
  Delivered out;
  // Packets the system answers at once (an echo, a connection refused, anything a service on
  // this host answers from inside the write) are on the adapter's short queue by the time the
  // write returns; the receiver sends them itself rather than wake the queue's reader for them,
  // which would add a thread's wake-up to the round trip of every such exchange.
  std::unique_ptr<PacketArena> replies;
  if (tun_->hasShortQueue()) replies = std::make_unique<PacketArena>(16, kShortPacketRoom);
  for (;;) {
    // A receiver may have pointed the last batch's buffers at its own bytes.
    for (size_t i = 0; i < kBatch; i++) bufs[i] = slot(i);
    // With segments held for it, the bulk receiver must not sleep on an empty socket: it
    // releases them as soon as it finds nothing more queued.
    bool holding = !shortReceiver && heldCount_.load() > 0;
    if (holding) bind_->nudge();
    auto n = fn(bufs, sizes, eps);
    if (!n.ok()) {
      if (!isError(n.error(), kNetClosed())) log("receive failed: " + n.error().message());
      return;
    }
    if (shortReceiver && *n > 0) shortBusy_.store(true);
    out.clear();
    // One time and one session look-up serve a whole run of datagrams of the same session.
    auto t = now();
    for (size_t i = 0; i < *n; i++)
      findSession(opened[i], bufs[i].data(), sizes[i], i > 0 ? &opened[i - 1] : nullptr);
    // Opening is the costly part and needs nothing but the session, so the batch is opened on
    // every core first; replay windows, timers and delivery then follow in arrival order.
    auto open = [&](size_t g) {
      size_t at = g * kAeadGroup, count = std::min(kAeadGroup, *n - at);
      openTransports(std::span<Opened>(opened).subspan(at, count),
                     std::span<const std::span<uint8_t>>(bufs).subspan(at, count),
                     std::span<const size_t>(sizes).subspan(at, count), t);
    };
    openPool_->run((*n + kAeadGroup - 1) / kAeadGroup, open);
    for (size_t i = 0; i < *n;) {
      // Unknown sessions may come from a handshake earlier in this batch: handled in turn.
      if (opened[i].state == Opened::kNotYet) {
        handleDatagram(bufs[i].data(), sizes[i], eps[i], out);
        i++;
      } else if (opened[i].state == Opened::kOpen) {
        // A run of one session's messages is applied under one take of each lock.
        size_t end = i + 1;
        while (end < *n && opened[end].state == Opened::kOpen &&
               opened[end].keypair == opened[i].keypair)
          end++;
        acceptTransport(opened[i], std::span<const std::span<uint8_t>>(bufs).subspan(i, end - i),
                        std::span<const size_t>(sizes).subspan(i, end - i),
                        std::span<const Endpoint>(eps).subspan(i, end - i), out, t);
        i = end;
      } else {
        i++;
      }
    }
    for (size_t i = 0; i < *n; i++) opened[i] = {};  // sessions are not kept alive between batches
    if (shortReceiver) {
      // A connection's segments keep their order: those that came here wait for the bulk.
      if (*n > 0) {
        bool held;
        {
          std::lock_guard lock(heldMu_);
          held = holdSegments(out, held_, now(), kMaxHeld);
          heldCount_.store(held_.size());
          shortBusy_.store(false);
          shortBatches_.fetch_add(1);
        }
        shortDone_.notify_all();
        if (held) bind_->nudge();
      }
    } else {
      // A short segment sent before this batch is already here, on the short socket or in the
      // short receiver's hands: it must be set aside before the batch goes, to go in front of it.
      if (shortPath_ && std::any_of(out.packets.begin(), out.packets.end(), tcpWithData))
        awaitShortReceiver();
      if (holding || heldCount_.load() > 0) {
        std::lock_guard lock(heldMu_);
        placeHeld(held_, out, *n == 0, now(), kHoldLimit, released);
        heldCount_.store(held_.size());
      }
    }
    if (!out.packets.empty()) {
      auto w = tun_->write(out.packets, 0);
      if (!w.ok() && !isError(w.error(), kFileClosed()))
        log("adapter write failed: " + w.error().message());
      // TCP gets its answers (acknowledgements) on the bulk queue; only other packets can have
      // one waiting on the short queue, and a TCP batch is not held up looking for it.
      if (replies &&
          std::any_of(out.packets.begin(), out.packets.end(), [](auto p) { return !isTcp(p); }))
        sendShortReplies(*replies);
    }
    released.clear();
  }
}

void Device::awaitShortReceiver() {
  auto deadline = std::chrono::steady_clock::now() + opts_.shortReceiverWait;
  for (;;) {
    // Its count first: a batch it finishes after this look is one the wait below sees.
    uint64_t seen = shortBatches_.load();
    if (!shortBusy_.load() && !bind_->othersPending()) return;
    std::unique_lock lock(heldMu_);
    if (!shortDone_.wait_until(lock, deadline, [&] { return shortBatches_.load() != seen; }))
      return;  // stalled: the batch goes rather than wait longer
  }
}

void Device::receiveDatagram(uint8_t* data, size_t n, const Endpoint& from) {
  Delivered out;
  handleDatagram(data, n, from, out);
  if (!out.packets.empty()) (void)tun_->write(out.packets, 0);
}

void Device::timerLoop() {
  warmUpThread();  // and this one retries them
  std::unique_lock lock(lifeMu_);
  while (!closed_) {
    lifeCv_.wait_for(lock, std::chrono::milliseconds(100));
    if (closed_) break;
    lock.unlock();
    tick();
    lock.lock();
  }
}

uint32_t Device::newIndex(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(indexMu_);
  for (;;) {
    uint32_t idx;
    randomFill(&idx, sizeof idx);
    if (idx == 0 || indices_.count(idx)) continue;
    indices_[idx] = IndexEntry{peer, nullptr};
    return idx;
  }
}

void Device::setIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) {
  std::lock_guard lock(indexMu_);
  auto it = indices_.find(index);
  if (it != indices_.end()) it->second.keypair = kp;
}

void Device::dropIndex(uint32_t index) {
  if (index == 0) return;
  std::lock_guard lock(indexMu_);
  indices_.erase(index);
}

Device::IndexEntry Device::findIndex(uint32_t index) {
  std::lock_guard lock(indexMu_);
  auto it = indices_.find(index);
  return it == indices_.end() ? IndexEntry{} : it->second;
}

void Device::dropKeypair(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  dropIndex(kp->localIndex);
  kp.reset();
}

void Device::removePeerLocked(const std::shared_ptr<Peer>& peer) {
  allowedIps_.removePeer(peer.get());
  {
    std::lock_guard pl(peer->mu_);
    zeroKeysLocked(*peer);
    peer->removed_ = true;
  }
  peers_.erase(peer->publicKey());
}

}  // namespace kelvor::wg
