// Address text as the service sends it: IPv4 and IPv6 literals and "address:port" endpoints,
// parsed strictly (dotted decimal without leading zeros, IPv6 in brackets inside an endpoint),
// plus the address classes route validity asks about. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvor::routes {

struct ipAddr {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // the first four bytes for IPv4
  std::string zone;             // IPv6 scope ("fe80::1%eth0"); empty for IPv4

  bool operator==(const ipAddr&) const = default;
  // Dotted decimal for IPv4; the text given to parseIP otherwise is not kept, so IPv6 is
  // written in full hexadecimal groups.
  std::string str() const;
};

struct ipEndpoint {
  ipAddr addr;
  uint16_t port = 0;
};

std::optional<ipAddr> parseIP(std::string_view s);
// "a.b.c.d:port" or "[v6]:port"; the port is decimal and at most 65535.
std::optional<ipEndpoint> parseEndpoint(std::string_view s);

// An IPv4 address that is global unicast (not unspecified, broadcast, multicast, loopback or
// link-local) and not in one of the private ranges 10/8, 172.16/12, 192.168/16.
bool isPublicIPv4(const ipAddr& a);

}  // namespace kelvor::routes
