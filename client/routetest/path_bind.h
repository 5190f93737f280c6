// pathBind: the UDP side of the path probe's temporary tunnel: the device's own UDP bind held to
// one plain IPv4 socket on the given address (all addresses unless told), one datagram at a
// time. Only IPv4 endpoints are accepted ("IPv4 entry required"); close wakes blocked receives
// with wg::kNetClosed().
#pragma once

#include <string>
#include <string_view>

#include "wireguard/udp_bind.h"

namespace kelvor::routetest {

class pathBind : public wg::UdpBind {
 public:
  explicit pathBind(std::string host = "0.0.0.0") : wg::UdpBind(true, std::move(host)) {}

  size_t batchSize() override { return 1; }
  // "a.b.c.d:port" only; anything else is "IPv4 entry required".
  Result<wg::Endpoint> parseEndpoint(std::string_view text) override {
    auto ep = wg::UdpBind::parseEndpoint(text);
    if (!ep.ok()) return Error::make("IPv4 entry required");
    return ep;
  }
};

}  // namespace kelvor::routetest
