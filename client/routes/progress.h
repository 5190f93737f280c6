// routeTestProgress: where the current or last full-route test run stands. Route planning
// resets it on a mode change; the test runs fill it in.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "client/routes/score.h"

namespace kelvor::routes {

using Json = nlohmann::ordered_json;

struct routeTestProgress {
  std::string Mode;
  uint64_t ScanID = 0;
  bool Running = false;
  int Done = 0;
  int Total = 0;
  int64_t Started = 0;
  int Passed = 0;
  int Unstable = 0;
  int Failed = 0;
  bool Cancelled = false;
  std::vector<routeRow> Rows;  // only in answers of RouteTestProgress
};

void to_json(Json& j, const routeTestProgress& p);

}  // namespace kelvor::routes
