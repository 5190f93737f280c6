// The open flows as the controller lists them: ids, chains, owner, cumulative byte counts,
// and a way to close each one from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/packet.h"

namespace kelvor::engine {

struct Flow {
  std::string id;
  std::string network;  // "tcp" or "udp"
  std::string inbound;
  FlowKey key;  // as the app sent it
  std::vector<std::string> chains;
  std::string rule;
  std::string processPath;
  std::string host;           // sniffed domain, if any
  uint64_t socketCookie = 0;  // the app's socket, when its owner was found
  int64_t startUnixMs = 0;
  std::atomic<uint64_t> upload{0};
  std::atomic<uint64_t> download{0};

  // Closes the flow's sockets so its worker ends; `reset` makes a TCP app see a reset rather
  // than an orderly end. Safe from any thread, any number of times.
  void close(bool reset);
  bool closed() const { return closed_.load(); }

  // The worker hands over the sockets it may be blocked on and takes them back before it
  // closes them, so close() never touches a descriptor number that was reused.
  void attach(int appFd, int outFd);
  void detach();

 private:
  std::mutex mu_;
  int appFd_ = -1;  // guarded by mu_
  int outFd_ = -1;  // guarded by mu_
  std::atomic<bool> closed_{false};
};

class FlowTable {
 public:
  std::shared_ptr<Flow> add(std::shared_ptr<Flow> f);
  void remove(const std::string& id);
  std::vector<std::shared_ptr<Flow>> list() const;
  std::shared_ptr<Flow> get(const std::string& id) const;
  // Closes every flow for which pred is true; returns how many.
  int closeWhere(const std::function<bool(const Flow&)>& pred, bool reset);
  // Bytes of flows that already ended, so the totals never go down.
  uint64_t endedUpload() const { return endedUp_.load(); }
  uint64_t endedDownload() const { return endedDown_.load(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Flow>> flows_;  // guarded by mu_
  std::atomic<uint64_t> endedUp_{0}, endedDown_{0};
};

// A random flow id in the usual 8-4-4-4-12 form.
std::string newFlowId();

}  // namespace kelvor::engine
