// The UDP bind over one dual-stack socket (or IPv4 only when asked), receiving and sending in
// batches with recvmmsg and sendmmsg. Blocked receives wake on close through an eventfd.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "wireguard/bind.h"

namespace kelvor::wg {

class UdpBind : public Bind {
 public:
  // `host`, for an IPv4-only bind, is the one address it listens on (all addresses when empty).
  explicit UdpBind(bool ipv4Only = false, std::string host = {})
      : ipv4Only_(ipv4Only), host_(std::move(host)) {}
  ~UdpBind() override;

  Result<Opened> open(uint16_t port) override;
  Error close() override;
  Error setMark(uint32_t mark) override;
  Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<Endpoint> parseEndpoint(std::string_view text) override;
  size_t batchSize() override { return 64; }

  // The socket outlives close() while a receiver still holds it, so a receive never touches a
  // descriptor number that was closed and reused.
  struct Socket;

 private:
  std::shared_ptr<Socket> socket();

  const bool ipv4Only_;
  const std::string host_;
  std::mutex mu_;
  std::shared_ptr<Socket> sock_;  // guarded by mu_; null while closed
  uint32_t mark_ = 0;             // guarded by mu_
};

}  // namespace kelvor::wg
