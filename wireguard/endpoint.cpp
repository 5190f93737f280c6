#include "wireguard/endpoint.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace kelvor::wg {

uint16_t Endpoint::port() const {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return 0;
}

std::string Endpoint::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  return "";
}

std::vector<uint8_t> Endpoint::sourceBytes() const {
  std::vector<uint8_t> out;
  if (addr.ss_family == AF_INET) {
    auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    auto* p = reinterpret_cast<const uint8_t*>(&a.sin_addr);
    out.assign(p, p + 4);
  } else if (addr.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    auto* p = reinterpret_cast<const uint8_t*>(&a.sin6_addr);
    out.assign(p, p + 16);
  }
  uint16_t p = port();
  out.push_back(static_cast<uint8_t>(p >> 8));
  out.push_back(static_cast<uint8_t>(p));
  return out;
}

bool Endpoint::operator==(const Endpoint& o) const {
  if (addr.ss_family != o.addr.ss_family || port() != o.port()) return false;
  if (addr.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(o.addr).sin_addr.s_addr;
  if (addr.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(o.addr).sin6_addr, 16) == 0;
  return len == 0 && o.len == 0;
}

Endpoint Endpoint::fromSockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  if (len > sizeof e.addr) return e;
  std::memcpy(&e.addr, sa, len);
  e.len = len;
  return e;
}

Result<Endpoint> parseEndpoint(std::string_view text) {
  std::string host;
  std::string_view portText;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Error::make("invalid endpoint: " + std::string(text));
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon)
      return Error::make("invalid endpoint: " + std::string(text));
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() ||
      port > 65535) {
    return Error::make("invalid endpoint port: " + std::string(text));
  }
  Endpoint e;
  auto& v4 = reinterpret_cast<sockaddr_in&>(e.addr);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(e.addr);
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    e.len = sizeof(sockaddr_in);
    return e;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    e.len = sizeof(sockaddr_in6);
    return e;
  }
  return Error::make("invalid endpoint address: " + std::string(text));
}

}  // namespace kelvor::wg
