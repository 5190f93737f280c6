// pathBind: the UDP side of the path probe's temporary tunnel, one plain IPv4 socket. Open
// binds a port (0: any) on the given address (all addresses unless told), close wakes blocked
// receives, and only IPv4 endpoints are accepted. Safe for the device's threads: the socket is
// guarded by mu and stays alive while a receive still uses it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "wireguard/bind.h"

namespace kelvor::routetest {

class pathBind : public wg::Bind {
 public:
  explicit pathBind(std::string host = "0.0.0.0") : host_(std::move(host)) {}
  ~pathBind() override;

  // Fails with wg::kBindAlreadyOpen() while a socket is open; one receive function.
  Result<Opened> open(uint16_t port) override;
  // Closes and forgets the socket; blocked receives fail with wg::kNetClosed().
  Error close() override;
  Error setMark(uint32_t) override { return {}; }
  // Each buffer as one datagram, stopping at the first error; kNetClosed() without a socket.
  Error send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) override;
  // "a.b.c.d:port" only; anything else is "IPv4 entry required".
  Result<wg::Endpoint> parseEndpoint(std::string_view text) override;
  size_t batchSize() override { return 1; }

  struct Socket;

 private:
  const std::string host_;
  std::mutex mu;
  std::shared_ptr<Socket> c;  // guarded by mu; null while closed
};

}  // namespace kelvor::routetest
