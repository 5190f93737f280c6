// The timer rules: what each event arms or cancels, and what tick() does when a deadline
// passes. Deadlines live on the peer and are compared with the device's clock, so tests move
// a fake clock and call tick() instead of waiting.
#include <random>

#include "internal/base/encoding.h"
#include "wireguard/device.h"

namespace kelvor::wg {

namespace {
// Up to a third of a second of jitter keeps peers from retrying in lockstep. It guards nothing,
// and a sending thread asks for it after every received batch, so it comes from a per-thread
// generator seeded once from the system's randomness rather than a system call each time.
std::chrono::nanoseconds jitter() {
  thread_local std::minstd_rand gen = [] {
    uint32_t seed;
    randomFill(&seed, sizeof seed);
    return std::minstd_rand(seed);
  }();
  return std::chrono::milliseconds(gen() % 334);
}
}  // namespace

void Device::timersHandshakeInitiatedLocked(Peer& p) {
  p.retransmitAt_ = now() + opts_.limits.rekeyTimeout + jitter();
}

void Device::timersHandshakeCompleteLocked(Peer& p) {
  p.retransmitAt_.reset();
  p.attempts_ = 0;
  p.sentLastMinuteHandshake_ = false;
  p.lastHandshake_ = wallNow();
}

void Device::timersSessionDerivedLocked(Peer& p) {
  p.zeroKeysAt_ = now() + 3 * opts_.limits.rejectAfterTime;
}

void Device::timersDataSentLocked(Peer& p) {
  if (!p.newHandshakeAt_)
    p.newHandshakeAt_ =
        now() + opts_.limits.keepaliveTimeout + opts_.limits.rekeyTimeout + jitter();
}

void Device::timersDataReceivedLocked(Peer& p) {
  if (!p.sendKeepaliveAt_) {
    p.sendKeepaliveAt_ = now() + opts_.limits.keepaliveTimeout;
  } else {
    p.needAnotherKeepalive_ = true;
  }
}

void Device::timersAnyPacketSentLocked(Peer& p) {
  p.sendKeepaliveAt_.reset();
}

void Device::timersAnyPacketReceivedLocked(Peer& p) {
  p.newHandshakeAt_.reset();
}

void Device::timersTraversalLocked(Peer& p) {
  if (p.keepalive_ > 0) p.persistentKeepaliveAt_ = now() + std::chrono::seconds(p.keepalive_);
}

void Device::zeroKeysLocked(Peer& p) {
  dropKeypair(p.previous_);
  dropKeypair(p.current_);
  dropKeypair(p.next_);
  if (p.hs_.stage != HandshakeState::Stage::kZeroed) dropIndex(p.hs_.localIndex);
  p.hs_.clear();
}

void Device::tick() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  const Limits& lim = opts_.limits;
  for (auto& peer : peers) {
    bool retry = false, fresh = false, keepalive = false;
    {
      std::lock_guard lock(peer->mu_);
      if (peer->removed_) continue;
      auto t = now();
      if (peer->retransmitAt_ && t >= *peer->retransmitAt_) {
        peer->retransmitAt_.reset();
        if (peer->attempts_ > lim.maxHandshakeAttempts()) {
          log("handshake did not complete after " + std::to_string(peer->attempts_ + 1) +
              " attempts, giving up");
          peer->staged_.clear();
          // A keepalive due now would only find no session and start handshaking again.
          peer->sendKeepaliveAt_.reset();
          if (!peer->zeroKeysAt_) peer->zeroKeysAt_ = t + 3 * lim.rejectAfterTime;
        } else {
          peer->attempts_++;
          retry = true;
        }
      }
      if (peer->sendKeepaliveAt_ && t >= *peer->sendKeepaliveAt_) {
        peer->sendKeepaliveAt_.reset();
        keepalive = true;
        if (peer->needAnotherKeepalive_) {
          peer->needAnotherKeepalive_ = false;
          peer->sendKeepaliveAt_ = t + lim.keepaliveTimeout;
        }
      }
      if (peer->newHandshakeAt_ && t >= *peer->newHandshakeAt_) {
        peer->newHandshakeAt_.reset();
        fresh = true;
      }
      if (peer->zeroKeysAt_ && t >= *peer->zeroKeysAt_) {
        peer->zeroKeysAt_.reset();
        zeroKeysLocked(*peer);
      }
      if (peer->persistentKeepaliveAt_ && t >= *peer->persistentKeepaliveAt_) {
        peer->persistentKeepaliveAt_.reset();
        keepalive = true;
      }
    }
    if (retry) sendInitiation(peer, true);
    if (fresh) sendInitiation(peer, false);
    if (keepalive) sendKeepalive(peer);
  }
}

}  // namespace kelvor::wg
