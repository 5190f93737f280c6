/*
 * Constructs a peer with its cookie state, wipes its key material when destroyed, and sends
 * initiations only while the device still holds it.
 */
#include "wireguard/peer.h"

#include "wireguard/device.h"

namespace kelvor::wg {

Peer::Peer(Device* device, const Key& publicKey) : device_(device), pub_(publicKey) {
  cookies_.init(publicKey);
}

Peer::~Peer() {
  wipe(psk_);
  wipe(ss_);
  hs_.clear();
}

Error Peer::sendHandshakeInitiation() {
  auto self = device_->lookupPeer(pub_);
  // A lookup that returns another peer or none means this one has left the device, so it sends
  // nothing.
  if (self.get() != this) return Error::make("peer is no longer part of the device");
  return device_->sendInitiation(self, false);
}

std::optional<Clock::TimePoint> Peer::lastHandshake() {
  std::lock_guard lock(mu_);
  return lastHandshake_;
}

}  // namespace kelvor::wg
