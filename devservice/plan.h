// The substitute service's routing world: the plan ("/api/plan") and device registration
// ("/api/device"). The world comes from the JSON file named by KELVOR_DEVSERVICE_PLAN when it
// is set (read again on every request, so a test may rewrite it), else from the built-in world,
// whose entry servers sit on loopback addresses so that entry pings are real pings.
#pragma once

#include <string>

#include "devservice/world.h"
#include "internal/base/json.h"

namespace kelvor::dev {

class Service;
class exitSet;

// The built-in world: {"entries", "routes", "device"} with all three modes, routes up and
// down, a relayed route and routes the client must refuse (malformed ids, keys, addresses).
Json builtinPlanWorld();
// The plan document a world answers with, stamped with the given generation time.
Json planAnswer(const Json& world, int64_t generated);
// The device configuration for a registration in that world; `index` numbers the device
// (from 0) and picks its tunnel address.
Json deviceAnswer(const Json& world, int index);

// Registers GET "/api/plan", POST "/api/device" and POST "/api/report", and the administration
// calls "/admin/reports", "/admin/reports/clear", "/admin/exits" and "/admin/exit". With exits
// (which must outlive the service), the plan's routes carry the exits' real endpoints and keys,
// the device configuration names the first exit, and every registered device becomes a peer
// of every exit.
void registerPlanHandlers(Service& svc, exitSet* exits = nullptr);

}  // namespace kelvor::dev
