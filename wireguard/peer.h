// A peer of the device: its keys, endpoint, the handshake in progress, up to three keypairs
// (previous, current, and next awaiting confirmation), packets waiting for a session, timer
// deadlines, and traffic counters. Created and owned by a Device; all fields but the counters
// are guarded by the peer's mutex.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "wireguard/cookie.h"
#include "wireguard/endpoint.h"
#include "wireguard/keypair.h"
#include "wireguard/noise.h"

namespace kelvor::wg {

class Device;

class Peer {
 public:
  Peer(Device* device, const Key& publicKey);
  ~Peer();

  const Key& publicKey() const { return pub_; }
  // Sends a handshake initiation now (at most one per rekey timeout). Fails when the device has
  // no private key or the peer no endpoint.
  Error sendHandshakeInitiation();

  uint64_t rxBytes() const { return rxBytes_.load(); }
  uint64_t txBytes() const { return txBytes_.load(); }
  // Wall-clock time of the last completed handshake; nullopt before the first.
  std::optional<Clock::TimePoint> lastHandshake();

 private:
  friend class Device;
  using TimePoint = Clock::TimePoint;

  Device* const device_;
  const Key pub_;
  CookieGenerator cookies_;
  std::atomic<uint64_t> rxBytes_{0};
  std::atomic<uint64_t> txBytes_{0};

  std::mutex mu_;
  Key psk_{};                  // guarded by mu_
  Key ss_{};                   // guarded by mu_: DH(our static, their static)
  Endpoint endpoint_;          // guarded by mu_
  uint16_t keepalive_ = 0;     // guarded by mu_: persistent keepalive interval, seconds
  HandshakeState hs_;          // guarded by mu_
  Timestamp lastTimestamp_{};  // guarded by mu_: newest initiation timestamp accepted
  std::optional<TimePoint> lastInitiationConsumed_;     // guarded by mu_
  std::optional<TimePoint> lastSentHandshake_;          // guarded by mu_
  std::optional<TimePoint> lastHandshake_;              // guarded by mu_: wall time
  std::shared_ptr<Keypair> previous_, current_, next_;  // guarded by mu_
  std::deque<Bytes> staged_;                            // guarded by mu_

  // Timer deadlines; guarded by mu_.
  std::optional<TimePoint> retransmitAt_, sendKeepaliveAt_, newHandshakeAt_, zeroKeysAt_,
      persistentKeepaliveAt_;
  int attempts_ = 0;                      // guarded by mu_
  bool needAnotherKeepalive_ = false;     // guarded by mu_
  bool sentLastMinuteHandshake_ = false;  // guarded by mu_
  bool removed_ = false;                  // guarded by mu_
};

}  // namespace kelvor::wg
