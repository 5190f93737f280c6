// Test runs: which routes a run tests and how they are spread over probes. Routes that share
// an exit key are probed one after the other (the exit would see one identity from two
// sockets at once and keep only the newer session); different exits run side by side, at most
// kGroupsAtOnce of them. Everything here works on records and injected functions, so it runs
// the same in the window program, the console diagnosis and the tests.
#pragma once

#include <functional>
#include <string>

#include "client/routes/pathresult.h"
#include "client/routes/plan.h"
#include "client/routetest/probe.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvor::routetest {

inline constexpr int kGroupsAtOnce = 5;

// One route through the path probe; probePath with the product's timing in the program.
using probeFunc = std::function<routes::pathResult(const Context&, const std::string& privateKey,
                                                   const probeDevice&, const routes::planRoute&)>;
// The tunnel idle check, asked again before every route.
using idleFunc = std::function<Error()>;
// Stores one route's result; called from the probe workers, several at once.
using recordFunc = std::function<void(const std::string& routeID, const routes::pathResult&)>;

// A copy of p keeping the allowed routes in plan order: with an id only that route; otherwise
// with an entry name only routes of that entry, with kind "direct" only routes without a relay
// and with kind "via" only routes with one. Entries and generation time are kept.
routes::plan filteredTestPlan(const routes::plan& p, const std::string& id,
                              const std::string& entry, const std::string& kind);

// The allowed routes of p grouped by exit key, each group in plan order, groups in the order
// of their first route.
std::vector<std::vector<routes::planRoute>> exitGroups(const routes::plan& p);

// Tests the allowed routes of p and returns once every worker has finished. A worker that
// cannot get a slot before ctx ends tests nothing; one that finds the tunnel busy records that
// route as "cancelled" with the idle check's text and stops.
void scanPaths(const Context& ctx, const routes::plan& p, const recordFunc& record,
               const std::string& privateKey, const probeDevice& dev, const probeFunc& probe,
               const idleFunc& idle, int slots = kGroupsAtOnce);

}  // namespace kelvor::routetest
