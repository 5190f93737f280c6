// A UDP endpoint (IPv4 or IPv6 address and port) as the device stores and reports it: parsed
// from "a.b.c.d:port" or "[v6]:port", printed the same way, and reduced to bytes for cookies.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::wg {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  bool valid() const { return len != 0; }
  bool isV4() const { return addr.ss_family == AF_INET; }
  uint16_t port() const;
  // "a.b.c.d:port" or "[v6]:port".
  std::string toString() const;
  // Address bytes then the port: what a cookie is bound to.
  std::vector<uint8_t> sourceBytes() const;
  bool operator==(const Endpoint& o) const;

  static Endpoint fromSockaddr(const sockaddr* sa, socklen_t len);
};

// Parses "a.b.c.d:port" or "[v6]:port" (a numeric address, no names).
Result<Endpoint> parseEndpoint(std::string_view text);

}  // namespace kelvor::wg
