/*
 * Parses address text into ipAddr and "host:port" text into ipEndpoint, prints addresses back, and
 * tells public IPv4 addresses apart. parseIP tries dotted IPv4 first; otherwise it splits off a
 * "%zone" and hands the rest to parse6, which reuses parse4 for a trailing dotted part.
 * parseEndpoint builds on parseIP and requires brackets exactly when the host is IPv6.
 */
#include "client/routes/addr.h"

#include <cstdio>
#include <vector>

namespace kelvor::routes {

namespace {

std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      i++;
    }
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + (s[i] - '0');
      i++;
    }
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text with at most one "::" and an optional trailing dotted IPv4 part.
std::optional<std::array<uint8_t, 16>> parse6(std::string_view s) {
  // Groups before "::" go to head and groups after it go to tail; gap records that "::" was seen,
  // and a second "::" is refused.
  std::vector<uint16_t> head, tail;
  bool gap = false;
  std::vector<uint16_t>* cur = &head;
  std::optional<std::array<uint8_t, 4>> v4tail;
  size_t i = 0;
  // "::" on its own is the all-zero address, while a single leading ':' is refused.
  if (s.substr(0, 2) == "::") {
    gap = true;
    cur = &tail;
    i = 2;
    if (i == s.size()) {
      return std::array<uint8_t, 16>{};
    }
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  while (i < s.size()) {
    size_t end = s.find(':', i);
    std::string_view group = s.substr(i, end == std::string_view::npos ? s.size() - i : end - i);
    // A dotted part is allowed only as the last group, and it counts as two groups.
    if (group.find('.') != std::string_view::npos) {
      if (end != std::string_view::npos) return std::nullopt;
      v4tail = parse4(group);
      if (!v4tail) return std::nullopt;
      i = s.size();
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    uint16_t v = 0;
    for (char c : group) {
      int h = hexVal(c);
      if (h < 0) return std::nullopt;
      v = static_cast<uint16_t>(v * 16 + h);
    }
    cur->push_back(v);
    if (end == std::string_view::npos) {
      i = s.size();
      break;
    }
    i = end + 1;
    if (i < s.size() && s[i] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      i++;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // a trailing single ":"
    }
  }
  // With "::", at most seven explicit groups are allowed, since the gap must stand for at least
  // one zero group. Without it, exactly eight are needed.
  size_t groups = head.size() + tail.size() + (v4tail ? 2 : 0);
  if (gap ? groups > 7 : groups != 8) return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t pos = 0;
  for (uint16_t g : head) {
    out[pos++] = static_cast<uint8_t>(g >> 8);
    out[pos++] = static_cast<uint8_t>(g);
  }
  // The tail is right-aligned. For "fe80::1", head writes bytes 0 and 1, pos jumps to 14, and the
  // tail group fills bytes 14 and 15, leaving zeros between.
  pos = 16 - (tail.size() * 2 + (v4tail ? 4 : 0));
  for (uint16_t g : tail) {
    out[pos++] = static_cast<uint8_t>(g >> 8);
    out[pos++] = static_cast<uint8_t>(g);
  }
  if (v4tail) {
    for (uint8_t b : *v4tail) out[pos++] = b;
  }
  return out;
}

}  // namespace

std::string ipAddr::str() const {
  char buf[64];
  if (v4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  std::string out;
  for (int g = 0; g < 8; g++) {
    // Every group is printed in lowercase hex without leading zeros and without "::" compression,
    // so fe80::1 prints as fe80:0:0:0:0:0:0:1.
    std::snprintf(buf, sizeof buf, g ? ":%x" : "%x", (b[2 * g] << 8) | b[2 * g + 1]);
    out += buf;
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::optional<ipAddr> parseIP(std::string_view s) {
  ipAddr a;
  if (auto v4 = parse4(s)) {
    a.v4 = true;
    std::copy(v4->begin(), v4->end(), a.b.begin());
    return a;
  }
  // The zone is split off only after the IPv4 attempt has failed, and an empty zone after '%' is
  // refused. Text without ':' cannot be IPv6.
  size_t pct = s.find('%');
  if (pct != std::string_view::npos) {
    a.zone = std::string(s.substr(pct + 1));
    if (a.zone.empty()) return std::nullopt;
    s = s.substr(0, pct);
  }
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  auto v6 = parse6(s);
  if (!v6) return std::nullopt;
  a.b = *v6;
  return a;
}

std::optional<ipEndpoint> parseEndpoint(std::string_view s) {
  // Splitting at the last ':' keeps an IPv6 host's own colons in the host part, as in "[::1]:443".
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  std::optional<ipAddr> addr;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    addr = parseIP(host.substr(1, host.size() - 2));
    if (!addr || addr->v4) return std::nullopt;
  } else {
    addr = parseIP(host);
    if (!addr || !addr->v4) return std::nullopt;
  }
  if (port.empty()) return std::nullopt;
  uint32_t p = 0;
  // The range is checked after each digit, so a long port is refused before it can overflow.
  // "65536" fails and "0" passes.
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<uint32_t>(c - '0');
    if (p > 65535) return std::nullopt;
  }
  return ipEndpoint{*addr, static_cast<uint16_t>(p)};
}

bool isPublicIPv4(const ipAddr& a) {
  if (!a.v4) return false;
  const auto& b = a.b;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;          // unspecified
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;  // broadcast
  if (b[0] >= 224 && b[0] <= 239) return false;                                // multicast
  if (b[0] == 127) return false;                                               // loopback
  if (b[0] == 169 && b[1] == 254) return false;                                // link-local
  if (b[0] == 10) return false;
  // Masking the second byte with 0xf0 covers 172.16 through 172.31.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  return true;
}

}  // namespace kelvor::routes
