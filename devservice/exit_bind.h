// The UDP side of an exit server: one IPv4 socket bound to a chosen address (loopback, or a
// test namespace's veth address), so an exit can be reached from a client in another network
// namespace. A silent exit drops every datagram it receives, as a server that is down would.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "wireguard/bind.h"

namespace kelvor::dev {

class exitBind : public wg::Bind {
 public:
  // host: the IPv4 address to listen on.
  explicit exitBind(std::string host) : host_(std::move(host)) {}
  ~exitBind() override;

  Result<Opened> open(uint16_t port) override;
  Error close() override;
  Error setMark(uint32_t) override { return {}; }
  Error send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) override;
  Result<wg::Endpoint> parseEndpoint(std::string_view text) override;
  size_t batchSize() override { return 1; }

  void setSilent(bool silent) { silent_ = silent; }

  struct Socket;

 private:
  const std::string host_;
  std::atomic<bool> silent_{false};
  std::mutex mu_;
  std::shared_ptr<Socket> sock_;  // guarded by mu_; null while closed
};

}  // namespace kelvor::dev
