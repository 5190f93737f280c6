/*
 * Checks route ids of the form part>part against the three connection modes, and rewrites older
 * three-part iran selections. split keeps every piece, empty ones included. validPart allows only
 * lowercase letters, digits, '-' and '_'. migrateIranRoute sends its result back through
 * routeIDMatchesMode.
 */
#include "client/routes/routeid.h"

#include <vector>

namespace kelvor::routes {

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The last piece is kept even when it is empty, so "direct>" splits into "direct" and "",
      // and validPart then rejects the empty half.
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool validPart(std::string_view p) {
  if (p.empty()) return false;
  for (char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isModeWord(std::string_view p) {
  return p == kModeDirect || p == kModeIranOnly;
}

bool isProvider(std::string_view p) {
  return p == "respina" || p == "liara" || p == "arvan";
}

}  // namespace

bool isConnectionMode(std::string_view mode) {
  return mode == kModeIran || mode == kModeDirect || mode == kModeIranOnly;
}

std::string normalizeMode(std::string_view mode) {
  return std::string(isConnectionMode(mode) ? mode : kModeIran);
}

bool routeIDMatchesMode(std::string_view id, std::string_view mode) {
  if (!isConnectionMode(mode)) return false;
  if (id.empty()) return true;
  if (id.size() > kMaxRouteIDBytes) return false;
  auto parts = split(id, '>');
  if (parts.size() != 2 || parts[0] == parts[1]) return false;
  if (!validPart(parts[0]) || !validPart(parts[1])) return false;
  // An iran id may not use a mode word on either side, while direct and iran-only ids must start
  // with their own mode word, for example "direct>de-fra".
  if (mode == kModeIran) return !isModeWord(parts[0]) && !isModeWord(parts[1]);
  return parts[0] == mode && !isModeWord(parts[1]);
}

std::string migrateIranRoute(std::string_view id) {
  std::string candidate(id);
  auto parts = split(id, '>');
  // A three-part id only survives as provider>provider>exit with two different providers, and it
  // keeps the first provider: "respina>liara>de-fra" becomes "respina>de-fra". Ids of any other
  // length go straight to the check.
  if (parts.size() == 3) {
    if (isProvider(parts[0]) && isProvider(parts[1]) && parts[0] != parts[1] &&
        !isProvider(parts[2])) {
      candidate = std::string(parts[0]) + ">" + std::string(parts[2]);
    } else {
      return "";
    }
  }
  return routeIDMatchesMode(candidate, kModeIran) ? candidate : "";
}

}  // namespace kelvor::routes
