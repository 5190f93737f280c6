// The outgoing path: route adapter packets by destination, seal them with the peer's current
// keypair and send them in one batch per peer; without a usable keypair, hold them and start a
// handshake. Also handshake initiations and keepalives.
#include <cstring>

#include "wireguard/aead.h"
#include "wireguard/device.h"
#include "wireguard/messages.h"

namespace kelvor::wg {

namespace {

// The destination address of an IP packet: 4 or 16 bytes, family 4 or 6; 0 when malformed.
int destination(const uint8_t* ip, size_t n, const uint8_t*& addr) {
  if (n >= 20 && (ip[0] >> 4) == 4) {
    addr = ip + 16;
    return 4;
  }
  if (n >= 40 && (ip[0] >> 4) == 6) {
    addr = ip + 24;
    return 6;
  }
  return 0;
}

}  // namespace

void Device::routeOutgoing(std::vector<OutPacket>& pkts) {
  // Kept per thread so that a batch allocates nothing once the first has run.
  thread_local std::vector<std::shared_ptr<Peer>> ownerList;
  auto& owners = ownerList;
  owners.assign(pkts.size(), nullptr);
  {
    std::shared_lock lock(mu_);
    if (!up_) return;
    // A batch is mostly one flow's packets: the previous packet's peer serves the same address.
    const uint8_t* lastAddr = nullptr;
    int lastFamily = 0;
    size_t lastIndex = 0;
    for (size_t i = 0; i < pkts.size(); i++) {
      const uint8_t* addr = nullptr;
      int family = destination(pkts[i].buf + kTransportHeaderSize, pkts[i].len, addr);
      if (family == 0) continue;
      if (family == lastFamily && std::memcmp(addr, lastAddr, family == 4 ? 4 : 16) == 0) {
        owners[i] = owners[lastIndex];
        continue;
      }
      owners[i] = allowedIps_.lookup(addr, family);
      lastAddr = addr;
      lastFamily = family;
      lastIndex = i;
    }
  }
  // Consecutive packets for the same peer travel as one batch.
  size_t start = 0;
  while (start < pkts.size()) {
    size_t end = start + 1;
    while (end < pkts.size() && owners[end] == owners[start]) end++;
    if (owners[start])
      sealAndSend(owners[start], std::span<OutPacket>(pkts.data() + start, end - start), true);
    start = end;
  }
  owners.clear();  // the peers are not held past the batch
}

void Device::stageAndHandshake(const std::shared_ptr<Peer>& peer, std::span<OutPacket> pkts) {
  {
    std::lock_guard lock(peer->mu_);
    for (auto& p : pkts) {
      const uint8_t* ip = p.buf + kTransportHeaderSize;
      peer->staged_.emplace_back(ip, ip + p.len);
      while (peer->staged_.size() > opts_.limits.maxStagedPackets) peer->staged_.pop_front();
    }
  }
  sendInitiation(peer, false);
}

void Device::sealAndSend(const std::shared_ptr<Peer>& peer, std::span<OutPacket> pkts,
                         bool dataPackets) {
  const Limits& lim = opts_.limits;
  std::shared_ptr<Keypair> kp;
  Endpoint ep;
  auto t = now();
  {
    std::lock_guard lock(peer->mu_);
    kp = peer->current_;
    ep = peer->endpoint_;
    if (kp && (t - kp->created >= lim.rejectAfterTime ||
               kp->sendCounter.load() >= lim.rejectAfterMessages)) {
      kp.reset();
    }
  }
  if (!kp || !ep.valid()) {
    stageAndHandshake(peer, pkts);
    return;
  }

  // Counters and headers in order first; the sealing itself then runs on every core, and the
  // batch leaves in the order it came.
  thread_local std::vector<std::span<const uint8_t>> outs;
  thread_local std::vector<size_t> paddedLens;
  auto& out = outs;
  auto& padded = paddedLens;
  out.clear();
  padded.clear();
  uint64_t counter = 0;
  size_t bytes = 0;
  // The batch's counters are taken in one step.
  const uint64_t first = kp->sendCounter.fetch_add(pkts.size());
  for (size_t i = 0; i < pkts.size(); i++) {
    OutPacket& p = pkts[i];
    counter = first + i;
    if (counter >= lim.rejectAfterMessages) {
      stageAndHandshake(peer, pkts.subspan(i));
      break;
    }
    uint8_t* plain = p.buf + kTransportHeaderSize;
    // Pad to a multiple of 16 but never past the MTU, so the padding cannot cause fragments.
    size_t len = (p.len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
    if (len > static_cast<size_t>(mtu_)) len = std::max(p.len, static_cast<size_t>(mtu_));
    if (kTransportHeaderSize + len + kTagSize > p.room) len = p.len;
    std::memset(plain + p.len, 0, len - p.len);
    putLe32(p.buf, kTransport);
    putLe32(p.buf + kTransportReceiver, kp->remoteIndex);
    putLe64(p.buf + kTransportCounter, counter);
    padded.push_back(len);
  }
  const uint8_t* key = kp->send.data();
  thread_local std::vector<AeadMessage> sealing;
  auto& msgs = sealing;
  msgs.clear();
  for (size_t i = 0; i < padded.size(); i++)
    msgs.push_back({key, first + i, pkts[i].buf + kTransportHeaderSize, padded[i]});
  // Whole groups to each core: a group's messages share the cipher's steps.
  auto seal = [&](size_t g) {
    size_t at = g * kAeadGroup;
    aeadSealMany(std::span<AeadMessage>(msgs).subspan(at, std::min(kAeadGroup, msgs.size() - at)));
  };
  sealPool_->run((msgs.size() + kAeadGroup - 1) / kAeadGroup, seal);
  for (size_t i = 0; i < padded.size(); i++) {
    size_t total = kTransportHeaderSize + padded[i] + kTagSize;
    out.emplace_back(pkts[i].buf, total);
    bytes += total;
  }
  if (out.empty()) return;
  // Counters and timers see the packets as sent before they leave, so a reply can never
  // overtake them.
  {
    std::lock_guard lock(peer->mu_);
    if (dataPackets) timersDataSentLocked(*peer);
    timersAnyPacketSentLocked(*peer);
    timersTraversalLocked(*peer);
  }
  peer->txBytes_ += bytes;
  Error err = bind_->send(out, ep);
  if (err) {
    if (!isError(err, kNetClosed())) log("send to " + ep.toString() + ": " + err.message());
    return;
  }
  bool rekey =
      counter >= lim.rekeyAfterMessages || (kp->initiator && t - kp->created >= lim.rekeyAfterTime);
  if (rekey) sendInitiation(peer, false);
}

void Device::flushStaged(const std::shared_ptr<Peer>& peer, bool keepaliveIfEmpty) {
  std::deque<Bytes> staged;
  {
    std::lock_guard lock(peer->mu_);
    staged.swap(peer->staged_);
  }
  if (staged.empty()) {
    if (keepaliveIfEmpty) sendKeepalive(peer);
    return;
  }
  std::vector<Bytes> bufs;
  std::vector<OutPacket> pkts;
  bufs.reserve(staged.size());
  for (auto& s : staged) {
    bufs.emplace_back(kTransportHeaderSize + s.size() + kPaddingMultiple + kTagSize);
    if (!s.empty()) std::memcpy(bufs.back().data() + kTransportHeaderSize, s.data(), s.size());
    pkts.push_back(OutPacket{bufs.back().data(), s.size(), bufs.back().size()});
  }
  // Keepalives were staged as empty packets; they are not data for the timers.
  bool data = false;
  for (auto& s : staged) data |= !s.empty();
  sealAndSend(peer, pkts, data);
}

void Device::sendKeepalive(const std::shared_ptr<Peer>& peer) {
  uint8_t buf[kTransportHeaderSize + kTagSize + kPaddingMultiple];
  OutPacket p{buf, 0, sizeof buf};
  bool idle;
  {
    std::lock_guard lock(peer->mu_);
    idle = peer->staged_.empty();
  }
  // With packets already waiting, those go first and serve as the keepalive.
  if (!idle) {
    flushStaged(peer, false);
    return;
  }
  sealAndSend(peer, std::span<OutPacket>(&p, 1), false);
}

Error Device::sendInitiation(const std::shared_ptr<Peer>& peer, bool retry) {
  auto id = identity();
  if (!id) return Error::make("device has no private key");
  uint8_t msg[kInitiationSize];
  Endpoint ep;
  {
    std::lock_guard lock(peer->mu_);
    if (peer->removed_) return Error::make("peer removed");
    auto t = now();
    if (!retry) {
      if (peer->lastSentHandshake_ && t - *peer->lastSentHandshake_ < opts_.limits.rekeyTimeout &&
          t >= *peer->lastSentHandshake_) {
        return {};
      }
      peer->attempts_ = 0;
    }
    if (!peer->endpoint_.valid()) return Error::make("peer has no endpoint");
    if (peer->hs_.stage != HandshakeState::Stage::kZeroed) dropIndex(peer->hs_.localIndex);
    uint32_t idx = newIndex(peer);
    int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wallNow().time_since_epoch()).count();
    Key ephemeral = generatePrivateKey();
    bool made = createInitiation(msg, peer->hs_, id->pub, peer->pub_, peer->ss_, ephemeral, idx,
                                 tai64n(ns));
    wipe(ephemeral);
    if (!made) {
      dropIndex(idx);
      return Error::make("cannot create handshake initiation for this peer");
    }
    peer->cookies_.addMacs(msg, sizeof msg, t, opts_.limits.cookieRefreshTime);
    peer->lastSentHandshake_ = t;
    timersHandshakeInitiatedLocked(*peer);
    timersAnyPacketSentLocked(*peer);
    timersTraversalLocked(*peer);
    ep = peer->endpoint_;
  }
  sendRaw(*peer, msg, sizeof msg, ep);
  return {};
}

void Device::sendRaw(Peer& peer, const uint8_t* data, size_t n, const Endpoint& ep) {
  std::span<const uint8_t> one(data, n);
  peer.txBytes_ += n;
  Error err = bind_->send(std::span<const std::span<const uint8_t>>(&one, 1), ep);
  if (err && !isError(err, kNetClosed())) log("send to " + ep.toString() + ": " + err.message());
}

}  // namespace kelvor::wg
