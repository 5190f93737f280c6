// A UDP endpoint (IPv4 or IPv6 address and port) as the device stores and reports it: parsed
// from "a.b.c.d:port" or "[v6]:port", printed the same way, and reduced to bytes for cookies.
// It holds plain bytes; each system's bind converts to and from its own socket addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::wg {

struct Endpoint {
  int family = 0;                // 4 or 6; 0 while unset
  std::array<uint8_t, 16> ip{};  // network order; an IPv4 address uses the first 4 bytes
  uint16_t portNumber = 0;
  uint32_t scopeId = 0;  // IPv6 zone as the system reports it; not part of equality

  bool valid() const { return family != 0; }
  bool isV4() const { return family == 4; }
  uint16_t port() const { return portNumber; }
  // "a.b.c.d:port" or "[v6]:port".
  std::string toString() const;
  // Address bytes then the port: what a cookie is bound to.
  std::vector<uint8_t> sourceBytes() const;
  bool operator==(const Endpoint& o) const;

  static Endpoint v4(const uint8_t addr[4], uint16_t port);
  static Endpoint v6(const uint8_t addr[16], uint16_t port, uint32_t scope = 0);
};

// Parses "a.b.c.d:port" or "[v6]:port" (a numeric address, no names).
Result<Endpoint> parseEndpoint(std::string_view text);

}  // namespace kelvor::wg
