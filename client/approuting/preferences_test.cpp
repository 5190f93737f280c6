/*
 * Tests how per-app routing choices are refused, saved or applied live by SetAppRouting and
 * SetLauncherDownloads, against a core::App started on a temporary root with key-file data
 * protection, a fake clock and a window that records events. SetUp fills the catalogue with a game
 * and a launcher and builds a running router configuration at revision 1 from the fake
 * controller's configuration, with selectors set to match. The lambdas from deps() serve that
 * configuration and the test's stats, and record each configuration written. onWait decides
 * whether the worker acknowledges a revision. Each test then checks four places: the saved
 * preference, the written configurations, the controller's requests, selectors and closed
 * connections, and the "apps-changed" events.
 */
#include "client/approuting/preferences.h"

#include <gtest/gtest.h>

#include "client/approuting/testcontroller.h"
#include "client/core/testenv.h"
#include "platform/protect.h"

namespace kelvor::approuting {
namespace {

using namespace std::chrono_literals;

// A recording window: counts the events the page would get.
class Events : public core::WindowShell {
 public:
  // Only the event name is kept and the payload is ignored. The mutex lets count read names while
  // emit may still be adding to it.
  void emit(std::string_view event, const std::string*) override {
    std::lock_guard lk(mu);
    names.emplace_back(event);
  }
  int count(const std::string& name) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
  std::mutex mu;
  std::vector<std::string> names;
};

// The fixture owns everything the App points at. clock, events and dp must outlive app, and
// TearDown resets app before the members are destroyed.
class Preferences : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    // cfg.protect receives only dp.get(), so the key-file protection under the temporary root has
    // to stay alive as long as app.
    dp = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                        (root / "keys/user.key").string(), "uid:1");
    core::AppConfig cfg;
    cfg.exe = (root / "Kelvor.exe").string();
    cfg.protect = dp.get();
    cfg.clock = &clock;
    app = std::make_unique<core::App>(std::move(cfg));
    // Events emitted by the App land in the recording window, which the tests query with
    // events.count.
    app->startup(&events);
    game.ID = "game:x";
    game.Name = "X";
    game.Category = "game";
    game.Roots = {"/games/x"};
    game.Enabled = true;
    store.ID = "launcher:store";
    store.Name = "Store";
    store.Category = "launcher";
    store.Roots = {"/opt/store"};
    store.DownloadDomains = {"cdn.store.example"};
    {
      // The catalogue is replaced under catalogMu, the same lock the wait lambda probes. It is
      // stamped with the fake clock's current time.
      std::lock_guard lk(app->catalogMu);
      app->catalog = {game, store};
      app->catalogAt = clock.now();
    }
    // The running configuration starts from the fake controller's own configuration.
    // routerSessionID(running), and so the session that readyStats reports, follows from its
    // Controller and Secret.
    running = fc.config();
    running.Revision = 1;
    running.Policy.Apps = {game, store};
    // The selector names are "app:" or "download:" followed by the app ID. Only the enabled game
    // starts on "games", and the launcher has no download selector of its own here.
    fc.selectors = {{"app:game:x", "games"},
                    {"app:launcher:store", "normal"},
                    {"download:launcher:store", "normal"}};
  }
  void TearDown() override {
    app->shutdown();
    app.reset();
    TempRoot::TearDown();
  }

  // Sets the two flags that mark a connected tunnel, under app->mu. RefusalsChangeNothing clears
  // them again after each case.
  void connect() {
    std::lock_guard lk(app->mu);
    app->want = true;
    app->tunnelUp = true;
  }
  // Stats that count as ready: the session of the running configuration, its revision applied, and
  // an update time equal to the fake clock's now. Tests break one field at a time to make the
  // router look not ready.
  appRouterStats readyStats() const {
    appRouterStats s;
    s.SessionID = routerSessionID(running);
    s.Ready = true;
    s.AppliedRevision = running.Revision;
    s.Updated = unixSeconds(clock.now());
    return s;
  }
  // The live side over the fake controller; the worker's acknowledgement follows the written
  // revision unless told otherwise.
  liveDeps deps() {
    liveDeps d;
    // Returns a copy of running on each call, so a test can change running.Policy.Apps before the
    // change and the code under test will see it.
    d.readConfig = [this]() -> Result<appRouterConfig> { return running; };
    // Every write is recorded and succeeds. The tests read revisions and the enabled flags from
    // written in order.
    d.writeConfig = [this](const appRouterConfig& c) {
      written.push_back(c);
      return Error();
    };
    d.readStats = [this]() -> Result<appRouterStats> { return stats; };
    d.waitRevision = [this](const Context&, const appRouterConfig& c) -> Error {
      // The app list and the catalogue stay usable while the worker is awaited.
      catalogFreeDuringWait = app->catalogMu.try_lock();
      // A successful try_lock has taken the lock, so it is released at once to leave the state as
      // it was.
      if (catalogFreeDuringWait) app->catalogMu.unlock();
      // Without onWait, every revision counts as acknowledged.
      if (onWait) return onWait(c);
      return Error();
    };
    d.check = testing::self();
    return d;
  }
  // nullopt means no preference was stored for the ID. The map is read under app->mu, as in
  // connect.
  std::optional<core::appPreference> saved(const std::string& id) {
    std::lock_guard lk(app->mu);
    auto it = app->st.AppPreferences.find(id);
    if (it == app->st.AppPreferences.end()) return std::nullopt;
    return it->second;
  }

  FakeClock clock;
  Events events;
  std::unique_ptr<platform::DataProtection> dp;
  std::unique_ptr<core::App> app;
  testing::FakeController fc;
  appDefinition game, store;
  appRouterConfig running;
  appRouterStats stats;
  std::vector<appRouterConfig> written;
  std::function<Error(const appRouterConfig&)> onWait;
  bool catalogFreeDuringWait = false;
};

// Every refusal must leave no trace: nothing saved, nothing written, no controller request and no
// event. The loop also resets the flags between cases.
TEST_F(Preferences, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<Error()> change;
    std::string want;
  } cases[] = {
      {"unknown app", [] {}, [this] { return SetAppRouting(*app, "nope", true, deps()); },
       kErrAppNotFound},
      {"downloads of a game", [] {},
       [this] { return SetLauncherDownloads(*app, "game:x", true, deps()); }, kErrNoDownloads},
      {"a connect in progress",
       [this] {
         std::lock_guard lk(app->mu);
         app->busy = true;
       },
       [this] { return SetAppRouting(*app, "game:x", false, deps()); }, kErrBusy},
      {"connected but the router's stats are stale",
       [this] {
         connect();
         stats = readyStats();
         // Five seconds behind the fake clock is enough for the stats to count as stale.
         stats.Updated -= 5;
       },
       [this] { return SetAppRouting(*app, "game:x", false, deps()); }, kErrRouterNotReady},
      {"connected but the stats are another session's",
       [this] {
         connect();
         stats = readyStats();
         // The session no longer equals routerSessionID(running), so the stats are taken to belong
         // to another run of the router.
         stats.SessionID = "other";
       },
       [this] { return SetAppRouting(*app, "game:x", false, deps()); }, kErrRouterNotReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    EXPECT_EQ(c.change().message(), c.want);
    EXPECT_FALSE(saved("game:x"));
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(fc.requests().empty());
    EXPECT_EQ(events.count("apps-changed"), 0);
    std::lock_guard lk(app->mu);
    // Restores a disconnected, idle app so the next case starts from the same state.
    app->busy = app->want = app->tunnelUp = false;
  }
  // SetGamesOnly refuses false with kErrSelectedOnly and accepts true without error.
  EXPECT_EQ(SetGamesOnly(false).message(), kErrSelectedOnly);
  EXPECT_FALSE(SetGamesOnly(true));
}

// game:x is already enabled, so asking to enable it is a no-op: no write, no saved preference and
// no event.
TEST_F(Preferences, TheSameChoiceWritesNothing) {
  connect();
  stats = readyStats();
  EXPECT_FALSE(SetAppRouting(*app, "game:x", true, deps()));
  EXPECT_TRUE(written.empty());
  EXPECT_FALSE(saved("game:x"));
  EXPECT_EQ(events.count("apps-changed"), 0);
}

TEST_F(Preferences, DisconnectedChoicesAreSavedForTheNextConnect) {
  ASSERT_FALSE(SetAppRouting(*app, "game:x", false, deps()));
  // When disconnected, the choice is stored as {false, false} and one "apps-changed" event tells
  // the page, while the router is not touched.
  EXPECT_EQ(saved("game:x"), (core::appPreference{false, false}));
  EXPECT_TRUE(written.empty());
  EXPECT_TRUE(fc.requests().empty());
  EXPECT_EQ(events.count("apps-changed"), 1);
}

TEST_F(Preferences, AnAppTheRouterDoesNotKnowIsSavedWithoutAControllerRequest) {
  connect();
  stats = readyStats();
  running.Policy.Apps = {game};  // the launcher was found after the connect
  ASSERT_FALSE(SetAppRouting(*app, "launcher:store", true, deps()));
  // The preference is stored even though the running policy lacks the launcher, and the controller
  // is not asked to switch a selector it would not have.
  EXPECT_EQ(saved("launcher:store"), (core::appPreference{true, false}));
  EXPECT_TRUE(written.empty());
  EXPECT_TRUE(fc.requests().empty());
}

TEST_F(Preferences, LiveChangeWritesWaitsSwitchesAndCloses) {
  connect();
  stats = readyStats();
  // One open connection whose chain passes the launcher's selector and whose process lies under
  // its folder. It is expected to be closed once the selector switches.
  fc.connections = R"({"connections":[{"id":"f1","chains":["games","app:launcher:store"],
    "metadata":{"processPath":"/opt/store/store.exe"}}]})";
  ASSERT_FALSE(SetAppRouting(*app, "launcher:store", true, deps()));
  ASSERT_EQ(written.size(), 1u);
  // The live write raises the running revision by one, from 1 to 2. Apps[1] is the launcher, in
  // the order SetUp gave running.Policy.Apps.
  EXPECT_EQ(written[0].Revision, 2u);
  EXPECT_TRUE(written[0].Policy.Apps[1].Enabled);
  EXPECT_TRUE(catalogFreeDuringWait);
  EXPECT_EQ(fc.selectors["app:launcher:store"], "games");
  // Downloads stay off, so only the app selector moves to "games" and the download selector stays
  // "normal".
  EXPECT_EQ(fc.selectors["download:launcher:store"], "normal");
  EXPECT_EQ(fc.closed, std::vector<std::string>{"f1"});
  EXPECT_EQ(saved("launcher:store"), (core::appPreference{true, false}));
  EXPECT_EQ(events.count("apps-changed"), 1);
  std::lock_guard lk(app->catalogMu);
  // The change is also mirrored into the catalogue's entry for the launcher.
  EXPECT_TRUE(app->catalog[1].Enabled);
}

TEST_F(Preferences, NoAcknowledgementRollsBackUnderAHigherRevision) {
  connect();
  stats = readyStats();
  onWait = [](const appRouterConfig& c) -> Error {
    // Only the change at revision 2 goes unacknowledged. The rollback at revision 3 is
    // acknowledged, so the timeout message is what the caller sees.
    if (c.Revision == 2) return Error::make("App routing did not acknowledge the change: timeout");
    return Error();
  };
  EXPECT_EQ(SetAppRouting(*app, "game:x", false, deps()).message(),
            "App routing did not acknowledge the change: timeout");
  ASSERT_EQ(written.size(), 2u);
  // written[0] disables the game. The rollback, written[1] at revision 3, enables it again, and
  // the selector is left on "games".
  EXPECT_FALSE(written[0].Policy.Apps[0].Enabled);
  EXPECT_EQ(written[1].Revision, 3u);
  EXPECT_TRUE(written[1].Policy.Apps[0].Enabled);
  EXPECT_FALSE(saved("game:x"));
  EXPECT_EQ(fc.selectors["app:game:x"], "games");
}

TEST_F(Preferences, AFailedSwitchPutsEverythingBack) {
  connect();
  stats = readyStats();
  // The fake controller fails the selector switch. The configuration was already written at
  // revision 2, so a rollback at revision 3 follows and no preference is saved.
  fc.failPut = true;
  EXPECT_EQ(SetAppRouting(*app, "game:x", false, deps()).message(), "App router returned 500.");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].Revision, 3u);
  EXPECT_FALSE(saved("game:x"));
}

TEST_F(Preferences, ADisconnectDuringTheWaitBlocksEveryLaterWrite) {
  connect();
  stats = readyStats();
  onWait = [this](const appRouterConfig& c) -> Error {
    // Disconnect runs now: its clean-up removes the configuration, which must stay removed.
    {
      std::lock_guard lk(app->mu);
      app->want = false;
      app->tunnelUp = false;
    }
    return Error::make("App routing did not acknowledge the change: context canceled");
  };
  // An Error converts to true when it holds a failure, so the change is reported as failed.
  EXPECT_TRUE(SetAppRouting(*app, "game:x", false, deps()));
  EXPECT_EQ(written.size(), 1u);  // the rollback's write was refused
  EXPECT_FALSE(saved("game:x"));
}

}  // namespace
}  // namespace kelvor::approuting
