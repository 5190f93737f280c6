// routeTestProgress: where the current or last full-route test run stands. Route planning
// resets it on a mode change; the test runs fill it in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/routes/score.h"
#include "internal/base/json.h"

namespace kelvor::routes {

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

inline void to_json(Json& j, const routeTestProgress& p) {
  j = Json::object();
  j["mode"] = p.Mode;
  j["scan_id"] = p.ScanID;
  j["running"] = p.Running;
  j["done"] = p.Done;
  j["total"] = p.Total;
  j["started"] = p.Started;
  j["passed"] = p.Passed;
  j["unstable"] = p.Unstable;
  j["failed"] = p.Failed;
  j["cancelled"] = p.Cancelled;
  if (!p.Rows.empty()) j["rows"] = p.Rows;
}

}  // namespace kelvor::routes
