// Route scoring and selection: turns a mode-narrowed plan, the entry ping table and the stored
// full-route test results into the route to connect through and the rows of the server list.
// Every function here is pure; callers hold the application lock while they read the tables
// they pass in.
#pragma once

#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "client/routes/pathresult.h"
#include "client/routes/plan.h"
#include "client/routes/probe.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace kelvor::routes {

using Json = nlohmann::ordered_json;

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kLossWeight = 1500;
inline constexpr double kLossUnknown = 0.02;
inline constexpr double kJitterWeight = 2;
inline constexpr double kJitterUnknown = 10;
inline constexpr double kUnstablePenalty = 500;

// Route id to its last full-route test.
using pathResultTable = std::map<std::string, pathResult>;

// A route with its figures. -1 marks an unknown figure; a route that could not be ranked has
// Estimate -1 and Score +infinity.
struct routeChoice {
  planRoute Route;
  double EntryMs = -1;
  double Estimate = -1;
  double Loss = -1;
  double Jitter = -1;
  double Score = kInf;
  std::string Note;

  // The route as a path the user reads, e.g. "Your PC → de-fra (DE IP)".
  std::string describe() const;
};

// One line of the server list.
struct routeRow {
  std::string Mode;
  std::string ID;
  std::string Entry;
  std::string Via;
  double EntryToVia = 0;
  double ViaToExit = 0;
  std::string Exit;
  std::string Country;
  bool IranIP = false;
  double EntryMs = -1;
  double EndpointMs = -1;
  int64_t EndpointAt = 0;
  double MiddleMs = 0;
  double Total = -1;
  double Loss = -1;
  double Jitter = -1;
  bool Up = false;
  bool Eligible = true;
  bool Chosen = false;
  double Measured = -1;
  std::string Reason;
  std::optional<pathResult> Test;
  double score = kInf;  // ordering key; not sent
};

void to_json(Json& j, const routeRow& r);

inline constexpr const char* kErrNoEstimate =
    "No measured route is available. Test ping again, or select an available route manually if "
    "ICMP is blocked.";
inline constexpr const char* kErrRouteGone =
    "Selected route no longer exists. Choose another route or Auto.";
inline constexpr const char* kErrRouteUnavailable =
    "Selected route is unavailable. Choose another route or Auto.";
inline constexpr const char* kErrTestsFailed =
    "The tested route(s) did not pass tunnel and internet UDP checks. Retest or choose another "
    "route.";
inline constexpr const char* kErrNoFreshTest = "Test the full route before connecting.";

// Score of a full-route test: round trip, loss, jitter and spikes, plus a penalty when the
// test found the route unstable.
double measuredScore(const pathResult& r);

// The estimate of one route from its entry probe (nullptr when there is none).
routeChoice evaluate(const entryProbe* probe, const planRoute& r);
// Same, looking the probe up in the table under the route's probe key.
routeChoice evaluate(const entryPingTable& pings, const planRoute& r);

// The allowed route with the lowest estimated score (ties: smaller id), if any has an
// estimate.
std::optional<routeChoice> chooseRoute(const plan& p, const entryPingTable& pings);

// The estimated choice for a selected id, or for Auto when id is empty.
Result<routeChoice> selectRoute(const plan& p, const entryPingTable& pings, const std::string& id);

// The best route by fresh full-route tests, or for one selected id.
Result<routeChoice> selectMeasuredRoute(const plan& p, const pathResultTable& results,
                                        const std::string& id, Clock::TimePoint now);

// The route connecting uses: the selection with its last test's figures, or in Auto the best
// measured route with estimates as the fallback.
Result<routeChoice> selectConnectionRoute(const plan& p, const entryPingTable& pings,
                                          const pathResultTable& results,
                                          const std::string& selected, Clock::TimePoint now);

// Rows of the allowed routes with their estimates, best estimate first.
std::vector<routeRow> routeTable(const plan& p, const entryPingTable& pings,
                                 const std::string& chosen);

// Rows as the page receives them: routes with a fresh passing or unstable test first, best
// first, then all others by id; stale tests are attached as "expired".
std::vector<routeRow> measuredRouteTable(const plan& p, const entryPingTable& pings,
                                         const std::string& chosen, const pathResultTable& results,
                                         Clock::TimePoint now);

}  // namespace kelvor::routes
