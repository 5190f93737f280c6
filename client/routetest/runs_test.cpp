// Test runs over the application object: a dozen routes against the substitute service's exit
// servers on loopback (real handshakes, real sockets; the probe's timing shortened), with
// three routes behind one exit key; cancellation, the tunnel service appearing mid-run, and
// results that arrive for a session, key or run that is no longer current.
#include "client/routetest/run_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "client/api/client.h"
#include "client/core/app.h"
#include "client/core/testenv.h"
#include "client/routes/testplan.h"
#include "client/routetest/lock.h"
#include "client/tunnel/config.h"
#include "devservice/harness.h"
#include "internal/base/encoding.h"
#include "platform/fake/service_manager.h"
#include "platform/protect.h"
#include "wireguard/keys.h"

namespace kelvor::routetest {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The precedence shows in these cases. With an id, entry and kind are ignored. Kind "other" keeps
// everything. Kind "via" leaves nothing because the only relayed route is not allowed. Every case
// keeps plan order and the plan's Entries and Generated.
TEST(FilteredTestPlan, Narrowing) {
  routes::plan p = routes::testing::samplePlan();
  routes::planRoute relayed = routes::testing::iranRoute("ir-teh", "nl-ams");
  relayed.Via = "tr-ist";  // never allowed, so never tested
  routes::planRoute other = routes::testing::iranRoute("ir-mhd", "se-sto");
  p.Routes.push_back(relayed);
  p.Routes.push_back(other);
  struct Case {
    std::string id, entry, kind;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", "", {"ir-teh>de-fra", "direct>de-fra", "iran-only>ir-mhd", "ir-mhd>se-sto"}},
      {"direct>de-fra", "ir-mhd", "via", {"direct>de-fra"}},
      {"ir-teh>nl-ams", "", "", {}},
      {"", "ir-mhd", "", {"ir-mhd>se-sto"}},
      {"", "", "direct", {"ir-teh>de-fra", "direct>de-fra", "iran-only>ir-mhd", "ir-mhd>se-sto"}},
      {"", "", "via", {}},
      {"", "", "other", {"ir-teh>de-fra", "direct>de-fra", "iran-only>ir-mhd", "ir-mhd>se-sto"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "|" + c.entry + "|" + c.kind);
    routes::plan out = filteredTestPlan(p, c.id, c.entry, c.kind);
    std::vector<std::string> ids;
    for (const auto& r : out.Routes) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.want);
    EXPECT_EQ(out.Entries, p.Entries);
    EXPECT_EQ(out.Generated, p.Generated);
  }
}

// What the probes did: each route's start and end, and how many ran at once.
struct probeLog {
  // One probe's start and end with its exit key, so spans sharing a key can be checked for
  // overlap.
  struct span {
    std::string id, key;
    steady::time_point from, to;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<span> spans;  // guarded by mu
  int started = 0;          // guarded by mu
  int active = 0;           // guarded by mu
  // The highest value active reached, that is, the most probes running at one time.
  int most = 0;             // guarded by mu

  // Blocks until n probes have started; the probe wrapper notifies cv after each increment of
  // started.
  void waitStarted(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started >= n; });
  }
};

class RunTest : public core::testing::TempRoot {
 protected:
  // Writes a plan file for the substitute service and starts the service. Signs up a user, then
  // builds an App in iran mode with a fresh key pair, a fake service manager and file-based key
  // protection. Wraps the probe to log concurrency.
  void SetUp() override {
    TempRoot::SetUp();
    // Ten exits, one of them ("de-sha") behind three routes of different entries.
    Json world = {{"entries", Json::array()}, {"routes", Json::array()}};
    const char* entries[] = {"ir-teh", "ir-tbz", "ir-mhd"};
    for (int i = 0; i < 3; ++i) {
      world["entries"].push_back(
          {{"name", entries[i]}, {"ip", "127.0.0." + std::to_string(11 + i)}, {"country", "IR"}});
    }
    Json exits = Json::array();
    auto route = [&](const std::string& entry, const std::string& exit) {
      world["routes"].push_back({{"id", entry + ">" + exit},
                                 {"entry", entry},
                                 {"exit", exit},
                                 {"exit_country", "DE"},
                                 {"entry_to_exit_ms", 40},
                                 {"up", true}});
    };
    for (const char* e : entries) route(e, "de-sha");
    exits.push_back({{"name", "de-sha"}, {"delay_ms", 1}});
    // nl-0i goes to entries[i % 3]: i = 1 gives ir-tbz>nl-01, i = 2 gives ir-mhd>nl-02, i = 3
    // gives ir-teh>nl-03. With de-sha's three routes that makes twelve routes over ten exits.
    for (int i = 1; i <= 9; ++i) {
      std::string name = "nl-0" + std::to_string(i);
      route(entries[i % 3], name);
      Json x = {{"name", name}, {"delay_ms", 1}};
      // This is the exit behind ir-teh>nl-03, the route the first test expects to read unstable.
      if (i == 3) x["drop_every"] = 2;  // one unstable route
      exits.push_back(x);
    }
    world["device"] = {{"address_prefix", "10.66.66."}, {"server_address", "10.66.66.1"}};
    std::string worldPath = (root / "world.json").string();
    FILE* f = std::fopen(worldPath.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(marshal(world).c_str(), f);
    std::fclose(f);
    ::setenv("KELVOR_DEVSERVICE_PLAN", worldPath.c_str(), 1);

    dev::DevServiceProcess::options opt;
    opt.endpoints = 1;
    opt.hashIterations = 10000;
    opt.exits = marshal(Json{{"exits", exits}});
    // The plan path is in the environment only while the service is being started.
    auto p = dev::DevServiceProcess::start(root.string(), opt);
    ::unsetenv("KELVOR_DEVSERVICE_PLAN");
    ASSERT_TRUE(p.ok()) << p.error().message();
    svc_ = std::move(p).value();
    // Points the api client at the substitute service; TearDown clears it again.
    api::setServersForTest(svc_->serverRecord());
    Json body = {{"username", "runner"}, {"password", "password-1"}, {"code", "KELVOR-DEMO"}};
    Json out;
    // An Error converts to false when it holds none, so this asserts that signup succeeded and
    // that out carries the token.
    ASSERT_FALSE(api::call(Context(), "POST", "/api/signup", "", &body, &out));

    dp_ = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                         (root / "user.key").string(), "uid:1");
    wg::Key priv = wg::generatePrivateKey();
    core::localState st;
    st.Token = out["token"];
    st.Username = "runner";
    st.PrivateKey = wg::keyToBase64(priv);
    st.PublicKey = wg::keyToBase64(wg::publicKey(priv));
    // Progress and the stubbed results below report this as Mode.
    st.RouteMode = "iran";
    core::AppConfig cfg;
    cfg.exe = (root / "Kelvor.exe").string();
    cfg.state = st;
    cfg.protect = dp_.get();
    cfg.services = &sc_;
    app_ = std::make_unique<core::App>(std::move(cfg));

    // Entry pings always take 4000 microseconds, which the first test reads back as an RTT of 4 in
    // entryPings.
    deps_.ping = [](std::string_view, int, bool,
                    std::chrono::milliseconds) -> Result<std::chrono::microseconds> {
      return std::chrono::microseconds(4000);
    };
    // Wraps the real probePath with shortened spacing and reply deadline. It counts the probes
    // running at once and logs each route's span.
    deps_.probe = [this](const Context& ctx, const std::string& key, const probeDevice& dev,
                         const routes::planRoute& r) {
      probeTiming timing;
      timing.spacing = 10ms;
      timing.replyDeadline = 300ms;
      auto from = steady::now();
      {
        std::lock_guard lk(log_.mu);
        // The increment and the maximum happen together under mu, so most is the true peak of
        // concurrent probes.
        log_.most = std::max(log_.most, ++log_.active);
        log_.started++;
        log_.cv.notify_all();
      }
      routes::pathResult res = probePath(ctx, key, dev, r, timing);
      std::lock_guard lk(log_.mu);
      log_.active--;
      log_.spans.push_back({r.ID, r.ExitPubkey, from, steady::now()});
      log_.cv.notify_all();
      return res;
    };
    // Fills the members left empty with the program's own.
    deps_ = withDefaults(deps_);
  }
  void TearDown() override {
    // Torn down in reverse order of SetUp: app, server override, then the service.
    app_.reset();
    api::setServersForTest({});
    svc_.reset();
    TempRoot::TearDown();
  }

  routes::routeTestProgress progress() { return RouteTestProgress(*app_); }
  size_t results() {
    std::lock_guard lk(app_->mu);
    return app_->pathResults.size();
  }

  std::unique_ptr<dev::DevServiceProcess> svc_;
  std::unique_ptr<platform::DataProtection> dp_;
  platform::fake::FakeServiceControl sc_;
  std::unique_ptr<core::App> app_;
  testRunDeps deps_;
  probeLog log_;
};

// Ten exit groups over five slots. The log must show at most five probes at once and at least two.
TEST_F(RunTest, DozenRoutesByExitGroupsAtMostFiveAtOnce) {
  auto rows = TestRoutes(*app_, "", "", "", deps_);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->size(), 12u);

  ASSERT_EQ(log_.spans.size(), 12u);
  EXPECT_LE(log_.most, kGroupsAtOnce);
  EXPECT_GE(log_.most, 2);
  int shared = 0;
  // Counts ordered pairs of distinct spans with the same key. Only de-sha has several routes, so 3
  // × 2 = 6. Each such pair must not overlap in time.
  for (const auto& a : log_.spans) {
    for (const auto& b : log_.spans) {
      if (&a == &b || a.key != b.key) continue;
      shared++;
      EXPECT_TRUE(a.to <= b.from || b.to <= a.from) << a.id << " overlaps " << b.id;
    }
  }
  EXPECT_EQ(shared, 6);  // three routes behind one key: six ordered pairs

  routes::routeTestProgress p = progress();
  EXPECT_FALSE(p.Running);
  EXPECT_FALSE(p.Cancelled);
  EXPECT_EQ(p.Mode, "iran");
  EXPECT_EQ(p.Total, 12);
  EXPECT_EQ(p.Done, 12);
  EXPECT_EQ(p.Passed + p.Unstable + p.Failed, 12);
  EXPECT_EQ(p.Rows.size(), 12u);
  std::lock_guard lk(app_->mu);
  // The lossy exit's route is unstable. Every other exit answers all probes, so its route
  // passes, or reads unstable only when a busy machine delays replies into a ping spike.
  std::map<std::string, int> byQuality;
  // Tallies stored results by state so the counts can be compared with the progress totals.
  for (const auto& [id, r] : app_->pathResults) {
    byQuality[r.State]++;
    if (id == "ir-teh>nl-03") {
      EXPECT_EQ(r.State, "unstable");
    } else {
      EXPECT_TRUE(r.State == "passed" || r.State == "unstable") << id << " " << r.State;
    }
  }
  EXPECT_EQ(byQuality["passed"], p.Passed);
  EXPECT_EQ(byQuality["unstable"], p.Unstable);
  EXPECT_EQ(byQuality["failed"], 0);
  EXPECT_EQ(app_->entryPings.at("ir-teh").RTT, 4);  // refreshed beside the run
}

// Testing one route still answers with all twelve rows of the mode, while progress covers only the
// route this run tested.
TEST_F(RunTest, OneRouteAnswersTheWholeModeAndProgressOnlyThatRoute) {
  auto rows = TestRoutes(*app_, "ir-tbz>nl-01", "", "", deps_);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->size(), 12u);
  routes::routeTestProgress p = progress();
  EXPECT_EQ(p.Total, 1);
  ASSERT_EQ(p.Rows.size(), 1u);
  EXPECT_EQ(p.Rows[0].ID, "ir-tbz>nl-01");
  ASSERT_TRUE(p.Rows[0].Test.has_value());
  EXPECT_EQ(p.Rows[0].Test->State, "passed");
}

TEST_F(RunTest, CancelKeepsUntestedRoutesWithoutResult) {
  // The run goes on another thread so this thread can cancel it while probes are in flight.
  auto run = std::async(std::launch::async, [&] { return TestRoutes(*app_, "", "", "", deps_); });
  log_.waitStarted(6);  // the sixth probe waited for a slot; it is in flight now
  // At most five probes run at once, so a sixth start means at least one probe has already ended;
  // the cancel lands mid-run.
  EXPECT_TRUE(progress().Running);
  CancelRouteTest(*app_);
  auto rows = run.get();
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->size(), 12u);
  routes::routeTestProgress p = progress();
  EXPECT_FALSE(p.Running);
  EXPECT_TRUE(p.Cancelled);
  // Done counts stored results; fewer than twelve means untested routes stay without a result.
  EXPECT_EQ(static_cast<size_t>(p.Done), results());
  EXPECT_LT(p.Done, 12);
  int cancelled = 0;
  {
    std::lock_guard lk(app_->mu);
    for (const auto& [id, r] : app_->pathResults) {
      // Probes cut off by the cancel are stored as cancelled, each with the same reason.
      if (r.State != "cancelled") continue;
      cancelled++;
      EXPECT_EQ(r.Reason, "Test cancelled.");
    }
  }
  EXPECT_GE(cancelled, 1);  // the probes in flight
  // Every finished route is either measured or cancelled, so the four counts add up to Done.
  EXPECT_EQ(p.Passed + p.Unstable + p.Failed + cancelled, p.Done);
}

// Installing the tunnel service as running in the fake manager mid-run must end the run as
// cancelled.
TEST_F(RunTest, TunnelServiceAppearingStopsTheRun) {
  auto run = std::async(std::launch::async, [&] { return TestRoutes(*app_, "", "", "", deps_); });
  log_.waitStarted(1);
  platform::ServiceDefinition def;
  def.name = tunnel::kServiceName;
  platform::ServiceStatus running;
  running.state = platform::ServiceState::kRunning;
  // Timed from the moment the service is installed, not from the start of the run.
  auto appeared = steady::now();
  sc_.install(def, running);
  auto rows = run.get();
  auto took = steady::now() - appeared;
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  routes::routeTestProgress p = progress();
  EXPECT_TRUE(p.Cancelled);
  EXPECT_FALSE(p.Running);
  EXPECT_LT(p.Done, 12);
  EXPECT_GE(p.Done, 1);
  EXPECT_EQ(p.Passed + p.Unstable + p.Failed, 0);  // every probe in flight was stopped
  // One watch interval, plus the probes noticing and the run winding down.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("stopped_after_ms", static_cast<int>(ms));
  EXPECT_LT(took, 800ms) << ms;
  // A new request meets the running service.
  auto again = TestRoutes(*app_, "", "", "", deps_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kErrTunnelBusy);
}

// A result is stored only for the session, key and run it was measured for.
TEST_F(RunTest, StaleResultsAreDropped) {
  // Each change happens inside the probe under the app's mutex. So the run starts with the old
  // session, key or scan id and finishes with the new one.
  struct Case {
    const char* name;
    std::function<void(core::App&)> change;
  } cases[] = {
      {"signed out", [](core::App& a) { a.st.Token.clear(); }},
      {"new key", [](core::App& a) { a.st.PublicKey = "other"; }},
      {"newer run", [](core::App& a) { a.routeScanID++; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testRunDeps d = deps_;
    // Makes the change, then returns a passing result measured for the old state, which the run
    // must refuse to store.
    d.probe = [&](const Context&, const std::string&, const probeDevice&,
                  const routes::planRoute& r) {
      std::lock_guard lk(app_->mu);
      c.change(*app_);
      routes::pathResult res;
      res.State = "passed";
      res.Mode = "iran";
      return res;
    };
    // The state is saved and restored around each case, so the next case starts signed in with the
    // original key.
    core::localState saved;
    {
      std::lock_guard lk(app_->mu);
      saved = app_->st;
    }
    auto rows = TestRoutes(*app_, "ir-teh>nl-03", "", "", d);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    // Nothing stored and nothing counted: a dropped result does not count toward Done.
    EXPECT_EQ(results(), 0u);
    EXPECT_EQ(progress().Done, 0);
    std::lock_guard lk(app_->mu);
    app_->st = saved;
  }
}

// Each refusal is checked in turn, each with its own message: a busy app, a route id missing from
// the plan, no passed route, and a signed-out session.
TEST_F(RunTest, Refusals) {
  {
    std::lock_guard lk(app_->mu);
    app_->busy = true;
  }
  auto busy = TestRoutes(*app_, "", "", "", deps_);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), kErrTestBusy);
  auto best = ConnectBestRoute(*app_, deps_);
  ASSERT_FALSE(best.ok());
  EXPECT_EQ(best.error().message(), kErrConnectBestBusy);
  {
    std::lock_guard lk(app_->mu);
    app_->busy = false;
  }
  // No plan route has this id, so the filtered plan is empty.
  auto none = TestRoutes(*app_, "ir-teh>xx-00", "", "", deps_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), kErrNoRoutesToTest);

  // Only unstable results: nothing passed, so nothing to connect through.
  testRunDeps d = deps_;
  // At is set to now so the results count as recent. ConnectBestRoute then refuses only because
  // none of them passed.
  d.probe = [](const Context&, const std::string&, const probeDevice&, const routes::planRoute& r) {
    routes::pathResult res;
    res.Mode = "iran";
    res.At = unixSeconds(systemClock().now());
    res.Endpoint = r.Endpoint;
    res.ExitKey = r.ExitPubkey;
    res.State = "unstable";
    res.RTT = 20;
    return res;
  };
  ASSERT_TRUE(TestRoutes(*app_, "", "", "", d).ok());
  EXPECT_EQ(progress().Unstable, 12);
  auto unstable = ConnectBestRoute(*app_, d);
  ASSERT_FALSE(unstable.ok());
  EXPECT_EQ(unstable.error().message(), kErrNoPassedRoute);

  {
    std::lock_guard lk(app_->mu);
    // The token is cleared last; the earlier requests in this test were made signed in.
    app_->st.Token.clear();
  }
  auto out = TestRoutes(*app_, "", "", "", deps_);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "not logged in");
}

}  // namespace
}  // namespace kelvor::routetest
