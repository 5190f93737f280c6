// Applying a parsed "set" to the device and answering "get". Every line was checked before
// anything changes; a port already in use is the one failure that can come after.
#include <cerrno>

#include "wireguard/device.h"

namespace kelvor::wg {

// Works in three phases. First it parses all the text and resolves every endpoint, with no lock
// held and no state changed. Then it applies the whole change under mu_. Finally it rebinds the
// socket and sends keepalives after the lock is released. A refusal in the first phase returns
// before anything changes, so a later get answers exactly as before.
Error Device::ipcSet(std::string_view text) {
  auto change = parseConfigChange(text);
  if (!change.ok()) {
    log("configuration refused: " + change.error().message());
    return change.error();
  }
  // endpoints uses the same indexes as change->peers. A peer with no endpoint line keeps a default
  // Endpoint, which applyPeerLocked only stores if valid() accepts it.
  std::vector<Endpoint> endpoints(change->peers.size());
  for (size_t i = 0; i < change->peers.size(); i++) {
    if (!change->peers[i].endpoint) continue;
    auto ep = bind_->parseEndpoint(*change->peers[i].endpoint);
    if (!ep.ok()) {
      // Rewrapping with kIpcInvalid makes a bad endpoint answer -EINVAL while keeping the message
      // from parseEndpoint, such as "endpoint port is not a number up to 65535".
      Error err = Error::withCause(ep.error().message(), kIpcInvalid());
      log("configuration refused: " + err.message());
      return err;
    }
    endpoints[i] = *ep;
  }
  if (closed()) return Error::withCause("device closed", kIpcIo());

  std::vector<std::shared_ptr<Peer>> keepalives;
  bool rebind = false;
  uint16_t port = 0;
  {
    std::unique_lock lock(mu_);
    applyLocked(*change, endpoints, keepalives);
    // A changed port is recorded under the lock, but the socket is only rebound if the device is
    // up. The port is copied out so the rebind can run after the lock is released.
    if (change->listenPort && *change->listenPort != listenPort_) {
      listenPort_ = *change->listenPort;
      rebind = up_;
      port = listenPort_;
    }
  }
  if (rebind) {
    // closeBind runs without mu_ held, and the lock is taken again only to open the new bind. If
    // opening fails, for example with a port another device holds, the device is marked down, the
    // rest of the change stays applied, and no keepalives are sent.
    closeBind();
    std::unique_lock lock(mu_);
    Error err = openBindLocked(port);
    if (err) {
      up_ = false;
      return err;
    }
  }
  // Keepalives are sent only after every lock has been released, and only for peers whose interval
  // went from zero to a positive value while the device was up.
  for (auto& p : keepalives) sendKeepalive(p);
  return {};
}

// The caller holds mu_. After the identity is replaced, every peer's ss_ is recomputed from it,
// and it stays zero when dh fails or there is no identity. zeroKeysLocked runs for every peer in
// every case.
void Device::setIdentityLocked(const Key& priv) {
  if (isZero(priv)) {
    identity_.reset();
  } else {
    auto id = std::make_shared<Identity>();
    // Kept as set, so "get" answers with the same key; the curve functions clamp it themselves.
    id->priv = priv;
    id->pub = publicKey(id->priv);
    id->checker.init(id->pub);
    // A peer with our own public key cannot exist.
    auto self = peers_.find(id->pub);
    if (self != peers_.end()) removePeerLocked(self->second);
    identity_ = id;
  }
  for (auto& [key, peer] : peers_) {
    std::lock_guard pl(peer->mu_);
    if (identity_ && !dh(peer->ss_, identity_->priv, peer->pub_)) peer->ss_.fill(0);
    if (!identity_) peer->ss_.fill(0);
    // Sessions made with the old key must not outlive it.
    zeroKeysLocked(*peer);
  }
}

void Device::applyLocked(const ConfigChange& c, const std::vector<Endpoint>& endpoints,
                         std::vector<std::shared_ptr<Peer>>& keepalives) {
  // The comparison uses the key as it was set. Sending the same unclamped key again therefore
  // changes nothing and keeps sessions alive, which SameUnclampedKeyAgainKeepsSessions checks.
  if (c.privateKey && !(identity_ && keysEqual(identity_->priv, *c.privateKey)))
    setIdentityLocked(*c.privateKey);
  if (c.fwmark && *c.fwmark != fwmark_) {
    fwmark_ = *c.fwmark;
    // The new mark is pushed to the live socket only while the device is up.
    if (up_) bind_->setMark(fwmark_);
  }
  if (c.replacePeers) {
    // Removal loops over a copy of peers_, so the loop does not depend on what removePeerLocked
    // does to the map.
    auto all = peers_;
    for (auto& [key, peer] : all) removePeerLocked(peer);
  }
  // Peers are applied in order after any replacement. replace_peers followed by peer blocks
  // therefore leaves exactly the peers listed.
  for (size_t i = 0; i < c.peers.size(); i++) applyPeerLocked(c.peers[i], endpoints[i], keepalives);
}

void Device::applyPeerLocked(const PeerChange& pc, const Endpoint& ep,
                             std::vector<std::shared_ptr<Peer>>& keepalives) {
  // Our own key names no peer; its lines are ignored.
  if (identity_ && keysEqual(identity_->pub, pc.publicKey)) return;
  auto it = peers_.find(pc.publicKey);
  std::shared_ptr<Peer> peer = it == peers_.end() ? nullptr : it->second;
  // remove takes precedence over every other key in the block. Removing an unknown key does
  // nothing.
  if (pc.remove) {
    if (peer) removePeerLocked(peer);
    return;
  }
  if (!peer) {
    // update_only never creates a peer; it only changes one that already exists.
    if (pc.updateOnly) return;
    peer = std::make_shared<Peer>(this, pc.publicKey);
    // The shared secret is computed before the new peer is put into peers_.
    if (identity_ && !dh(peer->ss_, identity_->priv, peer->pub_)) peer->ss_.fill(0);
    peers_[pc.publicKey] = peer;
  }
  {
    std::lock_guard pl(peer->mu_);
    if (pc.presharedKey) peer->psk_ = *pc.presharedKey;
    if (ep.valid()) peer->endpoint_ = ep;
    if (pc.keepaliveInterval) {
      // An interval going from 0 to 25 while up queues an immediate keepalive, and 25 to 30 does
      // not. Setting 0 clears any scheduled keepalive time.
      bool turnedOn = peer->keepalive_ == 0 && *pc.keepaliveInterval > 0;
      peer->keepalive_ = *pc.keepaliveInterval;
      if (peer->keepalive_ == 0) peer->persistentKeepaliveAt_.reset();
      if (turnedOn && up_) keepalives.push_back(peer);
    }
  }
  // replace_allowed_ips drops this peer's prefixes before the listed ones are inserted. The test
  // shows that inserting a prefix another peer holds moves it to this peer.
  if (pc.replaceAllowedIps) allowedIps_.removePeer(peer.get());
  for (const Prefix& p : pc.allowedIps) allowedIps_.insert(p, peer);
}

// The answer is built under a shared lock of mu_ and each peer's own mu_, and it ends with
// "errno=0\n". ipcHandle adds the closing blank line.
std::string Device::ipcGet() {
  std::string out;
  out.reserve(4096);
  auto line = [&](const std::string& k, const std::string& v) { out += k + "=" + v + "\n"; };
  // Secret values are copied straight into the answer and their temporary text wiped.
  auto secret = [&](const char* k, const Key& key) {
    std::string hex = keyToHex(key);
    out += k;
    out += '=';
    out += hex;
    out += '\n';
    wipe(hex.data(), hex.size());
  };
  std::shared_lock lock(mu_);
  if (identity_) secret("private_key", identity_->priv);
  // When up, this reports the port actually bound; otherwise it reports the configured port.
  line("listen_port", std::to_string(up_ ? boundPort_ : listenPort_));
  if (fwmark_ != 0) line("fwmark", std::to_string(fwmark_));
  for (auto& [key, peer] : peers_) {
    line("public_key", keyToHex(key));
    std::lock_guard pl(peer->mu_);
    secret("preshared_key", peer->psk_);
    line("protocol_version", "1");
    if (peer->endpoint_.valid()) line("endpoint", peer->endpoint_.toString());
    int64_t ns = 0;
    // A peer with no handshake yet reports 0 seconds and 0 nanoseconds.
    if (peer->lastHandshake_) {
      ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
               peer->lastHandshake_->time_since_epoch())
               .count();
    }
    // For example, 1'500'000'000 ns is reported as sec=1 and nsec=500000000.
    line("last_handshake_time_sec", std::to_string(ns / 1'000'000'000));
    line("last_handshake_time_nsec", std::to_string(ns % 1'000'000'000));
    line("tx_bytes", std::to_string(peer->txBytes_.load()));
    line("rx_bytes", std::to_string(peer->rxBytes_.load()));
    line("persistent_keepalive_interval", std::to_string(peer->keepalive_));
    for (const Prefix& p : allowedIps_.prefixesOf(peer.get())) line("allowed_ip", p.toString());
  }
  out += "errno=0\n";
  return out;
}

}  // namespace kelvor::wg
