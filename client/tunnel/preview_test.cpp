// Route preview and reports over the application object: the preview route reaching the
// status while disconnected, reports reaching the substitute service (directly and after an
// unreachable in-tunnel address), and the counting rule of the better-route suggestion on an
// injected clock.
#include "client/tunnel/preview.h"

#include <gtest/gtest.h>

#include "client/api/client.h"
#include "client/core/app.h"
#include "client/core/testenv.h"
#include "client/routes/testplan.h"
#include "client/tunnel/monitor.h"
#include "devservice/harness.h"
#include "platform/protect.h"

namespace kelvor::tunnel {
namespace {

using namespace std::chrono_literals;

class PreviewTest : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    dp = platform::newKeyFileProtection(platform::ProtectScope::kUser, (root / "user.key").string(),
                                        "uid:1");
    core::localState st;
    st.Token = "tok";
    st.RouteMode = "direct";
    core::AppConfig cfg;
    cfg.exe = (root / "Kelvor.exe").string();
    cfg.state = st;
    cfg.protect = dp.get();
    cfg.clock = &clock;
    app = std::make_unique<core::App>(std::move(cfg));

    plan.Routes = {routes::testing::directRoute("de-fra", "198.51.100.7:51820"),
                   routes::testing::directRoute("nl-ams", "198.51.100.8:51820"),
                   routes::testing::directRoute("se-sto", "198.51.100.9:51820")};
    d.fetchPlan = [this](const Context&, std::string_view) -> Result<routes::plan> {
      fetches++;
      return plan;
    };
    d.ping = [this](std::string_view, int, bool,
                    std::chrono::milliseconds) -> Result<std::chrono::microseconds> {
      if (duringPing) duringPing();
      return std::chrono::microseconds(9000);
    };
    d.report = [this](const Context&, const std::string&, const Json& body) {
      sent.push_back("call " + marshal(body));
      return reportErr;
    };
    d.reportAt = [this](const Context&, const std::string& base, const std::string&,
                        const Json& body) {
      sent.push_back("at " + base + " " + marshal(body));
      return reportAtErr;
    };
  }

  // A fresh full-route test of the plan's route `id` with round trip rtt.
  void tested(const std::string& id, double rtt, const std::string& state = "passed") {
    for (const auto& r : plan.Routes) {
      if (r.ID != id) continue;
      routes::pathResult t;
      t.Mode = routes::routeMode(r);
      t.At = unixSeconds(clock.now());
      t.Endpoint = r.Endpoint;
      t.ExitKey = r.ExitPubkey;
      t.State = state;
      t.Handshake = true;
      t.RTT = t.P95 = rtt;
      t.Loss = t.Jitter = 0;
      std::lock_guard lk(app->mu);
      app->pathResults[id] = t;
    }
  }

  // Connected through de-fra in Auto, with five live pings of rtt in the last minute.
  void connectedVia(double liveRTT) {
    std::lock_guard lk(app->mu);
    app->st.SelectedDirectRoute.clear();
    routes::routeChoice c;
    c.Route = plan.Routes[0];
    c.EntryMs = 12;
    c.Estimate = 50;
    c.Score = 50;
    app->route = c;
    app->tunnelUp = true;
    app->pingMs = static_cast<int>(liveRTT);
    app->liveSamples.clear();
    for (int i = 0; i < 5; ++i) app->liveSamples.push_back({liveRTT, clock.now() - 1s * i});
  }
  std::string suggestion() {
    std::lock_guard lk(app->mu);
    return app->suggest ? app->suggest->Route.ID : "";
  }

  FakeClock clock;
  std::unique_ptr<platform::DataProtection> dp;
  std::unique_ptr<core::App> app;
  routes::plan plan;
  previewDeps d;
  int fetches = 0;
  std::function<void()> duringPing;
  std::vector<std::string> sent;
  Error reportErr, reportAtErr;
};

TEST_F(PreviewTest, PreviewRouteReachesTheStatusWhileDisconnected) {
  tested("direct>nl-ams", 40.5);
  tested("direct>se-sto", 60);
  {
    std::lock_guard lk(app->mu);
    app->previewing = true;
  }
  previewBest(*app, d);
  monitorDeps md;
  md.query = [] { return serviceQuery{}; };
  Status s = status(*app, 1, md);
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_EQ(s.Ping, 41);  // halves round up
  EXPECT_EQ(s.Estimate, 41);
  EXPECT_EQ(s.Route, "Your PC \u2192 nl-ams (DE IP)");
  std::lock_guard lk(app->mu);
  EXPECT_FALSE(app->previewing);
  EXPECT_EQ(app->previewAt, clock.now());
  EXPECT_EQ(app->entryPings.at("direct>de-fra").RTT, 9);
}

TEST_F(PreviewTest, PreviewWithoutAFreshPassOrAfterAModeChange) {
  // Only an unstable test in Auto: no preview, but the pings are refreshed.
  tested("direct>nl-ams", 40, "unstable");
  {
    std::lock_guard lk(app->mu);
    app->previewMs = 33;
    app->previewRoute = "old";
  }
  previewBest(*app, d);
  {
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->previewMs, -1);
    EXPECT_EQ(app->previewRoute, "");
    EXPECT_EQ(app->entryPings.size(), 3u);
    app->entryPings.clear();
  }
  // A mode change while pinging: everything is dropped and the next preview is due at once.
  tested("direct>nl-ams", 40);
  duringPing = [this] {
    std::lock_guard lk(app->mu);
    app->routeEpoch++;  // what a mode change does
    app->previewAt = Clock::TimePoint{};
  };
  previewBest(*app, d);
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->previewMs, -1);
  EXPECT_TRUE(app->entryPings.empty());
  EXPECT_EQ(app->previewAt, Clock::TimePoint{});
}

TEST_F(PreviewTest, ReportPaths) {
  struct Case {
    const char* name;
    std::string tunnelAPI;
    bool up;
    int ping;
    Error atErr;
    std::vector<std::string> want;
  } cases[] = {
      {"in the tunnel",
       "http://10.66.66.1:8080",
       true,
       33,
       Error(),
       {"at http://10.66.66.1:8080 "
        "{\"route\":\"direct\\u003ede-fra\",\"entry_ms\":12.0,\"tunnel_ms\":33}"}},
      {"in-tunnel unreachable: the pool",
       "http://10.66.66.1:8080",
       true,
       33,
       api::errUnreachable(),
       {"at http://10.66.66.1:8080 "
        "{\"route\":\"direct\\u003ede-fra\",\"entry_ms\":12.0,\"tunnel_ms\":33}",
        "call {\"route\":\"direct\\u003ede-fra\",\"entry_ms\":12.0,\"tunnel_ms\":33}"}},
      {"in-tunnel refused: not sent again",
       "http://10.66.66.1:8080",
       true,
       33,
       Error::make("Server error (500)."),
       {"at http://10.66.66.1:8080 "
        "{\"route\":\"direct\\u003ede-fra\",\"entry_ms\":12.0,\"tunnel_ms\":33}"}},
      {"no tunnel address",
       "",
       true,
       33,
       Error(),
       {"call {\"route\":\"direct\\u003ede-fra\",\"entry_ms\":12.0,\"tunnel_ms\":33}"}},
      {"no live ping yet", "http://10.66.66.1:8080", true, -1, Error(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    fetches = 0;
    reportAtErr = c.atErr;
    connectedVia(30);
    {
      std::lock_guard lk(app->mu);
      app->st.TunnelAPI = c.tunnelAPI;
      app->tunnelUp = c.up;
      app->pingMs = c.ping;
    }
    reportAndReplan(*app, d);
    EXPECT_EQ(sent, c.want);
    EXPECT_EQ(fetches, 1);  // the plan is fetched again in every case
  }
}

// The connected route's live score against the best tested one: a margin of 8, two reports
// in a row for the same candidate, a restart when the candidate changes, never with a manual
// selection.
TEST_F(PreviewTest, SuggestionCountingRule) {
  tested("direct>nl-ams", 40);  // score 40
  struct Step {
    const char* name;
    double live;
    std::function<void()> before;
    std::string want;
  } steps[] = {
      {"47 is not clearly worse", 47, nullptr, ""},
      {"48 is: first report", 48, nullptr, ""},
      {"second report suggests", 48, nullptr, "direct>nl-ams"},
      {"a better candidate restarts the count", 48, [&] { tested("direct>se-sto", 20); }, ""},
      {"and suggests on the next report", 48, nullptr, "direct>se-sto"},
      {"a manual selection clears it", 48,
       [&] {
         std::lock_guard lk(app->mu);
         app->st.SelectedDirectRoute = "direct>de-fra";
       },
       ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock.advance(61s);
    connectedVia(s.live);
    if (s.before) s.before();
    tested("direct>nl-ams", 40);  // kept fresh
    reportAndReplan(*app, d);
    EXPECT_EQ(suggestion(), s.want);
  }
}

// A plan change on the service's side: the better tested route was down and comes up; the
// suggestion follows two reports later.
TEST_F(PreviewTest, PlanChangeLeadsToSuggestionAfterTwoReports) {
  plan.Routes[1].Up = false;
  tested("direct>nl-ams", 30);
  for (int report = 1; report <= 3; ++report) {
    SCOPED_TRACE(report);
    connectedVia(70);
    reportAndReplan(*app, d);
    EXPECT_EQ(suggestion(), report == 3 ? "direct>nl-ams" : "");
    plan.Routes[1].Up = true;
  }
}

// The real service: a report while connected reaches it with the route and both figures;
// an in-tunnel address that cannot be reached falls back to the ordinary endpoints.
TEST_F(PreviewTest, ReportReachesTheService) {
  dev::DevServiceProcess::options opt;
  opt.endpoints = 1;
  opt.hashIterations = 10000;
  auto svc = dev::DevServiceProcess::start(root.string(), opt);
  ASSERT_TRUE(svc.ok()) << svc.error().message();
  api::setServersForTest((*svc)->serverRecord());
  Json body = {{"username", "reporter"}, {"password", "password-1"}, {"code", "KELVOR-DEMO"}};
  Json out;
  ASSERT_FALSE(api::call(Context(), "POST", "/api/signup", "", &body, &out));
  connectedVia(31);
  {
    std::lock_guard lk(app->mu);
    app->st.Token = out["token"];
    app->st.TunnelAPI = "https://127.0.0.1:1";  // nothing listens there
  }
  previewDeps real;
  real.fetchPlan = d.fetchPlan;
  reportAndReplan(*app, real);
  auto reports = (*svc)->reports();
  api::setServersForTest({});
  ASSERT_TRUE(reports.ok()) << reports.error().message();
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0]["route"], "direct>de-fra");
  EXPECT_EQ((*reports)[0]["entry_ms"], 12.0);
  EXPECT_EQ((*reports)[0]["tunnel_ms"], 31);
  EXPECT_EQ((*reports)[0]["user"], "reporter");
}

}  // namespace
}  // namespace kelvor::tunnel
