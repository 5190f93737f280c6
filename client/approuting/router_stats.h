// The app router's statistics file "app-router-stats.json": written by the worker every second
// while it serves (and once with the error that ended it), read by the windowed program for the
// status view and to confirm preference changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace kelvor::approuting {

// One app seen running or with flows.
struct routedApp {
  std::string ID;
  std::string Name;
  std::string Exe;    // always empty in this version
  std::string State;  // "tunneling", "idle", "waiting" or "direct"
  int TCP = 0;
  int UDP = 0;
  double RxRate = 0;
  double TxRate = 0;
  std::string Category;
  bool Enabled = false;
  std::string IconKey;
  bool Running = false;
  bool Pending = false;
  int Direct = 0;
  bool operator==(const routedApp&) const = default;
};

struct appRouterStats {
  std::string SessionID;
  uint64_t AppliedRevision = 0;
  bool Ready = false;
  std::string Error;
  int64_t Updated = 0;  // Unix seconds
  int Games = 0;
  int TCP = 0;
  int UDP = 0;
  int Direct = 0;
  int Libraries = 0;
  std::vector<routedApp> Apps;
};

std::string encodeRoutedApps(const std::vector<routedApp>& apps);  // JSON list ("null" when none)
std::string encodeAppRouterStats(const appRouterStats& s);
Result<appRouterStats> decodeAppRouterStats(std::string_view text);

// A missing file reads as a parse error of empty input.
Result<appRouterStats> loadAppRouterStats(const std::string& path);
Result<appRouterStats> loadAppRouterStats();
// Sets Updated from the clock and writes the record atomically; failures are ignored.
void saveAppRouterStats(appRouterStats& s, const std::string& path, const Clock& clock);

}  // namespace kelvor::approuting
