// CPU time of one monitor evaluation without the live ping: the state machine, rates, quality
// and the status record as the page receives it, over an in-memory service manager and counter
// reader; and the same with the real service registry on disk answering the query.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "client/core/app.h"
#include "client/tunnel/config.h"
#include "client/tunnel/monitor.h"
#include "client/tunnel/service.h"
#include "internal/base/json.h"
#include "platform/protect.h"
#include "platform/service_manager.h"

namespace {

using namespace kelvor;
using namespace kelvor::tunnel;

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/kelvor-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    dp = platform::newKeyFileProtection(platform::ProtectScope::kUser, dir + "/user.key", "u");
    core::localState st;
    st.Token = "tok";
    st.ServerAddr = "10.66.66.1";
    core::AppConfig cfg;
    cfg.state = st;
    cfg.protect = dp.get();
    app = std::make_unique<core::App>(std::move(cfg));
    {
      std::lock_guard lk(app->mu);
      app->want = true;
      app->probed = true;
      app->startedAt = app->clock().now();
      app->acctChecked = app->clock().now();
      app->lastReport = app->clock().now();
      for (int i = 0; i < 30; i++) app->liveSamples.push_back({20.0 + i % 3, app->clock().now()});
    }
    d.query = [] { return serviceQuery{serviceState::running, Error()}; };
    d.readPeerStats = [this]() -> Result<peerStats> {
      rx += 1500;
      return peerStats{rx, rx / 2, app->clock().now()};
    };
    d.spawn = [](std::function<void()>) {};
  }
  ~Fixture() {
    app.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<platform::DataProtection> dp;
  std::unique_ptr<core::App> app;
  monitorDeps d;
  uint64_t rx = 0;
};

void BM_MonitorTick(benchmark::State& state) {
  Fixture f;
  int64_t n = 1;  // odd ticks: no live ping
  for (auto _ : state) {
    Status s = status(*f.app, n, f.d);
    std::string text = marshal(Json(s));
    benchmark::DoNotOptimize(text);
    n += 2;
  }
}
BENCHMARK(BM_MonitorTick)->MeasureProcessCPUTime()->UseRealTime();

void BM_MonitorTickWithServiceRegistry(benchmark::State& state) {
  Fixture f;
  auto sc = platform::newServiceControl(f.dir + "/Services");
  if (auto m = sc->connect(platform::ManagerAccess::kAll); m.ok()) {
    (void)(*m)->create(tunnelServiceDefinition("/opt/Kelvor/Kelvor.exe", "/x.conf.dpapi"));
  }
  f.d.query = [&sc] { return queryService(*sc); };
  int64_t n = 1;
  for (auto _ : state) {
    Status s = status(*f.app, n, f.d);
    std::string text = marshal(Json(s));
    benchmark::DoNotOptimize(text);
    n += 2;
  }
}
BENCHMARK(BM_MonitorTickWithServiceRegistry)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
