// Connect over the fake service manager: the steps in order, the configuration it writes, the
// exclusive want/busy pair, a Disconnect that wins during registration, and every refusal.
// The app-routing preparation is not part of this build: the configuration stays as the
// service sent it apart from route, key and MTU.
#include "client/tunnel/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "client/api/client.h"
#include "client/core/app.h"
#include "client/core/testenv.h"
#include "client/routes/testplan.h"
#include "client/routetest/lock.h"
#include "client/tunnel/config.h"
#include "client/tunnel/disconnect.h"
#include "platform/fake/service_manager.h"
#include "platform/protect.h"

namespace kelvor::tunnel {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;

// The state's private key; the first test builds its expected configuration text from this same
// value and compares it with what Connect wrote.
const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// Each test gets an App over a fake clock and a fake service manager, plus fakes for every connect
// dependency. Each fake appends to `calls`, so a test can check which steps ran and in what order.
class ConnectTest : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    // SetUp runs again inside the looping tests on the same fixture object, so the recorded calls,
    // injected errors, account and hook are reset here. The fake service manager `sc` is not
    // reset, and its services carry over between cases.
    calls.clear();
    registerErr = planErr = Error();
    acct = api::account{};
    duringRegistration = nullptr;
    // Data protection backed by a key file inside the temporary root; the App gets it as
    // cfg.protect.
    dp = platform::newKeyFileProtection(platform::ProtectScope::kUser, (root / "user.key").string(),
                                        "uid:1");
    // A signed-in state in direct mode with route "direct>de-fra" already chosen, so Connect takes
    // that route from the plan without pinging entries.
    core::localState st;
    st.Token = "tok";
    st.Username = "u";
    st.PrivateKey = kPriv;
    st.PublicKey = "pub";
    st.RouteMode = "direct";
    st.SelectedDirectRoute = "direct>de-fra";
    core::AppConfig cfg;
    cfg.exe = (root / "bin" / "Kelvor.exe").string();
    cfg.state = st;
    cfg.protect = dp.get();
    cfg.clock = &clock;
    cfg.services = &sc;
    app = std::make_unique<core::App>(std::move(cfg));

    // The configuration the fake device registration returns. Connect replaces its endpoint,
    // server key and MTU with the route's values, and drops TunnelAPI unless the exit is "main".
    served.Address = {"10.66.66.2/32"};
    served.DNS = {"10.66.66.1"};
    served.MTU = 1420;
    served.ServerPublicKey = "c2VydmVy";
    served.Endpoint = "192.0.2.1:1";
    served.AllowedIPs = {"0.0.0.0/0"};
    served.Keepalive = 25;
    served.ServerAddress = "10.66.66.1";
    served.TunnelAPI = "http://10.66.66.1:8080";

    // "de-fra" matches the stored selection; "main" is the exit that keeps the tunnel API.
    plan.Routes = {routes::testing::directRoute("de-fra", "198.51.100.7:51820"),
                   routes::testing::directRoute("main", "198.51.100.8:51820")};
    d.account = [this](core::App&) -> Result<api::account> {
      calls.push_back("account");
      return acct;
    };
    // Records the token and the public key that were sent, then runs the duringRegistration hook
    // so a test can act while a connect is halfway through. On success the answer is `served` as
    // JSON.
    d.registerDevice = [this](const Context&, const std::string& token, const Json& body,
                              Json* out) {
      calls.push_back("device " + token + " " + body.value("public_key", ""));
      if (duringRegistration) duringRegistration();
      if (registerErr) return registerErr;
      *out = Json(served);
      return Error();
    };
    d.sessionExpired = [this](core::App&) { calls.push_back("session expired"); };
    d.fetchPlan = [this](const Context&, std::string_view) -> Result<routes::plan> {
      calls.push_back("plan");
      if (planErr) return planErr;
      return plan;
    };
    // Every entry ping succeeds at 12000 microseconds; only the automatic choice of route calls
    // it.
    d.ping = [this](std::string_view, int, bool,
                    std::chrono::milliseconds) -> Result<std::chrono::microseconds> {
      calls.push_back("ping");
      return std::chrono::microseconds(12000);
    };
    d.ensureDLL = [this](const std::string& folder) {
      calls.push_back("dll " + folder);
      return Error();
    };
    // Keeps the text so tests can compare it with buildConfig.
    d.writeConfig = [this](const std::string& text) {
      calls.push_back("write config");
      written = text;
      return Error();
    };
    d.hostName = [] { return std::string("pc"); };
    // Short service timings and a short reconnect pause keep each test's waits brief.
    d.timings = serviceTimings{std::chrono::milliseconds(50), std::chrono::milliseconds(1), 3};
    d.reconnectPause = std::chrono::milliseconds(1);
    // Set after the lambdas because they read acct when called; the "account may not connect" case
    // overrides it in its arrange step.
    acct.CanConnect = true;
  }
  // The App goes first, so a loop can call TearDown and then SetUp on the same fixture and get a
  // brand-new App.
  void TearDown() override {
    app.reset();
    TempRoot::TearDown();
  }

  std::vector<std::string> serviceCalls() { return sc.calls(); }

  FakeClock clock;
  platform::fake::FakeServiceControl sc;
  std::unique_ptr<platform::DataProtection> dp;
  std::unique_ptr<core::App> app;
  connectDeps d;
  deviceConfig served;
  routes::plan plan;
  api::account acct;
  Error registerErr, planErr;
  std::function<void()> duringRegistration;
  std::vector<std::string> calls;
  std::string written;
};

// The whole successful path. The DLL step is given the folder of the executable, and the service
// is created and then started, with nothing else.
TEST_F(ConnectTest, StepsInOrderAndTheConfigurationWritten) {
  ASSERT_FALSE(Connect(*app, d));
  EXPECT_EQ(calls, (std::vector<std::string>{"account", "device tok pub", "plan", "write config",
                                             "dll " + (root / "bin").string()}));
  EXPECT_EQ(serviceCalls(), (std::vector<std::string>{"create WireGuardTunnel$Kelvor",
                                                      "start WireGuardTunnel$Kelvor"}));
  // Route endpoint and key replace the service's; the MTU is always 1360.
  deviceConfig want = served;
  want.Endpoint = "198.51.100.7:51820";
  want.ServerPublicKey = routes::testing::key32();
  want.MTU = 1360;
  want.TunnelAPI.clear();  // the exit is not "main"
  EXPECT_EQ(written, buildConfig(kPriv, want));
  EXPECT_NE(written.find("MTU = 1360\n"), std::string::npos);
  // After a successful connect the wish stays on and busy is cleared. The attempt's start time and
  // the account check time both equal the fake clock's now.
  std::lock_guard lk(app->mu);
  EXPECT_TRUE(app->want);
  EXPECT_FALSE(app->busy);
  EXPECT_EQ(app->mtu, 1360);
  EXPECT_EQ(app->st.ServerAddr, "10.66.66.1");
  EXPECT_EQ(app->st.TunnelAPI, "");
  ASSERT_TRUE(app->route);
  EXPECT_EQ(app->route->Route.ID, "direct>de-fra");
  EXPECT_EQ(app->startedAt, clock.now());
  EXPECT_EQ(app->acctChecked, clock.now());
  EXPECT_EQ(app->dev, want);
}

// With no stored route and only "main" in the plan, Connect pings the entries to choose. It keeps
// the tunnel API address and uses main's endpoint.
TEST_F(ConnectTest, MainExitKeepsTheTunnelAPIAndAutoPingsEntries) {
  {
    std::lock_guard lk(app->mu);
    app->st.SelectedDirectRoute = "";  // automatic choice
  }
  plan.Routes = {routes::testing::directRoute("main", "198.51.100.8:51820")};
  ASSERT_FALSE(Connect(*app, d));
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ping"), calls.end());
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->st.TunnelAPI, "http://10.66.66.1:8080");
  EXPECT_EQ(app->dev->Endpoint, "198.51.100.8:51820");
}

// The first connect is held inside registration while a second connect runs on this thread.
TEST_F(ConnectTest, SecondConnectWhileTheFirstRunsChangesNothing) {
  std::promise<void> entered, leave;
  auto leaveF = leave.get_future().share();
  duringRegistration = [&] {
    entered.set_value();
    leaveF.wait();
  };
  auto first = std::async(std::launch::async, [&] { return Connect(*app, d); });
  entered.get_future().wait();
  // Cleared so a second connect that wrongly reached registration would not block; the account
  // count below would then catch it.
  duringRegistration = nullptr;
  // Refused because the first connect is busy. The refusal returns no error and makes no account
  // call, so the count stays at one.
  EXPECT_FALSE(Connect(*app, d));  // at once, without a second registration
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "account"), 1);
  leave.set_value();
  EXPECT_FALSE(first.get());
  // Only the first connect's create and start reached the service manager.
  EXPECT_EQ(serviceCalls().size(), 2u);
}

// A Disconnect run from inside registration clears the wish. The connect then stops before writing
// anything and reports kErrCancelled, leaving want and busy both false.
TEST_F(ConnectTest, DisconnectDuringRegistrationCancels) {
  duringRegistration = [&] { EXPECT_FALSE(Disconnect(*app, d.timings)); };
  Error err = Connect(*app, d);
  EXPECT_EQ(err.message(), kErrCancelled);
  EXPECT_FALSE(sc.exists(kServiceName));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "write config"), 0);
  std::lock_guard lk(app->mu);
  EXPECT_FALSE(app->want);
  EXPECT_FALSE(app->busy);
}

// A Disconnect or a sign-out that comes in after the last check but before the service runs
// finds nothing to remove; the connect then removes the tunnel it started itself.
TEST_F(ConnectTest, LateCancelStopsTheTunnelTheConnectStarted) {
  // Both cases cancel from inside ensureDLL, which the first test shows runs after the
  // configuration is written. Clearing the token also stops the connect, because the session no
  // longer matches the one it started with.
  struct Case {
    const char* name;
    std::function<void()> cancel;
  } cases[] = {
      {"disconnect", [&] { EXPECT_FALSE(Disconnect(*app, d.timings)); }},
      {"sign-out",
       [&] {
         std::lock_guard lk(app->mu);
         app->st.Token.clear();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    d.ensureDLL = [&](const std::string&) {
      c.cancel();
      return Error();
    };
    // Only the calls made by this case's connect are counted.
    const size_t before = serviceCalls().size();
    EXPECT_EQ(Connect(*app, d).message(), kErrCancelled);
    EXPECT_FALSE(sc.exists(kServiceName));
    auto sv = serviceCalls();
    // The service was started exactly once and no longer exists, so the connect removed the tunnel
    // it had started.
    EXPECT_EQ(std::count(sv.begin() + static_cast<long>(before), sv.end(),
                         "start WireGuardTunnel$Kelvor"),
              1);
    std::lock_guard lk(app->mu);
    EXPECT_FALSE(app->want);
    EXPECT_FALSE(app->busy);
  }
}

// Whatever stopped the service of an earlier connection (a crash, a runner error, a reboot),
// the next Connect replaces it without a Disconnect first.
TEST_F(ConnectTest, StoppedServiceWithAnExitCodeDoesNotBlockTheNextConnect) {
  // Each case leaves a stopped service with a non-zero exit code from an earlier connection.
  // Connect deletes it, then creates and starts a fresh one.
  for (ServiceStatus left : {ServiceStatus{ServiceState::kStopped, 1067, 0, 0},
                             ServiceStatus{ServiceState::kStopped, 1066, 7, 0}}) {
    SCOPED_TRACE(left.win32ExitCode);
    TearDown();
    SetUp();
    sc.install(tunnelServiceDefinition("/old", "/old.conf"), left);
    const size_t before = serviceCalls().size();
    ASSERT_FALSE(Connect(*app, d));
    auto sv = serviceCalls();
    EXPECT_EQ(
        std::vector<std::string>(sv.begin() + static_cast<long>(before), sv.end()),
        (std::vector<std::string>{"delete WireGuardTunnel$Kelvor", "create WireGuardTunnel$Kelvor",
                                  "start WireGuardTunnel$Kelvor"}));
  }
}

// A device answer whose values would add lines of their own to the configuration text.
TEST_F(ConnectTest, AnswerWithALineBreakFailsBeforeAnythingIsWritten) {
  // An address with an embedded line break would add a line of its own to the text. It is rejected
  // before the write, and the wish ends.
  served.Address = {"10.66.66.2/32\nTable = off"};
  EXPECT_EQ(Connect(*app, d).message(),
            "device configuration: address contains a line break or control character");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "write config"), 0);
  EXPECT_FALSE(sc.exists(kServiceName));
  std::lock_guard lk(app->mu);
  EXPECT_FALSE(app->want);
}

// Each refusal comes back only as the return value. Want, busy and lastErr are all left as they
// were before the connect.
TEST_F(ConnectTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string err;
  } cases[] = {
      {"mode changed under a guard", nullptr, kErrSelectionChanged},
      {"route test running", [&] { app->routeTesting = true; }, kErrTestRunning},
      {"account may not connect",
       [&] {
         acct.CanConnect = false;
         acct.Reason = "Your data balance is used up.";
       },
       "Your data balance is used up."},
      {"token rejected", [&] { registerErr = api::errUnauthorized(); }, kErrLoginAgain},
      {"plan unavailable", [&] { planErr = Error::make("Server error (500)."); },
       "Could not load routes: Server error (500)."},
      {"identity lock held", nullptr, routetest::kErrIdentityBusy},
      {"tunnel not idle",
       [&] {
         // A running tunnel service makes the tunnel not idle.
         sc.install(tunnelServiceDefinition("/x", "/y"),
                    ServiceStatus{ServiceState::kRunning, 0, 0, 3});
       },
       routetest::kErrTunnelBusy},
      {"service start fails",
       [&] {
         // Because `sc` survives TearDown and SetUp, the previous case's running service is still
         // installed. A default status marks it as stopped, so the idle check passes and the start
         // failure is reached.
         sc.setStatus(kServiceName, ServiceStatus{});  // the earlier case's service, stopped
         sc.failStart = platform::systemError(2);
       },
       "start tunnel service: The system cannot find the file specified."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    {
      // The arrange steps run under mu because some of them write App fields.
      std::lock_guard lk(app->mu);
      if (c.arrange) c.arrange();
    }
    std::function<void()> held;
    // The test takes the tunnel identity lock itself, keeps the function that releases it, and
    // releases it after Connect returns.
    if (c.err == routetest::kErrIdentityBusy) held = *routetest::lockTunnelIdentity();
    // The guarded connect expects "direct>nl-ams", but the stored route is "direct>de-fra".
    Error err = c.err == kErrSelectionChanged ? connectMode(*app, "direct", "direct>nl-ams", d)
                                              : Connect(*app, d);
    if (held) held();
    EXPECT_EQ(err.message(), c.err);
    std::lock_guard lk(app->mu);
    EXPECT_FALSE(app->want);
    EXPECT_FALSE(app->busy);
    EXPECT_TRUE(app->lastErr.empty());
  }
  // `calls` is cleared by each SetUp, so this sees only the last case. A failed service start
  // comes after the configuration was written.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "write config"), calls.end());
}

// A rejected token also ends the session through sessionExpired.
TEST_F(ConnectTest, TokenRejectedEndsTheSession) {
  registerErr = api::errUnauthorized();
  EXPECT_EQ(Connect(*app, d).message(), kErrLoginAgain);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "session expired"), calls.end());
}

// With no tunnel, Reconnect connects. With the fake service set to running, a second Reconnect
// stops it once and creates a new one, which makes two creates in total.
TEST_F(ConnectTest, ReconnectWhileDisconnectedConnects) {
  ASSERT_FALSE(Reconnect(*app, d));
  EXPECT_TRUE(sc.exists(kServiceName));
  // Reconnecting replaces the running service with a fresh one.
  sc.setStatus(kServiceName, ServiceStatus{ServiceState::kRunning, 0, 0, 8});
  ASSERT_FALSE(Reconnect(*app, d));
  auto c = serviceCalls();
  EXPECT_EQ(std::count(c.begin(), c.end(), "create WireGuardTunnel$Kelvor"), 2);
  EXPECT_EQ(std::count(c.begin(), c.end(), "stop WireGuardTunnel$Kelvor"), 1);
}

}  // namespace
}  // namespace kelvor::tunnel
