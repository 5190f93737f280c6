// The UDP side of an exit server: the path probe's plain IPv4 socket bound to a chosen address
// (loopback, or a test namespace's veth address), so an exit can also be reached from a client
// in another network namespace. A silent exit drops every datagram it receives, as a server
// that is down would.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "client/routetest/path_bind.h"

namespace kelvor::dev {

class exitBind : public routetest::pathBind {
 public:
  explicit exitBind(std::string host) : pathBind(std::move(host)) {}

  Result<Opened> open(uint16_t port) override;
  void setSilent(bool silent) { silent_->store(silent); }

 private:
  // Shared with the receive functions, which may outlive a close.
  std::shared_ptr<std::atomic<bool>> silent_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kelvor::dev
