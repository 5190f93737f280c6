// The server list for a large plan: measuredRouteTable over 500 direct routes, half of them
// with a stored full-route test, with every route pinged.
#include <benchmark/benchmark.h>

#include <string>

#include "client/routes/score.h"
#include "internal/base/encoding.h"

using namespace kelvor;
using namespace kelvor::routes;

namespace {

// A fixed clock for test ages, so the stale share stays the same on every run.
const Clock::TimePoint kNow = Clock::TimePoint(std::chrono::seconds(1'700'000'000));

struct Fixture {
  plan p;
  entryPingTable pings;
  pathResultTable results;
  Fixture() {
    std::string key = base64Encode(std::string(32, 'k'));
    for (int i = 0; i < 500; i++) {
      planRoute r;
      r.Mode = "direct";
      r.Exit = "x" + std::to_string(i);
      r.ID = "direct>" + r.Exit;
      r.ExitCountry = "DE";
      r.Endpoint = "198.51.100." + std::to_string(1 + i % 250) + ":" + std::to_string(5000 + i);
      r.ExitPubkey = key;
      r.EntryToExit = -1;
      // Every seventeenth route (i = 0, 17, 34 …) is marked down.
      r.Up = i % 17 != 0;
      p.Routes.push_back(r);
      // Every route has a ping entry, with latency cycling from 10 to 49.
      pings[r.ID] = entryProbe{10.0 + i % 40, 0.01 * (i % 3), 1.0 + i % 5, 1};
      if (i % 2 == 0) {
        pathResult t;
        t.Mode = "direct";
        // A test's age is i % 400 seconds, so i = 398 is 398 seconds old while i = 400 is fresh.
        t.At = unixSeconds(kNow) - i % 400;  // some of them stale
        t.Endpoint = r.Endpoint;
        t.ExitKey = key;
        // Routes with i % 6 == 0 are stored as unstable, a third of those tested.
        t.State = i % 6 == 0 ? "unstable" : "passed";
        t.RTT = 20.0 + i % 50;
        t.P95 = t.RTT + 3;
        t.Loss = 0;
        t.Jitter = 1;
        results[r.ID] = t;
      }
    }
  }
};

void BM_MeasuredRouteTable500(benchmark::State& state) {
  // Static, so the 500 routes are built once and not inside the timed loop.
  static Fixture f;
  for (auto _ : state) {
    auto rows = measuredRouteTable(f.p, f.pings, "direct>x7", f.results, kNow);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_MeasuredRouteTable500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
