/*
 * Tests the route operations against a real App on a temporary root. The App gets a fake clock, a
 * shell that records emitted events, and a key-file protection wrapped so a test can make state
 * saves fail. SetUp saves a signed-in state in mode "iran" and fills every piece of route state
 * that a mode change should reset, so each test can check exactly which parts change. Refusal
 * tests assert that the mode, epoch and pings keep their SetUp values. Plan fetchers are lambdas
 * that script the service's answer, or run another operation while routeRows holds no lock.
 */
#include "client/routes/ops.h"

#include <gtest/gtest.h>

#include <mutex>

#include "client/core/app.h"
#include "client/core/operations.h"
#include "client/core/testenv.h"
#include "client/routes/testplan.h"
#include "internal/base/json.h"
#include "platform/fake/protect.h"
#include "platform/protect.h"

namespace kelvor::routes {
namespace {

using namespace std::chrono_literals;

using FlakyProtection = platform::fake::RefusingProtection;

// Records each emitted event as "name payload" under its own mutex. take() returns and empties the
// list, so each check sees only the events since the previous take.
class RecordingShell : public core::WindowShell {
 public:
  void emit(std::string_view event, const std::string* payload) override {
    std::lock_guard lk(mu);
    events.push_back(std::string(event) + (payload ? " " + *payload : ""));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::string> events;
};

class RouteOps : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    // The wrapper's fail flag makes saveStateLocked return "protect state: refused", which the
    // rollback tests expect.
    dp = std::make_unique<FlakyProtection>(platform::newKeyFileProtection(
        platform::ProtectScope::kUser, (root / "keys/user.key").string(), "uid:1"));
    core::localState st;
    st.Token = "tok";
    st.RouteMode = "iran";
    st.SelectedRoute = "ir-teh>de-fra";
    core::AppConfig cfg;
    cfg.exe = "/opt/Kelvor/Kelvor.exe";
    cfg.state = st;
    cfg.protect = dp.get();
    cfg.clock = &clock;
    app = std::make_unique<core::App>(std::move(cfg));
    // Starting with the recording shell makes app.emit reach shell, so tests can see "route-mode".
    app->startup(&shell);
    // Some state for a mode change to reset, and a state file as a signed-in user has one.
    std::lock_guard lk(app->mu);
    // Writes a state file first, so stored() reads back what each operation later saved.
    ASSERT_FALSE(app->saveStateLocked());
    // Epoch 7 and the filled fields below are the baseline that refused operations must leave
    // untouched.
    app->routeEpoch = 7;
    app->previewMs = 42;
    app->previewRoute = "ir-teh>de-fra";
    app->previewAt = clock.now();
    // A live route, one entry ping, a suggestion, a path result, a test plan and progress with
    // Done 3 all give a mode change something to reset.
    app->route = routeChoice{testing::iranRoute()};
    app->entryPings["ir-teh"] = entryProbe{12, 0, 1, 5};
    app->suggest = routeChoice{testing::iranRoute("ir-teh", "nl-ams")};
    app->suggestCandidate = "ir-teh>nl-ams";
    app->suggestN = 2;
    app->pathResults["ir-teh>de-fra"] = pathResult{};
    app->testPlan = testing::samplePlan();
    app->testProgress.Mode = "iran";
    app->testProgress.ScanID = 4;
    app->testProgress.Done = 3;
  }
  // The App is destroyed before the temporary root is removed.
  void TearDown() override {
    app.reset();
    TempRoot::TearDown();
  }

  // Loads the state file through the same protection, showing what was persisted rather than the
  // in-memory copy.
  core::localState stored() { return core::loadState(*dp); }

  FakeClock clock;
  std::unique_ptr<FlakyProtection> dp;
  RecordingShell shell;
  std::unique_ptr<core::App> app;
};

// Each case first clears the four activity flags and Running, so only its own setup blocks the
// change. The guard cases show the guard's error reaching the caller unchanged, including for a
// mode ("iran-only") that differs from the current one.
TEST_F(RouteOps, SetRouteModeRefusals) {
  struct Case {
    const char* name;
    std::string mode;
    std::function<void(core::App&)> setup;
    TunnelGuard guard;
    std::string err;
  } cases[] = {
      {"unknown mode", "Direct", nullptr, nullptr, kErrInvalidMode},
      {"empty mode", "", nullptr, nullptr, kErrInvalidMode},
      {"connecting", "direct", [](core::App& a) { a.busy = true; }, nullptr, kErrModeBusy},
      {"wants connection", "direct", [](core::App& a) { a.want = true; }, nullptr, kErrModeBusy},
      {"tunnel up", "direct", [](core::App& a) { a.tunnelUp = true; }, nullptr, kErrModeBusy},
      {"testing", "direct", [](core::App& a) { a.routeTesting = true; }, nullptr, kErrModeBusy},
      {"run marked running", "direct", [](core::App& a) { a.testProgress.Running = true; }, nullptr,
       kErrModeBusy},
      {"tunnel service installed", "direct", nullptr,
       [] { return Error::make("Disconnect Kelvor before testing full routes."); },
       "Disconnect Kelvor before testing full routes."},
      {"tunnel state unreadable", "iran-only", nullptr,
       [] { return Error::make("Cannot verify tunnel state: registry closed"); },
       "Cannot verify tunnel state: registry closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(app->mu);
      app->busy = app->want = app->tunnelUp = app->routeTesting = false;
      app->testProgress.Running = false;
      if (c.setup) c.setup(*app);
    }
    // Cases without a guard use tunnelIdleAlways, the default that bindRouteOperations uses.
    Error err = setRouteMode(*app, c.mode, c.guard ? c.guard : TunnelGuard(tunnelIdleAlways));
    EXPECT_EQ(err.message(), c.err);
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->st.RouteMode, "iran");
    EXPECT_EQ(app->routeEpoch, 7u);
    EXPECT_EQ(app->entryPings.size(), 1u);
  }
  // No refused change sends "route-mode".
  EXPECT_TRUE(shell.take().empty());
}

// The same-mode shortcut comes before the busy check and the guard. So neither the guard runs nor
// anything is reset, although the tunnel is marked up.
TEST_F(RouteOps, SetRouteModeSameModeSucceedsQuietlyEvenWhileConnected) {
  {
    std::lock_guard lk(app->mu);
    app->tunnelUp = true;
  }
  bool guardCalled = false;
  EXPECT_FALSE(setRouteMode(*app, "iran", [&] {
    guardCalled = true;
    return Error();
  }));
  EXPECT_FALSE(guardCalled);
  EXPECT_TRUE(shell.take().empty());
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->routeEpoch, 7u);
  EXPECT_TRUE(app->route.has_value());
}

TEST_F(RouteOps, SetRouteModeResetsRouteStateAndSendsTheEvent) {
  ASSERT_FALSE(setRouteMode(*app, "direct", tunnelIdleAlways));
  // The payload is the mode serialised as JSON, hence the quoted string.
  EXPECT_EQ(shell.take(), std::vector<std::string>{R"(route-mode "direct")"});
  EXPECT_EQ(stored().RouteMode, "direct");
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->st.RouteMode, "direct");
  EXPECT_EQ(app->st.SelectedRoute, "ir-teh>de-fra");  // each mode keeps its selection
  EXPECT_EQ(app->routeEpoch, 8u);
  // The zero time point shows the preview became due at once.
  EXPECT_EQ(app->previewAt, Clock::TimePoint{});
  EXPECT_EQ(app->previewMs, -1);
  EXPECT_EQ(app->previewRoute, "");
  EXPECT_FALSE(app->route);
  EXPECT_TRUE(app->entryPings.empty());
  EXPECT_FALSE(app->suggest);
  EXPECT_EQ(app->suggestCandidate, "");
  EXPECT_EQ(app->suggestN, 0);
  EXPECT_FALSE(app->testPlan);
  EXPECT_EQ(app->testProgress.Mode, "direct");
  // ScanID 4 survives the reset while Done returns to 0.
  EXPECT_EQ(app->testProgress.ScanID, 4u);
  EXPECT_EQ(app->testProgress.Done, 0);
  EXPECT_EQ(app->pathResults.size(), 1u);  // checked by mode when used
}

// A failed save must leave the mode, the epoch and every cached field as SetUp left them, and must
// send nothing. Clearing the flag then shows the same call succeeding and sending the event once.
TEST_F(RouteOps, SetRouteModeRollsBackAFailedSave) {
  dp->fail = true;
  Error err = setRouteMode(*app, "iran-only", tunnelIdleAlways);
  EXPECT_EQ(err.message(), "protect state: refused");
  EXPECT_TRUE(shell.take().empty());
  {
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->st.RouteMode, "iran");
    EXPECT_EQ(app->routeEpoch, 7u);
    EXPECT_TRUE(app->route);
    EXPECT_EQ(app->entryPings.size(), 1u);
    EXPECT_EQ(app->testProgress.Done, 3);
  }
  dp->fail = false;
  EXPECT_FALSE(setRouteMode(*app, "iran-only", tunnelIdleAlways));
  EXPECT_EQ(shell.take(), std::vector<std::string>{R"(route-mode "iran-only")"});
}

// Cases run in order on one App, so each successful case changes the selection the next case
// starts from. epoch tracks the expected routeEpoch and rises only when a case succeeds. suggestN
// is set to 2 before each case to show that only a successful change clears the suggestion.
TEST_F(RouteOps, SetRoute) {
  struct Case {
    const char* name;
    std::string id;
    std::function<void(core::App&)> setup;
    std::string err;
    std::string selected;  // the iran selection afterwards
  } cases[] = {
      {"connecting", "ir-teh>nl-ams", [](core::App& a) { a.busy = true; }, kErrRouteBusy,
       "ir-teh>de-fra"},
      {"connected", "ir-teh>nl-ams", [](core::App& a) { a.tunnelUp = true; }, kErrRouteBusy,
       "ir-teh>de-fra"},
      {"testing", "ir-teh>nl-ams", [](core::App& a) { a.routeTesting = true; }, kErrRouteBusy,
       "ir-teh>de-fra"},
      {"other mode's id", "direct>de-fra", nullptr, kErrInvalidRoute, "ir-teh>de-fra"},
      {"malformed", "ir-teh>de.fra", nullptr, kErrInvalidRoute, "ir-teh>de-fra"},
      {"finished run does not block", "ir-teh>nl-ams",
       [](core::App& a) { a.testProgress.Done = 9; }, "", "ir-teh>nl-ams"},
      {"unknown but well formed", "ir-tab>se-sto", nullptr, "", "ir-tab>se-sto"},
      {"auto", "", nullptr, "", ""},
  };
  uint64_t epoch = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(app->mu);
      // Running is not reset here because setRoute does not look at test progress; Done 9 in one
      // case shows that.
      app->busy = app->tunnelUp = app->routeTesting = false;
      app->suggestN = 2;
      if (c.setup) c.setup(*app);
    }
    Error err = setRoute(*app, c.id);
    EXPECT_EQ(err.message(), c.err);
    if (c.err.empty()) epoch++;
    // The saved file and the in-memory state must agree after both refusals and successes.
    EXPECT_EQ(stored().SelectedRoute, c.selected);
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->st.SelectedRoute, c.selected);
    EXPECT_EQ(app->routeEpoch, epoch);
    EXPECT_EQ(app->suggestN, c.err.empty() ? 0 : 2);
    EXPECT_TRUE(app->route);  // the current choice and the pings stay
    EXPECT_EQ(app->entryPings.size(), 1u);
  }
  EXPECT_TRUE(shell.take().empty());

  // The last case left the selection at "" (Auto), so a failed save must keep "" and must not
  // advance the epoch.
  dp->fail = true;
  EXPECT_EQ(setRoute(*app, "ir-teh>de-fra").message(), "protect state: refused");
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->st.SelectedRoute, "");
  EXPECT_EQ(app->routeEpoch, epoch);
}

// The first call uses the saved selection with no live ping, so Measured stays -1 and EntryMs is
// the 12 ms entry ping from SetUp. The tunnel is then marked up on the added nl-ams route, which
// becomes the chosen row instead of the saved selection and shows pingMs 23.
TEST_F(RouteOps, RoutesMarksTheChoiceAndTheLivePing) {
  plan p = testing::samplePlan();
  p.Routes.push_back(testing::iranRoute("ir-teh", "nl-ams"));
  // Also checks that routeRows passes the token from state to the fetcher.
  PlanFetcher fetch = [&](const Context&, std::string_view token) -> Result<plan> {
    EXPECT_EQ(token, "tok");
    return p;
  };
  auto rows = routeRows(*app, fetch);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // samplePlan plus the added route yield two rows that pass planForMode for "iran".
  ASSERT_EQ(rows->size(), 2u);                // the iran routes of the plan
  EXPECT_EQ((*rows)[0].ID, "ir-teh>de-fra");  // 12 + 50 beats the unranked one... by id too
  EXPECT_TRUE((*rows)[0].Chosen);
  EXPECT_EQ((*rows)[0].Measured, -1);
  EXPECT_EQ((*rows)[0].EntryMs, 12);

  {
    std::lock_guard lk(app->mu);
    app->tunnelUp = true;
    app->pingMs = 23;
    app->route = routeChoice{p.Routes.back()};
  }
  rows = routeRows(*app, fetch);
  ASSERT_TRUE(rows.ok());
  for (const auto& r : *rows) {
    SCOPED_TRACE(r.ID);
    EXPECT_EQ(r.Chosen, r.ID == "ir-teh>nl-ams");
    EXPECT_EQ(r.Measured, r.Chosen ? 23 : -1);
  }
}

// A fetch error passes through unchanged. A mode change, a route change or a new token made from
// inside the fetcher turns the result into kErrModeChanged. These fetchers can call operations and
// lock app.mu themselves because routeRows releases the lock while it fetches.
TEST_F(RouteOps, RoutesErrors) {
  PlanFetcher unreachable = [](const Context&, std::string_view) -> Result<plan> {
    return Error::make("Can't reach the Kelvor server.");
  };
  EXPECT_EQ(routeRows(*app, unreachable).error().message(), "Can't reach the Kelvor server.");

  // The user switches the mode while the plan is on its way.
  PlanFetcher racing = [&](const Context&, std::string_view) -> Result<plan> {
    EXPECT_FALSE(setRouteMode(*app, "direct", tunnelIdleAlways));
    return testing::samplePlan();
  };
  EXPECT_EQ(routeRows(*app, racing).error().message(), kErrModeChanged);
  // ... or picks another route, or the session ends.
  PlanFetcher picking = [&](const Context&, std::string_view) -> Result<plan> {
    // Selecting Auto also increments the epoch, even though the mode stays the same.
    EXPECT_FALSE(setRoute(*app, ""));
    return testing::samplePlan();
  };
  EXPECT_EQ(routeRows(*app, picking).error().message(), kErrModeChanged);
  PlanFetcher signingOut = [&](const Context&, std::string_view) -> Result<plan> {
    std::lock_guard lk(app->mu);
    // Only the token differs here; the epoch is unchanged, so the token comparison alone catches
    // it.
    app->st.Token = "other";
    return testing::samplePlan();
  };
  EXPECT_EQ(routeRows(*app, signingOut).error().message(), kErrModeChanged);

  {
    std::lock_guard lk(app->mu);
    app->st.Token.clear();
  }
  int fetched = 0;
  PlanFetcher counting = [&](const Context&, std::string_view) -> Result<plan> {
    fetched++;
    return testing::samplePlan();
  };
  // An empty token fails before the fetcher is called, so the count stays 0.
  EXPECT_EQ(routeRows(*app, counting).error().message(), "not logged in");
  EXPECT_EQ(fetched, 0);
}

// The first binding uses a refusing guard, and its error reaches the table caller. Binding again
// under the same names takes effect, as the second SetRouteMode then succeeds and returns JSON
// null.
TEST_F(RouteOps, BoundThroughTheOperationTable) {
  core::OperationTable table;
  plan p = testing::samplePlan();
  bindRouteOperations(
      table, [] { return Error::make("Disconnect Kelvor before testing full routes."); },
      [&](const Context&, std::string_view) -> Result<plan> { return p; });
  auto refused = table.call(*app, "SetRouteMode", Json::array({"direct"}));
  EXPECT_EQ(refused.error().message(), "Disconnect Kelvor before testing full routes.");

  bindRouteOperations(table, tunnelIdleAlways,
                      [&](const Context&, std::string_view) -> Result<plan> { return p; });
  auto changed = table.call(*app, "SetRouteMode", Json::array({"direct"}));
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_TRUE(changed->is_null());
  // A number where the route id is expected makes the call fail.
  EXPECT_FALSE(table.call(*app, "SetRoute", Json::array({5})).ok());
  // After the switch to direct, only a "direct>" id is accepted.
  ASSERT_TRUE(table.call(*app, "SetRoute", Json::array({"direct>de-fra"})).ok());
  // Routes uses the bound fetcher. The selection just set is marked chosen in the one direct row,
  // and rows serialise with lower-case keys.
  auto rows = table.call(*app, "Routes", Json::array());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["id"], "direct>de-fra");
  EXPECT_EQ((*rows)[0]["chosen"], true);
  EXPECT_EQ((*rows)[0]["mode"], "direct");
}

}  // namespace
}  // namespace kelvor::routes
