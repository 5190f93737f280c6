// A full test run of 50 routes against one route: wall time of each and their ratio. Fifty
// exit servers of devservice on loopback, each behind one route, so the run is bounded only by
// the five probe slots (the target is under 12 times one route). The probe keeps the
// product's timing unless a packet spacing in ms is given as the first argument (a short smoke
// run).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/api/client.h"
#include "client/core/app.h"
#include "client/routetest/run_ops.h"
#include "devservice/harness.h"
#include "platform/fake/service_manager.h"
#include "platform/protect.h"
#include "wireguard/keys.h"

using namespace kelvor;

int main(int argc, char** argv) {
  // Any argument that is not a positive number (atoi gives 0 for text) leaves the probe with its
  // default timing.
  const int spacingMs = argc > 1 ? std::atoi(argv[1]) : 0;
  constexpr int kRoutes = 50;
  char tmpl[] = "/tmp/kelvor-bench-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  // Each of these variables points at its own folder inside root, so the app's folders land in the
  // temporary tree that is removed at the end.
  for (const char* v : {"LOCALAPPDATA", "APPDATA", "PROGRAMDATA", "ProgramFiles", "TEMP"}) {
    ::setenv(v, (root / v).c_str(), 1);
  }
  Json world = {
      {"entries", Json::array({{{"name", "ir-teh"}, {"ip", "127.0.0.11"}, {"country", "IR"}}})},
      {"routes", Json::array()},
      {"device", {{"address_prefix", "10.66.66."}, {"server_address", "10.66.66.1"}}}};
  Json exits = Json::array();
  // Route ids pair the one entry with each exit: i = 7 gives the exit "de-07" and the route
  // "ir-teh>de-07"; "de-49" plus its terminator fits the 8-byte buffer.
  for (int i = 0; i < kRoutes; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "de-%02d", i);
    world["routes"].push_back({{"id", std::string("ir-teh>") + name},
                               {"entry", "ir-teh"},
                               {"exit", name},
                               {"exit_country", "DE"},
                               {"entry_to_exit_ms", 40},
                               {"up", true}});
    // Every route gets an exit server of the same name, so no two routes share an exit.
    exits.push_back({{"name", name}});
  }
  // The plan is written, and its path exported, before the service starts, so the service can read
  // it at start.
  std::ofstream(root / "world.json") << marshal(world);
  ::setenv("KELVOR_DEVSERVICE_PLAN", (root / "world.json").c_str(), 1);
  dev::DevServiceProcess::options opt;
  opt.endpoints = 1;
  opt.hashIterations = 10000;
  opt.exits = marshal(Json{{"exits", exits}});
  auto svc = dev::DevServiceProcess::start(root.string(), opt);
  if (!svc.ok()) {
    std::printf("routetest_runs: devservice: %s\n", svc.error().message().c_str());
    std::filesystem::remove_all(root);
    return 1;
  }
  // Points api calls at the local service for the sign-up; it is cleared again at the end.
  api::setServersForTest((*svc)->serverRecord());
  Json body = {{"username", "bench"}, {"password", "password-1"}, {"code", "KELVOR-DEMO"}};
  Json out;
  if (Error err = api::call(Context(), "POST", "/api/signup", "", &body, &out)) {
    std::printf("routetest_runs: sign-up: %s\n", err.message().c_str());
    return 1;
  }

  auto dp = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                           (root / "user.key").string(), "uid:1");
  platform::fake::FakeServiceControl services;
  wg::Key priv = wg::generatePrivateKey();
  core::AppConfig cfg;
  cfg.exe = (root / "Kelvor.exe").string();
  cfg.state.Token = out["token"];
  cfg.state.PrivateKey = wg::keyToBase64(priv);
  cfg.state.PublicKey = wg::keyToBase64(wg::publicKey(priv));
  cfg.protect = dp.get();
  cfg.services = &services;
  core::App app(std::move(cfg));

  routetest::testRunDeps d;
  // The ping is stubbed at a fixed 5 ms and ignores its arguments, so the measured time comes from
  // the probes.
  d.ping = [](std::string_view, int, bool,
              std::chrono::milliseconds) -> Result<std::chrono::microseconds> {
    return std::chrono::microseconds(5000);
  };
  if (spacingMs > 0) {
    d.probe = [spacingMs](const Context& ctx, const std::string& key,
                          const routetest::probeDevice& dev, const routes::planRoute& r) {
      routetest::probeTiming t;
      t.spacing = std::chrono::milliseconds(spacingMs);
      // The reply deadline is ten spacings: an argument of 5 gives 5 ms spacing and a 50 ms
      // deadline.
      t.replyDeadline = std::chrono::milliseconds(10 * spacingMs);
      return routetest::probePath(ctx, key, dev, r, t);
    };
  }
  // Runs after the optional probe is set, so it receives the overridden probe when there is one.
  d = routetest::withDefaults(d);

  // The wall time is returned even when the run fails; the error is only printed.
  auto timed = [&](const std::string& id) -> double {
    auto t0 = std::chrono::steady_clock::now();
    auto rows = routetest::TestRoutes(app, id, "", "", d);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!rows.ok()) std::printf("routetest_runs: %s\n", rows.error().message().c_str());
    return s;
  };
  // One named route first, then an empty id for all routes; the ratio printed is all / one.
  double one = timed("ir-teh>de-00");
  double all = timed("");
  // Read after both runs, so Passed counts the routes of the latest run.
  routes::routeTestProgress p = routetest::RouteTestProgress(app);
  std::printf(
      "routetest_runs: one route %.2f s, %d routes %.2f s (%d passed), ratio %.1fx "
      "(target under 12x)\n",
      one, kRoutes, all, p.Passed, all / one);
  api::setServersForTest({});
  svc->reset();
  std::filesystem::remove_all(root);
  return 0;
}
