/*
 * Converts endpoints between text, bytes and the struct: parseEndpoint accepts a numeric address
 * and port and builds the struct through v4 or v6, toString prints it back in the same shape, and
 * sourceBytes flattens address and port for cookies.
 */
#include "wireguard/endpoint.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace kelvor::wg {

std::string Endpoint::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(portNumber);
  }
  if (family == 6) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(portNumber);
  }
  // An unset endpoint (family 0) prints as an empty string.
  return "";
}

std::vector<uint8_t> Endpoint::sourceBytes() const {
  std::vector<uint8_t> out;
  if (family == 4) out.assign(ip.begin(), ip.begin() + 4);
  if (family == 6) out.assign(ip.begin(), ip.end());
  // Port in network byte order: 51820 appends 0xCA then 0x6C; with family 0 only these two bytes
  // are returned.
  out.push_back(static_cast<uint8_t>(portNumber >> 8));
  out.push_back(static_cast<uint8_t>(portNumber));
  return out;
}

bool Endpoint::operator==(const Endpoint& o) const {
  // Compares all 16 ip bytes; v4 leaves the last 12 zero, so equal IPv4 addresses compare equal.
  return family == o.family && portNumber == o.portNumber && ip == o.ip;
}

Endpoint Endpoint::v4(const uint8_t addr[4], uint16_t port) {
  Endpoint e;
  e.family = 4;
  std::memcpy(e.ip.data(), addr, 4);
  e.portNumber = port;
  return e;
}

Endpoint Endpoint::v6(const uint8_t addr[16], uint16_t port, uint32_t scope) {
  Endpoint e;
  e.family = 6;
  std::memcpy(e.ip.data(), addr, 16);
  e.portNumber = port;
  e.scopeId = scope;
  return e;
}

Result<Endpoint> parseEndpoint(std::string_view text) {
  std::string host;
  std::string_view portText;
  // "[::1]:80" gives host "::1" and port text "80"; the ']' must be followed directly by ':'.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Error::make("invalid endpoint: " + std::string(text));
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    // Unbracketed text must hold exactly one colon, so "::1:80" is refused.
    if (colon == std::string_view::npos || text.find(':') != colon)
      return Error::make("invalid endpoint: " + std::string(text));
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars must consume the whole port text, so "80x", an empty port or a value above 65535
  // are refused.
  if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() ||
      port > 65535) {
    return Error::make("invalid endpoint port: " + std::string(text));
  }
  uint8_t bytes[16] = {};
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1)
    return Endpoint::v4(bytes, static_cast<uint16_t>(port));
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1)
    return Endpoint::v6(bytes, static_cast<uint16_t>(port));
  return Error::make("invalid endpoint address: " + std::string(text));
}

}  // namespace kelvor::wg
