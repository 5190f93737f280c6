// The running engine: the tun inbound with its address-rewriting stack, per-flow decisions,
// the direct outbounds and the controller. run() serves until stop() is called; every way out
// of run() removes the adapter and the routing it added.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/socket.h>

#include "engine/document.h"
#include "engine/flows.h"
#include "engine/packet.h"
#include "engine/procfind.h"
#include "engine/router.h"
#include "engine/threadpool.h"
#include "internal/base/result.h"

namespace kelvor::engine {

class Controller;

class Engine {
 public:
  explicit Engine(Document doc);
  ~Engine();

  // Brings everything up; an error leaves nothing behind.
  Error start();
  // Ends serving and removes the adapter and the routing. Idempotent.
  void stop();

  Router& router() { return *router_; }
  FlowTable& flows() { return flows_; }

  // Segmentation offload on the adapter; on unless turned off before start().
  void setOffloads(bool on) { offloads_ = on; }
  // How many adapter queues (and reader threads) to ask for; set before start().
  // By default one for every two processors, at most four: the adapter spreads flows over
  // them, and each reader hands its packets to the system's stack on its own processor.
  static int defaultQueues();
  void setQueues(int n) { queues_ = n; }
  // Frames from the adapter dropped because their header did not add up.
  uint64_t malformedFrames() const { return malformed_.load(); }

  // Switches a selector and, when it asks for it, closes the flows that used it.
  Error select(const std::string& selector, const std::string& choice);

 private:
  struct NatEntry;
  struct UdpFlow;

  void readTun(int fd, bool sweeps);
  void acceptLoop(int listenFd);
  void handleTcp(int appFd, std::shared_ptr<NatEntry> entry);
  void handleTunTcp(int fd, uint8_t* pkt, const PacketInfo& info, bool partial);
  void handleTunUdp(const uint8_t* pkt, const PacketInfo& info);
  void runUdp(std::shared_ptr<UdpFlow> uf);
  void sweepNat();
  Error startDns(const Inbound& in);
  void dnsLoop(int fd, std::string inbound);
  void answerDns(int fd, std::vector<uint8_t> query, sockaddr_storage peer, socklen_t peerLen,
                 const std::string& inbound);
  // One query to one upstream through an outbound; the raw answer or an error.
  Result<std::vector<uint8_t>> exchangeDns(const Outbound& out, const std::string& server,
                                           uint16_t port, const std::vector<uint8_t>& query);
  // The new flow's owner and the outbound its rules pick; false for a rejected flow.
  // `sniff` looks at the flow's first bytes for a sniff rule and returns the name found.
  bool decideFlow(Flow& flow, const FlowKey& key,
                  const std::function<std::string(const Decision&)>& sniff, Decision& out);
  std::string sniffDatagrams(UdpFlow& uf, const Decision& d);
  Result<int> dial(const Outbound& out, const FlowKey& key, int type);
  // Writes a packet of our own making (no virtio header in front).
  void writeTun(const uint8_t* data, size_t size);
  // Writes a packet read from the adapter back, with its virtio header when frames carry one.
  void writeFrame(int fd, const uint8_t* pkt, size_t size);

  Document doc_;
  std::unique_ptr<Router> router_;
  FlowTable flows_;
  ProcessFinder finder_;
  std::unique_ptr<Controller> controller_;
  const Inbound* tun_ = nullptr;
  std::string tunTag_;
  int tunFd_ = -1;              // the first queue; our own packets go out on it
  std::vector<int> tunQueues_;  // every queue, the first included
  bool offloads_ = true;
  int queues_ = defaultQueues();
  bool vnet_ = false;  // frames carry the virtio header
  std::atomic<uint64_t> malformed_{0};
  bool routed_ = false;
  IPAddr local4_, peer4_, local6_, peer6_;
  bool has4_ = false, has6_ = false;
  int listen4_ = -1, listen6_ = -1;
  uint16_t port4_ = 0, port6_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> loops_;

  std::mutex natMu_;
  std::map<FlowKey, std::shared_ptr<NatEntry>> natByKey_;    // guarded by natMu_
  std::map<uint16_t, std::shared_ptr<NatEntry>> natByPort_;  // guarded by natMu_
  uint16_t nextPort_ = 10000;                                // guarded by natMu_
  std::map<FlowKey, std::shared_ptr<UdpFlow>> udp_;          // guarded by natMu_
  std::atomic<int> workers_{0};
  std::vector<int> dnsFds_;
  std::vector<std::string> localServers_;  // the system's resolvers, read at start
  std::atomic<int> dnsInFlight_{0};
  // Declared last, so destroyed first, once stop() saw every worker end.
  ThreadPool pool_{std::chrono::seconds(10)};
};

}  // namespace kelvor::engine
