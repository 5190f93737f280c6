// The substitute service's exit servers. Each is a real WireGuard peer (our user-space device
// over an in-memory adapter and an IPv4 UDP socket) that answers, inside the tunnel, echo
// requests to the server's tunnel address and DNS queries to the two public resolvers. Tests
// make a path bad on purpose through the exit's impairments (delay, jitter, loss, spikes, a
// largest packet, damaged or withheld DNS answers, or no answer at all), also while it runs.
//
// Every registered device becomes a peer of every exit with its tunnel address as its one
// allowed IP. Thread-safe: the set and each exit have their own lock; an exit's device and
// workers run until the exit is destroyed.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devservice/exit_packets.h"
#include "internal/base/json.h"
#include "wireguard/keys.h"

namespace kelvor::wg {
class Device;
class MemoryPacketDevice;
}  // namespace kelvor::wg

namespace kelvor::dev {

class exitBind;

// How an exit spoils its path; the defaults answer everything at once.
struct impairments {
  double delayMs = 0;   // added to every answer
  double jitterMs = 0;  // each answer's delay moves by up to this much either way
  double loss = 0;      // fraction of the client's packets dropped at random (0 to 1)
  int dropEvery = 0;    // every n-th echo request of each size is dropped (0: none)
  int spikeEvery = 0;   // every n-th echo request of each size is answered late ...
  double spikeMs = 0;   // ... by this much more
  int maxPacket = 0;    // client packets longer than this many bytes are dropped (0: any)
  dnsMode dns = dnsMode::kAnswer;
  bool silent = false;  // the exit ignores every datagram, handshakes included
};
// Keys: "delay_ms", "jitter_ms", "loss", "drop_every", "spike_every", "spike_ms",
// "max_packet", "dns", "silent"; missing keys keep their defaults.
Result<impairments> impairmentsFromJson(const Json& j);
Json impairmentsToJson(const impairments& im);

struct exitSpec {
  std::string name;
  std::string listen = "127.0.0.1";  // IPv4 address the UDP socket binds
  int port = 0;                      // 0: any free port
  std::string advertise;             // host the plan names (default: listen)
  IPv4 serverAddress{10, 66, 66, 1};
  std::optional<wg::Key> privateKey;  // default: a fresh key per start
  std::vector<std::string> routes;    // route ids it serves (default: routes whose exit is name)
  impairments impair;
};
// {"name", "listen", "port", "advertise", "server_address", "private_key" (Base64), "routes",
// and the impairment keys}.
Result<exitSpec> exitSpecFromJson(const Json& j);

class exitServer {
 public:
  static Result<std::unique_ptr<exitServer>> start(const exitSpec& spec);
  ~exitServer();
  exitServer(const exitServer&) = delete;
  exitServer& operator=(const exitServer&) = delete;

  const exitSpec& spec() const { return spec_; }
  std::string publicKey() const;  // standard Base64
  std::string endpoint() const;   // "host:port" as the plan names it
  bool serves(const Json& route) const;

  // Makes the device's key a peer with addressPrefix ("10.66.66.2/32") as its allowed IP.
  Error addDevice(const wg::Key& devicePublicKey, const std::string& addressPrefix);
  void setImpairments(const impairments& im);
  // Name, key, endpoint, server address, impairments and counters.
  Json describe();

 private:
  exitServer() = default;
  void answerLoop();
  void deliverLoop();
  // What to do with one packet from a client: nothing (dropped) or the delay of its answer.
  std::optional<double> decideLocked(const exitAnswer& a);

  exitSpec spec_;
  wg::Key publicKey_{};
  uint16_t port_ = 0;
  std::unique_ptr<wg::Device> device_;
  wg::MemoryPacketDevice* tun_ = nullptr;  // owned by device_
  exitBind* bind_ = nullptr;               // owned by device_

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                                                // guarded by mu_
  impairments impair_;                                                   // guarded by mu_
  std::mt19937_64 rng_;                                                  // guarded by mu_
  std::map<size_t, int> echoesBySize_;                                   // guarded by mu_
  std::multimap<std::chrono::steady_clock::time_point, Bytes> pending_;  // guarded by mu_
  std::map<std::string, int64_t> counters_;                              // guarded by mu_
  std::thread answerThread_, deliverThread_;
};

// The exits of one service run, with what the plan and device registration need of them.
class exitSet {
 public:
  // Starts every exit of {"exits": [spec...]}; the first one is the device configuration's
  // default server.
  static Result<std::unique_ptr<exitSet>> start(const Json& doc);

  exitServer* find(const std::string& name);
  // The plan's routes served by an exit carry its endpoint and real key.
  void fillPlan(Json& plan);
  // A device configuration names the first exit as its server.
  void fillDevice(Json& device);
  Error addDevice(const wg::Key& devicePublicKey, const std::string& addressPrefix);
  Json describe();

 private:
  std::vector<std::unique_ptr<exitServer>> exits_;  // fixed once started
};

}  // namespace kelvor::dev
