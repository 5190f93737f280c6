// The running engine: the tun inbound with its address-rewriting stack, per-flow decisions,
// the direct outbounds and the controller. run() serves until stop() is called; every way out
// of run() removes the adapter and the routing it added.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <sys/socket.h>

#include "engine/document.h"
#include "engine/flows.h"
#include "engine/fragments.h"
#include "engine/packet.h"
#include "engine/procfind.h"
#include "engine/router.h"
#include "engine/threadpool.h"
#include "internal/base/result.h"

namespace kelvor::engine {

class Controller;

class Engine {
 public:
  static constexpr int kMaxThreads = 8192;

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
  // Threads at most for flows (a TCP flow takes two); set before start(). Beyond it, or when
  // the system starts no more threads, new flows are refused one by one.
  void setMaxThreads(int n) { pool_.setMaxThreads(n); }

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
  void handleFragment(const uint8_t* pkt, size_t size);
  void decideUdp(std::shared_ptr<UdpFlow> uf);
  bool relayUdpAnswers(UdpFlow& uf, std::vector<uint8_t>& buf);
  void endUdp(const std::shared_ptr<UdpFlow>& uf);
  void udpLoop();
  void sweepUdp();
  void watchLoop();
  // Runs work on a pool thread, counted as a worker; false (and counted as refused) when the
  // pool has no thread for it.
  bool spawn(std::function<void()> work);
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
  // Flows with a socket in the answer loop; only that loop removes them (and stop()).
  std::map<UdpFlow*, std::shared_ptr<UdpFlow>> udpLive_;  // guarded by natMu_
  // Flows by their app socket's cookie, for the destruction notices.
  std::map<uint64_t, std::shared_ptr<UdpFlow>> udpByCookie_;  // guarded by natMu_
  std::unordered_set<uint64_t> recentlyDestroyed_;            // guarded by natMu_
  std::deque<uint64_t> recentOrder_;                          // guarded by natMu_
  int udpEpoll_ = -1;
  SocketDestroyWatch destroyWatch_;
  bool watching_ = false;  // set in start()
  // Raised whenever destruction notices were lost; owners confirmed before must be looked up.
  std::atomic<uint64_t> watchEpoch_{1};
  std::atomic<uint64_t> refused_{0};
  // Shared by the adapter's readers: the pieces of one datagram may come on different queues.
  std::mutex fragMu_;
  Reassembler fragments_;  // guarded by fragMu_
  std::atomic<int> workers_{0};
  std::vector<int> dnsFds_;
  std::vector<std::string> localServers_;  // the system's resolvers, read at start
  std::atomic<int> dnsInFlight_{0};
  // Declared last, so destroyed first, once stop() saw every worker end.
  ThreadPool pool_{std::chrono::seconds(10), kMaxThreads};
};

}  // namespace kelvor::engine
