/*
 * Converts a routeTestProgress into a JSON object with fixed snake_case keys, and writes "rows"
 * only when there are rows.
 */
#include "client/routes/progress.h"

#include "internal/base/json.h"

namespace kelvor::routes {

void to_json(Json& j, const routeTestProgress& p) {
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
