// The user-space WireGuard device: peers over a packet device and a UDP bind, configured with
// the cross-platform configuration protocol. It reads outgoing packets from the packet device,
// routes them by allowed IPs, seals them to the peer's endpoint, and writes authenticated,
// source-checked packets from peers back. Handshakes, rekeying, keepalives and key expiry run
// by the timer rules against an injectable clock.
//
// Threads: one reads the packet device, one per bind receiver, one drives timers (unless the
// options leave it out, then the owner calls tick()). Every public method is thread-safe.
// Lock order: shortOutMu_, then mu_, then a peer's mu_, then indexMu_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/bind.h"
#include "wireguard/cookie.h"
#include "wireguard/crypto_pool.h"
#include "wireguard/held.h"
#include "wireguard/limits.h"
#include "wireguard/packet_device.h"
#include "wireguard/peer.h"
#include "wireguard/ratelimiter.h"
#include "wireguard/uapi.h"

namespace kelvor::wg {

// A clock that never jumps (it counts from an arbitrary start, not from 1970): timers compare
// its readings only with each other, so setting the system time cannot fire or stall them.
const Clock& monotonicClock();

struct DeviceOptions {
  // Every timer, keypair age, rate window and cookie secret runs on this clock.
  const Clock* clock = &monotonicClock();
  // Wall time, used only for the handshake timestamp and the reported last handshake.
  const Clock* wallClock = &systemClock();
  Limits limits;
  // Receives one line per notable event; null keeps the device silent.
  std::function<void(const std::string&)> log;
  // Tests drive the timers themselves with tick().
  bool timerThread = true;
  // How long the bulk receiver waits at most, before it delivers a batch with TCP data, for
  // the short receiver to take and set aside what came to it before that batch.
  std::chrono::microseconds shortReceiverWait{500};
  // Threads that seal, and as many that open, batches besides the threads that read them; -1:
  // one fewer than the machine has cores, none on two cores or fewer.
  int cryptoThreads = -1;
};

class Device {
 public:
  Device(std::unique_ptr<PacketDevice> tun, std::unique_ptr<Bind> bind, DeviceOptions opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a "set" body (key=value lines). Nothing changes when a line is invalid; the error
  // carries the protocol's errno (ipcErrno).
  Error ipcSet(std::string_view text);
  // The "get" answer: key=value lines ending with "errno=0\n".
  std::string ipcGet();

  // Opens the bind on the configured port and starts receiving.
  Error up();
  // Closes the bind; packets from the adapter are dropped while down.
  Error down();
  // Ends everything: bind, adapter, threads; zeroes keys. Idempotent.
  void close();
  // Waits until close() ran or the adapter failed (it was removed).
  void wait();
  bool closed();

  std::shared_ptr<Peer> lookupPeer(const Key& publicKey);
  uint16_t listenPort();

  // Evaluates every peer's timers against the clock (the timer thread calls it).
  void tick();
  // Processes one datagram as a bind receiver would (tests and fuzzing); decrypted packets go
  // to the adapter.
  void receiveDatagram(uint8_t* data, size_t n, const Endpoint& from);

 private:
  friend class Peer;
  // Our static key pair and the MAC checker bound to it; replaced whole when the key changes.
  struct Identity {
    Key priv{}, pub{};
    mutable CookieChecker checker;
    ~Identity() {
      wipe(priv);
      wipe(pub);
    }
  };
  struct IndexEntry {
    std::weak_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while the index names a handshake
  };
  // A packet on its way out: a buffer with room for the header in front and padding behind.
  struct OutPacket {
    uint8_t* buf;  // header goes here; the IP packet starts at buf + 16
    size_t len;    // IP packet length
    size_t room;   // bytes available from buf
  };

  void log(const std::string& line);
  Clock::TimePoint now() const { return opts_.clock->now(); }
  Clock::TimePoint wallNow() const { return opts_.wallClock->now(); }
  std::shared_ptr<const Identity> identity();

  // device.cpp
  // A reading thread's room for a batch of adapter packets.
  struct PacketArena;
  void tunLoop();
  void shortTunLoop();
  // After a receiver wrote packets to the adapter: sends what the system answered at once.
  void sendShortReplies(PacketArena& a);
  void receiveLoop(Bind::ReceiveFunc fn, size_t limit);
  void timerLoop();
  Error openBindLocked(uint16_t port);
  void closeBind();
  uint32_t newIndex(const std::shared_ptr<Peer>& peer);
  void setIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp);
  void dropIndex(uint32_t index);
  IndexEntry findIndex(uint32_t index);
  void dropKeypair(std::shared_ptr<Keypair>& kp);
  void removePeerLocked(const std::shared_ptr<Peer>& peer);

  // send.cpp
  void routeOutgoing(std::vector<OutPacket>& pkts);
  void sealAndSend(const std::shared_ptr<Peer>& peer, std::span<OutPacket> pkts, bool dataPackets);
  void stageAndHandshake(const std::shared_ptr<Peer>& peer, std::span<OutPacket> pkts);
  void flushStaged(const std::shared_ptr<Peer>& peer, bool keepaliveIfEmpty);
  void sendKeepalive(const std::shared_ptr<Peer>& peer);
  Error sendInitiation(const std::shared_ptr<Peer>& peer, bool retry);
  void sendRaw(Peer& peer, const uint8_t* data, size_t n, const Endpoint& ep);

  // receive.cpp
  using Delivered = Delivery;
  void handleDatagram(uint8_t* data, size_t n, const Endpoint& from, Delivered& out);
  void handleInitiation(const Identity& id, const uint8_t* data, const Endpoint& from);
  void handleResponse(const Identity& id, const uint8_t* data, const Endpoint& from);
  void handleCookieReply(const uint8_t* data);
  void handleTransport(uint8_t* data, size_t n, const Endpoint& from, Delivered& out);
  // A transport message opened ahead of its turn; what it changes is applied in order after.
  struct Opened {
    enum State { kNotYet, kOpen, kRefused } state = kNotYet;
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;
  };
  // Names the session of a transport message in o (peer and keypair), or leaves o empty when
  // the message is none or its session is not known now. last: the previous message's, taken
  // over without a look-up when it names the same session (a batch is mostly one session's).
  void findSession(Opened& o, const uint8_t* data, size_t n, const Opened* last = nullptr);
  // Opens in place the transport messages (msgs[k], sizes[k] long) whose sessions findSession
  // named in os[k] (any thread); t is the batch's time.
  void openTransports(std::span<Opened> os, std::span<const std::span<uint8_t>> msgs,
                      std::span<const size_t> sizes, Clock::TimePoint t);
  // Applies a run of opened messages of o's session in arrival order (msgs[k] starts message k,
  // sizes[k] long, from from[k]): replay window, peer state and timers, then delivery into out.
  void acceptTransport(const Opened& o, std::span<const std::span<uint8_t>> msgs,
                       std::span<const size_t> sizes, std::span<const Endpoint> from,
                       Delivered& out, Clock::TimePoint t);
  // How long a TCP segment from the short receiver waits at most for the bulk receiver.
  // It only comes into play when the bulk receiver is stalled (on a loaded machine it can be
  // kept from running for several milliseconds) or busy with other peers' traffic; releasing
  // early would put the segment in front of the ones it waits for.
  static constexpr std::chrono::milliseconds kHoldLimit{100};
  // And how many may wait at once (a stalled bulk receiver must not make them pile up).
  static constexpr size_t kMaxHeld = 4096;
  // The bulk receiver's wait for the short receiver (see shortReceiverWait).
  void awaitShortReceiver();
  bool underLoad();
  bool checkMacs(const Identity& id, const uint8_t* data, size_t n, uint32_t sender,
                 const Endpoint& from);

  // timers.cpp (peer mutex held)
  void timersHandshakeInitiatedLocked(Peer& p);
  void timersHandshakeCompleteLocked(Peer& p);
  void timersSessionDerivedLocked(Peer& p);
  void timersDataSentLocked(Peer& p);
  void timersDataReceivedLocked(Peer& p);
  void timersAnyPacketSentLocked(Peer& p);
  void timersAnyPacketReceivedLocked(Peer& p);
  void timersTraversalLocked(Peer& p);
  void zeroKeysLocked(Peer& p);

  // uapi_apply.cpp
  void applyLocked(const ConfigChange& c, const std::vector<Endpoint>& endpoints,
                   std::vector<std::shared_ptr<Peer>>& keepalives);
  void setIdentityLocked(const Key& priv);
  void applyPeerLocked(const PeerChange& pc, const Endpoint& ep,
                       std::vector<std::shared_ptr<Peer>>& keepalives);

  const DeviceOptions opts_;
  const std::unique_ptr<PacketDevice> tun_;
  const std::unique_ptr<Bind> bind_;
  int mtu_ = 1420;

  std::shared_mutex mu_;
  std::shared_ptr<const Identity> identity_;    // guarded by mu_
  std::map<Key, std::shared_ptr<Peer>> peers_;  // guarded by mu_
  AllowedIps allowedIps_;                       // guarded by mu_
  uint16_t listenPort_ = 0;                     // guarded by mu_: configured port
  uint16_t boundPort_ = 0;                      // guarded by mu_: actual port while up
  uint32_t fwmark_ = 0;                         // guarded by mu_
  bool up_ = false;                             // guarded by mu_
  std::vector<std::thread> receivers_;          // guarded by mu_

  std::mutex indexMu_;
  std::unordered_map<uint32_t, IndexEntry> indices_;  // guarded by indexMu_

  std::mutex loadMu_;
  Clock::TimePoint loadWindow_{};  // guarded by loadMu_
  int loadCount_ = 0;              // guarded by loadMu_
  RateLimiter handshakeLimiter_;

  std::mutex heldMu_;
  std::vector<HeldSegment> held_;  // guarded by heldMu_
  std::atomic<size_t> heldCount_{0};
  // The short receiver's progress: busy from taking a batch until its segments are set aside;
  // batches counts those it finished (changed under heldMu_, and announced on shortDone_).
  std::atomic<bool> shortBusy_{false};
  std::atomic<uint64_t> shortBatches_{0};
  std::condition_variable shortDone_;
  bool shortPath_ = false;  // the bind has a short receiver; set while no receiver runs (mu_)

  std::mutex lifeMu_;
  std::condition_variable lifeCv_;
  bool closed_ = false;     // guarded by lifeMu_
  bool tunFailed_ = false;  // guarded by lifeMu_
  std::thread tunThread_;
  std::thread shortTunThread_;  // reads the adapter's short packet queue, where it has one
  // Held from reading the adapter's short queue until what was read is sent, so that its
  // packets leave in the order they came although more than one thread reads it.
  std::mutex shortOutMu_;
  std::thread timerThread_;
  std::unique_ptr<CryptoPool> sealPool_, openPool_;
};

}  // namespace kelvor::wg
