// The incoming path: every datagram is checked for its exact size and type before anything
// else; handshake messages need a valid MAC1 (and under load a MAC2, else they get a cookie
// reply); transport packets must authenticate, be new to the replay window, and carry an IP
// packet whose source belongs to the sending peer. Anything else is dropped without a trace.
#include <algorithm>
#include <cstring>
#include <vector>

#include "wireguard/aead.h"
#include "wireguard/device.h"
#include "wireguard/messages.h"

namespace kelvor::wg {

namespace {
// An initiation from the same peer more often than this is a flood, not a handshake.
constexpr auto kInitiationRate = std::chrono::milliseconds(20);
}  // namespace

void Device::handleDatagram(uint8_t* data, size_t n, const Endpoint& from, Delivered& out) {
  if (n < 4) return;
  switch (getLe32(data)) {  // the type byte and three zero bytes
    case kInitiation:
      if (n == kInitiationSize) {
        if (auto id = identity()) handleInitiation(*id, data, from);
      }
      break;
    case kResponse:
      if (n == kResponseSize) {
        if (auto id = identity()) handleResponse(*id, data, from);
      }
      break;
    case kCookieReply:
      if (n == kCookieReplySize) handleCookieReply(data);
      break;
    case kTransport:
      if (n >= kTransportMinSize) handleTransport(data, n, from, out);
      break;
    default:
      break;
  }
}

bool Device::underLoad() {
  std::lock_guard lock(loadMu_);
  auto t = now();
  if (t - loadWindow_ >= std::chrono::seconds(1) || t < loadWindow_) {
    loadWindow_ = t;
    loadCount_ = 0;
  }
  return ++loadCount_ > opts_.limits.underLoadPerSecond;
}

bool Device::checkMacs(const Identity& id, const uint8_t* data, size_t n, uint32_t sender,
                       const Endpoint& from) {
  if (!id.checker.checkMac1(data, n)) return false;
  if (!underLoad()) return true;
  auto src = from.sourceBytes();
  // A valid cookie proves the source address; each address then gets only a small share.
  if (id.checker.checkMac2(data, n, src, now())) return handshakeLimiter_.allow(from, now());
  uint8_t reply[kCookieReplySize];
  id.checker.createReply(reply, data, n, sender, src, now());
  std::span<const uint8_t> one(reply, sizeof reply);
  bind_->send(std::span<const std::span<const uint8_t>>(&one, 1), from);
  return false;
}

void Device::handleInitiation(const Identity& id, const uint8_t* data, const Endpoint& from) {
  if (!checkMacs(id, data, kInitiationSize, getLe32(data + kInitSender), from)) return;
  ConsumedInitiation c;
  if (!consumeInitiation(data, id.priv, id.pub, c)) return;
  // The handshake state it carries is secret; it is wiped on every way out of here.
  struct Cleanup {
    ConsumedInitiation& c;
    ~Cleanup() { c.clear(); }
  } cleanup{c};
  auto peer = lookupPeer(c.remoteStatic);
  if (!peer) return;

  uint8_t resp[kResponseSize];
  {
    std::lock_guard lock(peer->mu_);
    auto t = now();
    if (peer->removed_) return;
    // Replayed or re-ordered initiations carry a timestamp we have already seen.
    if (std::memcmp(c.timestamp.data(), peer->lastTimestamp_.data(), kTimestampSize) <= 0) return;
    if (peer->lastInitiationConsumed_ && t - *peer->lastInitiationConsumed_ < kInitiationRate &&
        t >= *peer->lastInitiationConsumed_) {
      return;
    }
    peer->lastTimestamp_ = c.timestamp;
    peer->lastInitiationConsumed_ = t;
    if (peer->hs_.stage != HandshakeState::Stage::kZeroed) dropIndex(peer->hs_.localIndex);
    peer->hs_ = c.state;
    uint32_t idx = newIndex(peer);
    Key ephemeral = generatePrivateKey();
    bool made = createResponse(resp, peer->hs_, peer->pub_, peer->psk_, ephemeral, idx);
    wipe(ephemeral);
    if (!made) {
      dropIndex(idx);
      peer->hs_.clear();
      return;
    }
    peer->cookies_.addMacs(resp, sizeof resp, t, opts_.limits.cookieRefreshTime);
    auto kp = std::make_shared<Keypair>();
    kp->initiator = false;
    kp->created = t;
    kp->localIndex = idx;
    kp->remoteIndex = peer->hs_.remoteIndex;
    deriveTransportKeys(peer->hs_, false, kp->send, kp->recv);
    setIndexKeypair(idx, kp);
    // The responder may not send with the new keys until the initiator proves it has them.
    dropKeypair(peer->next_);
    dropKeypair(peer->previous_);
    peer->next_ = kp;
    peer->endpoint_ = from;
    peer->rxBytes_ += kInitiationSize;
    // Answering counts as a handshake sent: data waiting here must not start a crossing
    // initiation before the initiator confirms this one.
    peer->lastSentHandshake_ = t;
    timersSessionDerivedLocked(*peer);
    timersAnyPacketReceivedLocked(*peer);
    timersTraversalLocked(*peer);
    timersAnyPacketSentLocked(*peer);
  }
  sendRaw(*peer, resp, sizeof resp, from);
}

void Device::handleResponse(const Identity& id, const uint8_t* data, const Endpoint& from) {
  if (!checkMacs(id, data, kResponseSize, getLe32(data + kRespSender), from)) return;
  IndexEntry entry = findIndex(getLe32(data + kRespReceiver));
  auto peer = entry.peer.lock();
  if (!peer || entry.keypair) return;
  {
    std::lock_guard lock(peer->mu_);
    if (peer->removed_) return;
    if (!consumeResponse(data, peer->hs_, id.priv, id.pub, peer->psk_)) return;
    auto t = now();
    auto kp = std::make_shared<Keypair>();
    kp->initiator = true;
    kp->created = t;
    kp->localIndex = peer->hs_.localIndex;
    kp->remoteIndex = peer->hs_.remoteIndex;
    deriveTransportKeys(peer->hs_, true, kp->send, kp->recv);
    setIndexKeypair(kp->localIndex, kp);
    // A session we answered but that is not confirmed yet stays usable for receiving: the
    // other side may already send with it while our own handshake crossed its own.
    dropKeypair(peer->previous_);
    if (peer->next_) {
      peer->previous_ = std::move(peer->next_);
      dropKeypair(peer->current_);
    } else {
      peer->previous_ = std::move(peer->current_);
    }
    peer->current_ = kp;
    peer->endpoint_ = from;
    peer->rxBytes_ += kResponseSize;
    timersHandshakeCompleteLocked(*peer);
    timersSessionDerivedLocked(*peer);
    timersAnyPacketReceivedLocked(*peer);
    timersTraversalLocked(*peer);
  }
  // Waiting packets go out now; without any, a keepalive confirms the session to the responder.
  flushStaged(peer, true);
}

void Device::handleCookieReply(const uint8_t* data) {
  IndexEntry entry = findIndex(getLe32(data + kCookieReceiver));
  auto peer = entry.peer.lock();
  if (!peer) return;
  peer->cookies_.consumeReply(data, now());
}

void Device::handleTransport(uint8_t* data, size_t n, const Endpoint& from, Delivered& out) {
  Opened o;
  findSession(o, data, n);
  auto t = now();
  std::span<uint8_t> msg(data, n);
  openTransports(std::span<Opened>(&o, 1), std::span<const std::span<uint8_t>>(&msg, 1),
                 std::span<const size_t>(&n, 1), t);
  if (o.state == Opened::kOpen)
    acceptTransport(o, std::span<const std::span<uint8_t>>(&msg, 1), std::span<const size_t>(&n, 1),
                    std::span<const Endpoint>(&from, 1), out, t);
}

void Device::findSession(Opened& o, const uint8_t* data, size_t n, const Opened* last) {
  o = {};
  if (n < kTransportMinSize || getLe32(data) != kTransport) return;
  uint32_t index = getLe32(data + kTransportReceiver);
  if (last && last->keypair && last->keypair->localIndex == index) {
    o.peer = last->peer;
    o.keypair = last->keypair;
    return;
  }
  IndexEntry entry = findIndex(index);
  auto peer = entry.peer.lock();
  if (!peer || !entry.keypair) return;
  o.peer = std::move(peer);
  o.keypair = std::move(entry.keypair);
}

void Device::openTransports(std::span<Opened> os, std::span<const std::span<uint8_t>> msgs,
                            std::span<const size_t> sizes, Clock::TimePoint t) {
  const Limits& lim = opts_.limits;
  thread_local std::vector<AeadMessage> openingList;
  thread_local std::vector<size_t> ofList;
  auto& opening = openingList;
  auto& of = ofList;
  opening.clear();
  of.clear();
  for (size_t i = 0; i < os.size(); i++) {
    Opened& o = os[i];
    if (!o.keypair) continue;  // not yet: handled in turn
    o.state = Opened::kRefused;
    const Keypair& kp = *o.keypair;
    uint64_t counter = getLe64(msgs[i].data() + kTransportCounter);
    if (t - kp.created >= lim.rejectAfterTime || counter >= lim.rejectAfterMessages) continue;
    // Opened in place: the buffer is ours, and nothing else changes before the tag verified.
    opening.push_back({kp.recv.data(), counter, msgs[i].data() + kTransportHeaderSize,
                       sizes[i] - kTransportHeaderSize});
    of.push_back(i);
  }
  aeadOpenMany(opening);
  for (size_t k = 0; k < opening.size(); k++)
    if (opening[k].ok) os[of[k]].state = Opened::kOpen;
}

void Device::acceptTransport(const Opened& o, std::span<const std::span<uint8_t>> msgs,
                             std::span<const size_t> sizes, std::span<const Endpoint> from,
                             Delivered& out, Clock::TimePoint t) {
  const Limits& lim = opts_.limits;
  const std::shared_ptr<Peer>& peer = o.peer;
  const std::shared_ptr<Keypair>& kp = o.keypair;
  const size_t count = msgs.size();
  // The replay window first: only what it lets through counts for the peer and is delivered.
  thread_local std::vector<uint8_t> passedScratch;
  auto& passed = passedScratch;
  passed.assign(count, 0);
  size_t last = count, bytes = 0, data = 0;
  {
    std::lock_guard lock(kp->replayMu);
    for (size_t k = 0; k < count; k++) {
      if (!kp->replay.accept(getLe64(msgs[k].data() + kTransportCounter), lim.rejectAfterMessages))
        continue;
      passed[k] = 1;
      last = k;
      bytes += sizes[k];
      if (sizes[k] > kTransportHeaderSize + kTagSize) data++;
    }
  }
  if (last == count) return;

  bool promoted = false, freshen = false;
  {
    std::lock_guard lock(peer->mu_);
    if (peer->removed_) return;
    if (peer->next_ == kp) {
      dropKeypair(peer->previous_);
      peer->previous_ = std::move(peer->current_);
      peer->current_ = std::move(peer->next_);
      timersHandshakeCompleteLocked(*peer);
      promoted = true;
    }
    peer->endpoint_ = from[last];
    peer->rxBytes_ += bytes;
    timersAnyPacketReceivedLocked(*peer);
    timersTraversalLocked(*peer);
    // Once per message, as if they had come one by one; past the second a call changes nothing.
    for (size_t k = 0; k < std::min<size_t>(data, 2); k++) timersDataReceivedLocked(*peer);
    // An initiator whose session nears its end starts the next handshake itself, once.
    if (peer->current_ && peer->current_->initiator && !peer->sentLastMinuteHandshake_ &&
        t - peer->current_->created >=
            lim.rejectAfterTime - lim.keepaliveTimeout - lim.rekeyTimeout) {
      peer->sentLastMinuteHandshake_ = true;
      freshen = true;
    }
  }
  if (promoted) flushStaged(peer, false);
  if (freshen) sendInitiation(peer, false);
  if (data == 0) return;  // keepalives only

  std::shared_lock lock(mu_);
  for (size_t k = 0; k < count; k++) {
    if (!passed[k]) continue;
    uint8_t* plain = msgs[k].data() + kTransportHeaderSize;
    size_t plainLen = sizes[k] - kTransportHeaderSize - kTagSize;
    if (plainLen == 0) continue;  // keepalive
    size_t ipLen = 0;
    const uint8_t* src = nullptr;
    int family = 0;
    if ((plain[0] >> 4) == 4 && plainLen >= 20) {
      ipLen = size_t(plain[2]) << 8 | plain[3];
      if (ipLen < 20) continue;
      src = plain + 12;
      family = 4;
    } else if ((plain[0] >> 4) == 6 && plainLen >= 40) {
      ipLen = 40 + (size_t(plain[4]) << 8 | plain[5]);
      src = plain + 8;
      family = 6;
    } else {
      continue;
    }
    if (ipLen > plainLen) continue;
    if (allowedIps_.lookup(src, family) != peer) continue;
    out.packets.emplace_back(plain, ipLen);
    out.order.emplace_back(kp.get(), getLe64(msgs[k].data() + kTransportCounter));
  }
}

}  // namespace kelvor::wg
