// The monitor's state machine on an injected clock: handshake age, the 12-second warning, the
// 30-second give-up, a tunnel taken over at start-up, service failures, counter resets, live
// pings and the quality grades. Jobs run inline once the evaluation has released the lock.
// Without the app router in the build, a connected tunnel is never held back as "Preparing
// selected apps...".
#include "client/tunnel/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "client/core/app.h"
#include "client/core/testenv.h"
#include "client/tunnel/connection.h"
#include "internal/base/json.h"
#include "platform/protect.h"
#include "platform/service_manager.h"

namespace kelvor::tunnel {
namespace {

using namespace std::chrono_literals;

class MonitorTest : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    dp = platform::newKeyFileProtection(platform::ProtectScope::kUser, (root / "user.key").string(),
                                        "uid:1");
    core::localState st;
    st.Token = "tok";
    st.ServerAddr = "10.66.66.1";
    core::AppConfig cfg;
    cfg.state = st;
    cfg.protect = dp.get();
    cfg.clock = &clock;
    app = std::make_unique<core::App>(std::move(cfg));
    d.query = [this] { return query; };
    d.readPeerStats = [this]() -> Result<peerStats> {
      if (statsErr) return statsErr;
      return stats;
    };
    d.ping = [this](std::string_view, int size, bool df,
                    std::chrono::milliseconds timeout) -> Result<std::chrono::microseconds> {
      EXPECT_EQ(size, 32);
      EXPECT_FALSE(df);
      EXPECT_EQ(timeout, 1500ms);
      if (pingRTT < 0) return Error::make("request timed out");
      return std::chrono::microseconds(static_cast<int64_t>(pingRTT * 1000));
    };
    d.disconnect = [this](core::App& a) {
      disconnects++;
      std::lock_guard lk(a.mu);
      a.want = false;
      return disconnectErr;
    };
    d.checkCredit = [this](core::App&) { creditChecks++; };
    d.spawn = [](std::function<void()> job) { job(); };
  }
  void TearDown() override {
    app.reset();
    TempRoot::TearDown();
  }

  // A connect that has just started the service.
  void connected(bool probed = false) {
    std::lock_guard lk(app->mu);
    app->want = true;
    app->probed = probed;
    app->startedAt = clock.now();
    app->acctChecked = clock.now();
    app->mtu = 1360;
  }

  FakeClock clock;
  std::unique_ptr<platform::DataProtection> dp;
  std::unique_ptr<core::App> app;
  monitorDeps d;
  serviceQuery query{serviceState::running, Error()};
  peerStats stats;
  Error statsErr, disconnectErr;
  double pingRTT = 20;
  int disconnects = 0, creditChecks = 0;
};

TEST_F(MonitorTest, HandshakeAgeWarningsAndTheGiveUp) {
  struct Case {
    const char* name;
    bool probed;
    std::chrono::seconds elapsed;       // since the attempt started
    std::chrono::seconds handshakeAge;  // -1: none yet
    std::string state, warning;
    bool gaveUp;
  } cases[] = {
      {"fresh handshake", false, 5s, 1s, "connected", "", false},
      {"179 s old", false, 200s, 179s, "connected", "", false},
      {"180 s old", true, 200s, 180s, "connecting", kWarnNotResponding, false},
      {"waiting 12 s", false, 12s, -1s, "connecting", "", false},
      {"waiting 13 s", false, 13s, -1s, "connecting", kWarnWaiting, false},
      {"29 s without a handshake", false, 29s, -1s, "connecting", kWarnWaiting, false},
      {"30 s without a handshake", false, 30s, -1s, "disconnecting", "", true},
      // A tunnel taken over at start-up counts as connected once: no give-up.
      {"taken over, stale handshake", true, 31s, 500s, "connecting", kWarnNotResponding, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disconnects = 0;
    connected(c.probed);
    clock.advance(c.elapsed);
    stats.LastHandshake = c.handshakeAge < 0s ? Clock::TimePoint{} : clock.now() - c.handshakeAge;
    Status s = status(*app, 1, d);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Warning, c.warning);
    EXPECT_EQ(disconnects, c.gaveUp ? 1 : 0);
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->tunnelUp, c.state == "connected");
    if (c.gaveUp) {
      EXPECT_EQ(app->lastErr, kErrNoHandshake);
      EXPECT_FALSE(app->want);
      EXPECT_FALSE(app->busy);
      EXPECT_EQ(s.Error, kErrNoHandshake);
    } else {
      EXPECT_EQ(s.Since, unixSeconds(app->startedAt));
    }
    app->lastErr.clear();
  }
}

TEST_F(MonitorTest, GiveUpThatCannotStopTheTunnelSaysSo) {
  connected();
  clock.advance(31s);
  disconnectErr = Error::make("remove tunnel service: Access is denied.");
  (void)status(*app, 1, d);
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->lastErr,
            std::string(kErrNoHandshake) +
                " Could not stop the tunnel: remove tunnel service: Access is denied.");
}

TEST_F(MonitorTest, ServiceStatesAndFailures) {
  connected();
  query = {serviceState::starting, Error()};
  EXPECT_EQ(status(*app, 1, d).State, "connecting");
  query = {serviceState::stopping, Error()};
  EXPECT_EQ(status(*app, 1, d).State, "disconnecting");
  // Stopped with the runner's code: the user sees it and the wish to connect ends.
  query = {serviceState::stopped,
           Error::make("Tunnel stopped: Unable to set device configuration")};
  Status s = status(*app, 1, d);
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_EQ(s.Error, "Tunnel stopped: Unable to set device configuration");
  {
    std::lock_guard lk(app->mu);
    EXPECT_FALSE(app->want);
  }
  // Without a wish to connect an error of the service is not the user's error.
  query = {serviceState::stopped, Error::make("later")};
  EXPECT_EQ(status(*app, 1, d).Error, "Tunnel stopped: Unable to set device configuration");
  // A connect still running shows as connecting.
  {
    std::lock_guard lk(app->mu);
    app->busy = true;
  }
  query = {serviceState::absent, Error()};
  EXPECT_EQ(status(*app, 1, d).State, "connecting");
  // A failed counter read leaves the tick connecting.
  {
    std::lock_guard lk(app->mu);
    app->busy = false;
  }
  connected();
  query = {serviceState::running, Error()};
  statsErr = Error::make("no peer");
  stats.LastHandshake = clock.now();
  EXPECT_EQ(status(*app, 1, d).State, "connecting");
}

// A service that is gone or stopped while its connection is wanted ends the wish, so the next
// Connect connects; only the runner's reason is shown, a plain stop shows nothing. While an
// operation runs, the service is its business.
TEST_F(MonitorTest, ServiceGoneWhileWantedEndsTheWish) {
  struct Case {
    const char* name;
    serviceQuery q;
    bool busy;
    std::string state, error;
    bool wanted;
  } cases[] = {
      {"stopped from outside", {serviceState::stopped, Error()}, false, "disconnected", "", false},
      {"deleted from outside", {serviceState::absent, Error()}, false, "disconnected", "", false},
      {"adapter vanished",
       {serviceState::stopped, serviceError(kRunnerDeviceBringUp)},
       false,
       "disconnected",
       "Tunnel stopped: Unable to bring up adapter",
       false},
      {"killed",
       {serviceState::stopped,
        Error::wrap("tunnel stopped: ", platform::systemError(platform::kErrProcessAborted))},
       false,
       "disconnected",
       "tunnel stopped: The process terminated unexpectedly.",
       false},
      {"a connect is replacing it", {serviceState::absent, Error()}, true, "connecting", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connected(true);
    {
      std::lock_guard lk(app->mu);
      app->busy = c.busy;
      app->lastErr.clear();
      app->tunnelUp = true;
    }
    query = c.q;
    Status s = status(*app, 1, d);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Error, c.error);
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->want, c.wanted);
    EXPECT_FALSE(app->tunnelUp);
    app->busy = false;
  }
}

// The service and the peer's counters are read before the lock is taken: a service that hangs
// on its socket cannot hold up Disconnect. A reading that a new attempt overtook changes
// nothing.
TEST_F(MonitorTest, ServiceIsReadOutsideTheLockAndAStaleReadingIsIgnored) {
  connected();
  auto lockFree = [this] {
    return std::async(std::launch::async,
                      [this] {
                        if (!app->mu.try_lock()) return false;
                        app->mu.unlock();
                        return true;
                      })
        .get();
  };
  bool freeForQuery = false, freeForStats = false;
  d.query = [&] {
    freeForQuery = lockFree();
    return query;
  };
  d.readPeerStats = [&]() -> Result<peerStats> {
    freeForStats = lockFree();
    return stats;
  };
  stats.LastHandshake = clock.now();
  EXPECT_EQ(status(*app, 1, d).State, "connected");
  EXPECT_TRUE(freeForQuery);
  EXPECT_TRUE(freeForStats);

  // A connect starts a new attempt while the old service is read as gone.
  d.query = [this] {
    std::lock_guard lk(app->mu);
    app->startedAt += 1s;
    return serviceQuery{serviceState::absent, Error()};
  };
  EXPECT_EQ(status(*app, 1, d).State, "connecting");
  std::lock_guard lk(app->mu);
  EXPECT_TRUE(app->want);
}

// While a new run is being prepared the counts on record are the last run's: they are not
// shown until the new run has counted its routes.
TEST_F(MonitorTest, RouteTestWarningShowsOnlyTheCurrentRunsCounts) {
  struct Case {
    bool running;
    int done, total;
    std::string warning;
  } cases[] = {
      {false, 5, 5, "Testing full routes: 0 / 0. Checking tunnel data and internet UDP..."},
      {true, 2, 7, "Testing full routes: 2 / 7. Checking tunnel data and internet UDP..."},
  };
  query = {serviceState::absent, Error()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    {
      std::lock_guard lk(app->mu);
      app->routeTesting = true;
      app->testProgress.Running = c.running;
      app->testProgress.Done = c.done;
      app->testProgress.Total = c.total;
    }
    EXPECT_EQ(status(*app, 1, d).Warning, c.warning);
  }
}

TEST(MonitorTicks, MissedTicksAfterAStallAreDropped) {
  using steady = std::chrono::steady_clock;
  const steady::time_point t0{};
  struct Case {
    const char* name;
    std::chrono::milliseconds now;  // when the evaluation of the tick due at t0 ended
    std::chrono::milliseconds next;
  } cases[] = {
      {"on time", 10ms, 1000ms},
      {"just before the next", 999ms, 1000ms},
      {"at the next", 1000ms, 2000ms},
      {"stalled 3.5 periods", 3500ms, 4000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextTick(t0, t0 + c.now, 1000ms), t0 + c.next);
  }
}

// Sends "status" events to a waiting test.
class StatusShell : public core::WindowShell {
 public:
  void emit(std::string_view event, const std::string* payload) override {
    if (event != "status" || !payload) return;
    auto j = decodeDocument(*payload);
    std::lock_guard lk(mu_);
    if (j.ok()) states_.push_back(j->value("state", ""));
    cv_.notify_all();
  }
  // Waits for a status event in `state` after the ones already seen.
  bool waitFor(const std::string& state) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] {
      while (seen_ < states_.size()) {
        if (states_[seen_++] == state) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;  // guarded by mu_
  size_t seen_ = 0;                  // guarded by mu_
};

// Each change of the connection goes out when it happens, not at the next tick: here the
// ticks are an hour apart.
TEST_F(MonitorTest, StatusGoesOutOnEveryChangeWithoutWaitingForTheTick) {
  std::atomic<bool> up{false};
  d.query = [&] {
    return up ? serviceQuery{serviceState::running, Error()}
              : serviceQuery{serviceState::absent, Error()};
  };
  d.readPeerStats = [this]() -> Result<peerStats> { return peerStats{1, 1, clock.now()}; };
  d.period = std::chrono::hours(1);
  d.quickPeriod = 1ms;
  StatusShell shell;
  app->startup(&shell);
  std::thread loop([&] { monitor(*app, d); });
  EXPECT_TRUE(shell.waitFor("disconnected"));  // the monitor's first word, at once
  {
    std::lock_guard lk(app->mu);
    ASSERT_TRUE(connectRequestedLocked(*app));
  }
  EXPECT_TRUE(shell.waitFor("connecting"));
  {
    std::lock_guard lk(app->mu);
    attemptStartedLocked(*app, clock.now());
  }
  up = true;
  {
    std::lock_guard lk(app->mu);
    connectEndedLocked(*app, false);
  }
  EXPECT_TRUE(shell.waitFor("connected"));
  up = false;
  {
    std::lock_guard lk(app->mu);
    disconnectRequestedLocked(*app);
  }
  EXPECT_TRUE(shell.waitFor("disconnected"));
  app->shutdown();
  loop.join();
}

TEST_F(MonitorTest, RatesAndCounterResets) {
  connected();
  stats = {1000, 500, clock.now()};
  Status first = status(*app, 1, d);
  EXPECT_EQ(first.RxBytes, 0u);
  EXPECT_EQ(first.RxRate, 0);
  clock.advance(2s);
  stats = {5000, 1500, clock.now()};
  Status second = status(*app, 2, d);
  EXPECT_EQ(second.RxBytes, 4000u);
  EXPECT_EQ(second.TxBytes, 1000u);
  EXPECT_DOUBLE_EQ(second.RxRate, 2000);
  EXPECT_DOUBLE_EQ(second.TxRate, 500);
  // The adapter was recreated: counters went backwards.
  clock.advance(1s);
  stats = {200, 3000, clock.now()};
  Status reset = status(*app, 3, d);
  EXPECT_EQ(reset.RxRate, 0);
  EXPECT_EQ(reset.TxRate, 0);
  EXPECT_EQ(reset.RxBytes, 0u);
  EXPECT_EQ(reset.TxBytes, 2500u);
}

TEST_F(MonitorTest, LivePingsAndQuality) {
  struct Case {
    const char* name;
    std::vector<double> rtts;  // -1: unanswered, oldest first
    std::string quality, warning;
    int ping;
  } cases[] = {
      {"four answered", {20, 20, 21, 20}, "checking", "", 20},
      {"five steady", {20, 20, 21, 20, 20}, "passed", "", 20},
      {"five and a miss", {20, 20, 21, 20, 20, -1}, "unstable", kWarnUnstable, -1},
      {"a miss then answers", {20, -1, 20, 20, 20, 21}, "unstable", kWarnUnstable, 20},
      {"jitter", {5, 40, 5, 40, 5}, "unstable", kWarnUnstable, 5},
      {"three trailing misses", {20, 20, 20, -1, -1, -1}, "failed", kWarnProbesFailing, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connected();
    {
      std::lock_guard lk(app->mu);
      app->liveSamples.clear();
    }
    // Feed the pings through measureLive, two seconds apart, as the even ticks do.
    for (double rtt : c.rtts) {
      pingRTT = rtt;
      clock.advance(2s);
      stats.LastHandshake = clock.now();
      (void)status(*app, 2, d);
    }
    pingRTT = 20;
    stats.LastHandshake = clock.now();
    Status s = status(*app, 1, d);  // odd tick: no new ping
    EXPECT_EQ(s.State, "connected");
    EXPECT_EQ(s.Samples, static_cast<int>(c.rtts.size()));
    EXPECT_EQ(s.Quality, c.quality);
    EXPECT_EQ(s.Warning, c.warning);
    EXPECT_EQ(s.Ping, c.ping);
  }
}

TEST_F(MonitorTest, LiveSamplesKeepTheLastMinuteAndTheCurrentAttempt) {
  connected();
  for (int i = 0; i < 40; i++) {
    clock.advance(1s);
    measureLive(*app, "10.66.66.1", app->startedAt, d);
  }
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->liveSamples.size(), 30u);
  auto q = liveQuality(app->liveSamples, clock.now() + 45s);
  EXPECT_EQ(q.window, 16);  // only those of the last 15 s are within a minute by then
  // A result of an older attempt is dropped.
  auto before = app->liveSamples.size();
  app->mu.unlock();
  measureLive(*app, "10.66.66.1", app->startedAt - 1s, d);
  measureLive(*app, "not an address", app->startedAt, d);
  app->mu.lock();
  EXPECT_EQ(app->liveSamples.size(), before);
  EXPECT_EQ(app->liveSamples.back().At, clock.now());
}

TEST_F(MonitorTest, AccountCheckEverySixtySecondsWhileWanted) {
  connected();
  stats.LastHandshake = clock.now();
  (void)status(*app, 1, d);
  EXPECT_EQ(creditChecks, 0);
  clock.advance(61s);
  stats.LastHandshake = clock.now();
  (void)status(*app, 1, d);
  (void)status(*app, 1, d);
  EXPECT_EQ(creditChecks, 1);
}

TEST_F(MonitorTest, StatusRecordKeys) {
  Status s;
  Json j = s;
  EXPECT_EQ(j["state"], "disconnected");
  EXPECT_EQ(j["ping"], -1);
  EXPECT_EQ(j["loss"], -1);
  EXPECT_EQ(j["jitter_ms"], -1);
  EXPECT_TRUE(j["routed_apps"].is_array());
  EXPECT_EQ(j.size(), 32u);
}

}  // namespace
}  // namespace kelvor::tunnel
