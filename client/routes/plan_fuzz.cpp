// Service answers to "/api/plan" through everything that reads a plan: decoding, the filters of
// every mode, probe targets, estimates and the server list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/routes/plan.h"
#include "client/routes/probe.h"
#include "client/routes/score.h"
#include "internal/base/json.h"

using namespace kelvor;
using namespace kelvor::routes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = decodeFirstValue(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j.ok()) return 0;
  auto p = planFromJson(*j);
  if (!p.ok()) return 0;
  entryPingTable pings;
  pathResultTable results;
  for (const auto& r : p->Routes) {
    pings[probeKey(r)] = entryProbe{10, 0, 1, 1};
    pathResult t;
    t.Mode = routeMode(r);
    t.At = 1'700'000'000;
    t.Endpoint = r.Endpoint;
    t.ExitKey = r.ExitPubkey;
    t.State = "passed";
    t.RTT = 20;
    results[r.ID] = t;
  }
  auto now = Clock::TimePoint(std::chrono::seconds(1'700'000'010));
  for (const char* mode : {"iran", "direct", "iran-only"}) {
    plan narrowed = planForMode(*p, mode);
    (void)planProbeTargets(narrowed);
    (void)chooseRoute(narrowed, pings);
    (void)selectConnectionRoute(narrowed, pings, results, "", now);
    auto rows = measuredRouteTable(narrowed, pings, "", results, now);
    Json out = rows;
    (void)marshal(out);
  }
  return 0;
}
