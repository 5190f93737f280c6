// Route ids and connection modes: the grammar every stored or received route id must pass,
// and the migration of selections written by older versions. Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::routes {

inline constexpr std::string_view kModeIran = "iran";
inline constexpr std::string_view kModeDirect = "direct";
inline constexpr std::string_view kModeIranOnly = "iran-only";
inline constexpr size_t kMaxRouteIDBytes = 95;

// True for exactly "iran", "direct" or "iran-only".
bool isConnectionMode(std::string_view mode);
// The mode itself when it is one of the three, else "iran".
std::string normalizeMode(std::string_view mode);

// True when id is a valid route id of mode; the empty id (automatic choice) is valid in
// every mode, and an unknown mode accepts nothing.
bool routeIDMatchesMode(std::string_view id, std::string_view mode);

// An older "iran" selection in today's form, or "" (automatic choice).
std::string migrateIranRoute(std::string_view id);

}  // namespace kelvor::routes
