#include "client/tunnel/monitor.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/api/session_ops.h"
#include "client/core/app.h"
#include "client/routes/addr.h"
#include "client/tunnel/adapter.h"
#include "client/tunnel/connection.h"
#include "client/tunnel/disconnect.h"
#include "client/tunnel/preview.h"
#include "platform/icmp.h"

namespace kelvor::tunnel {

void to_json(Json& j, const Status& s) {
  j = Json{{"route_mode", s.RouteMode},
           {"state", s.State},
           {"error", s.Error},
           {"warning", s.Warning},
           {"ping", s.Ping},
           {"rx_rate", s.RxRate},
           {"tx_rate", s.TxRate},
           {"rx_bytes", s.RxBytes},
           {"tx_bytes", s.TxBytes},
           {"since", s.Since},
           {"mtu", s.MTU},
           {"loss", s.Loss},
           {"jitter_ms", s.Jitter},
           {"samples", s.Samples},
           {"quality", s.Quality},
           {"games_only", s.GamesOnly},
           {"game_conns", s.GameConns},
           {"game_routed", s.GameRouted},
           {"game_late", s.GameLate},
           {"game_learned", s.GameLearned},
           {"game_tcp", s.GameTCP},
           {"game_udp", s.GameUDP},
           {"direct_conns", s.DirectConns},
           {"game_libraries", s.GameLibraries},
           {"routed_apps", s.RoutedApps},
           {"route", s.Route},
           {"route_id", s.RouteID},
           {"route_country", s.RouteCountry},
           {"route_note", s.RouteNote},
           {"estimate", s.Estimate},
           {"suggest", s.Suggest},
           {"suggest_ms", s.SuggestMs}};
}

liveSummary liveQuality(const std::vector<liveSample>& samples, Clock::TimePoint now) {
  liveSummary q;
  std::vector<double> answered;
  for (const auto& s : samples) {
    if (now - s.At > kLiveWindow) continue;
    q.window++;
    if (s.RTT >= 0) {
      answered.push_back(s.RTT);
      q.trailingMisses = 0;
    } else {
      q.trailingMisses++;
    }
  }
  q.answered = static_cast<int>(answered.size());
  if (q.window == 0) return q;
  routes::entryProbe p = routes::summarizeProbe(answered, q.window, now);
  q.median = p.RTT;
  q.loss = p.Loss;
  q.jitter = p.Jitter;
  return q;
}

namespace {

// Jobs started by the monitor loop run detached; the loop waits until the last one has ended
// before it returns, so none outlives the application object.
class jobGroup {
 public:
  ~jobGroup() { wait(); }
  void start(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      running_++;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      if (--running_ == 0) cv_.notify_all();
    }).detach();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace

monitorDeps withDefaults(core::App& app, monitorDeps d) {
  if (!d.query) d.query = [&app] { return queryService(app.services()); };
  if (!d.readPeerStats) d.readPeerStats = [] { return readPeerStats(); };
  if (!d.ping) d.ping = platform::pingSized;
  if (!d.disconnect) d.disconnect = [](core::App& a) { return Disconnect(a); };
  if (!d.checkCredit) d.checkCredit = api::checkCredit;
  if (!d.previewBest) d.previewBest = [](core::App& a) { previewBest(a); };
  if (!d.reportAndReplan) d.reportAndReplan = [](core::App& a) { reportAndReplan(a); };
  return d;
}

void measureLive(core::App& app, const std::string& address, Clock::TimePoint attempt,
                 const monitorDeps& d) {
  auto ip = routes::parseIP(address);
  if (!ip || !ip->v4) return;
  auto rtt = d.ping(address, kLivePingPayload, false, kLivePingTimeout);
  std::lock_guard lk(app.mu);
  if (!app.want || app.startedAt != attempt) return;  // a newer attempt, or none
  liveSample s;
  s.RTT = rtt.ok() ? static_cast<double>(rtt->count()) / 1000.0 : -1;
  s.At = app.clock().now();
  app.liveSamples.push_back(s);
  if (app.liveSamples.size() > kLiveSamplesKept) {
    app.liveSamples.erase(app.liveSamples.begin(),
                          app.liveSamples.end() - static_cast<long>(kLiveSamplesKept));
  }
  liveSummary q = liveQuality(app.liveSamples, s.At);
  app.pingMs = -1;
  if (q.median >= 0 && q.trailingMisses == 0) {
    app.pingMs = std::max(1, static_cast<int>(std::lround(q.median)));
  }
}

namespace {

using jobList = std::vector<std::function<void()>>;

// What an evaluation reads before it takes mu: the service, and the peer's counters while it
// runs. The counters come over a socket from the service; a service that hangs there must not
// hold up every operation that waits for mu.
struct serviceReading {
  serviceQuery q;
  Result<peerStats> stats = Error::make("not running");
  Clock::TimePoint attempt;  // startedAt when the reading began
};

serviceReading readService(core::App& app, const monitorDeps& d) {
  serviceReading r;
  {
    std::lock_guard lk(app.mu);
    r.attempt = app.startedAt;
  }
  r.q = d.query();
  if (r.q.state == serviceState::running) r.stats = d.readPeerStats();
  return r;
}

// Rates and byte counts from the counters; a live handshake makes the tunnel "connected".
void peerFieldsLocked(core::App& app, const peerStats& stats, Clock::TimePoint now, Status& s) {
  if (app.prevAt != Clock::TimePoint{}) {
    double secs = std::chrono::duration<double>(now - app.prevAt).count();
    if (secs > 0 && stats.RxBytes >= app.prevRx && stats.TxBytes >= app.prevTx) {
      s.RxRate = static_cast<double>(stats.RxBytes - app.prevRx) / secs;
      s.TxRate = static_cast<double>(stats.TxBytes - app.prevTx) / secs;
    }
  } else {
    app.baseRx = stats.RxBytes;
    app.baseTx = stats.TxBytes;
  }
  app.prevRx = stats.RxBytes;
  app.prevTx = stats.TxBytes;
  app.prevAt = now;
  s.RxBytes = stats.RxBytes >= app.baseRx ? stats.RxBytes - app.baseRx : 0;
  s.TxBytes = stats.TxBytes >= app.baseTx ? stats.TxBytes - app.baseTx : 0;
  if (stats.LastHandshake != Clock::TimePoint{} && now - stats.LastHandshake < kHandshakeLive) {
    s.State = "connected";
  }
}

// A running service without a live handshake: the warnings, and the give-up of an attempt
// that never connected within 30 seconds.
void handshakeRulesLocked(core::App& app, Clock::TimePoint now, const monitorDeps& d, Status& s,
                          jobList& jobs) {
  if (s.State != "connecting") return;
  if (now - app.startedAt > kHandshakeWarnAfter) {
    s.Warning = app.probed ? kWarnNotResponding : kWarnWaiting;
  }
  if (now - app.startedAt < kGiveUpAfter || !attemptGivenUpLocked(app, kErrNoHandshake)) return;
  s.State = "disconnecting";
  s.Warning.clear();
  jobs.push_back([&app, d] {
    Error err = d.disconnect(app);
    std::lock_guard lk(app.mu);
    giveUpEndedLocked(app, err);
  });
}

// State and counters from the service's reading.
void serviceFieldsLocked(core::App& app, const serviceReading& r, Clock::TimePoint now,
                         const monitorDeps& d, Status& s, jobList& jobs) {
  if (app.startedAt != r.attempt) {
    // A connect started a new attempt while the service was being read: the reading may be
    // of the service it replaced, so it changes nothing; the next evaluation reads afresh.
    s.State = "connecting";
    return;
  }
  switch (r.q.state) {
    case serviceState::absent:
    case serviceState::stopped:
      // Gone or stopped from outside, by the runner or by a crash: the next Connect connects.
      (void)serviceGoneLocked(app, r.q.err);
      break;
    case serviceState::starting:
      s.State = "connecting";
      break;
    case serviceState::stopping:
      s.State = "disconnecting";
      break;
    case serviceState::running:
      s.State = "connecting";
      if (r.stats.ok()) peerFieldsLocked(app, *r.stats, now, s);
      handshakeRulesLocked(app, now, d, s, jobs);
      s.Since = unixSeconds(app.startedAt);
      break;
  }
}

// The connection's route, and a better one found while connected.
void routeFieldsLocked(core::App& app, Status& s) {
  if (!app.route || s.State == "disconnected") return;
  s.RouteID = app.route->Route.ID;
  s.RouteCountry = app.route->Route.ExitCountry;
  s.Route = app.route->describe();
  s.RouteNote = app.route->Note;
  s.Estimate = app.route->Estimate;
  if (app.suggest) {
    s.Suggest = app.suggest->describe();
    s.SuggestMs = app.suggest->Estimate;
  }
}

// The app router's counters while connected, and its error.
void appRouterFieldsLocked(core::App& app, Clock::TimePoint now, const monitorDeps& d, Status& s) {
  // The app router's status counts only once the app router is part of the build; until
  // then the tunnel carries the whole configuration the service sent.
  if (d.appRouterStatus && (s.State == "connected" || s.State == "disconnected")) {
    appRouterView r = d.appRouterStatus();
    if (s.State == "connected") {
      s.GameConns = s.GameRouted = r.conns;
      s.GameTCP = r.tcp;
      s.GameUDP = r.udp;
      s.DirectConns = r.direct;
      s.GameLibraries = r.libraries;
      s.RoutedApps = r.routedApps;
      if (!r.ready || now - r.updated > std::chrono::seconds(5)) {
        s.State = "connecting";
        s.Warning = kWarnPreparingApps;
        if (!r.error.empty()) s.Error = r.error;
      }
    } else if (!r.error.empty() && r.updated >= app.startedAt) {
      connectionFailedLocked(app, r.error);
      s.Error = r.error;
    }
  }
}

// While connected: the live ping on even ticks and the grade of the last minute. Otherwise the
// preview's estimate, and a new preview when it is due.
void liveFieldsLocked(core::App& app, int64_t n, Clock::TimePoint now, const monitorDeps& d,
                      Status& s, jobList& jobs) {
  if (s.State == "connected" && !app.st.ServerAddr.empty()) {
    // Evaluations between ticks (n of 0) start no ping: the pace stays one every 2 seconds.
    if (n > 0 && n % 2 == 0) {
      std::string addr = app.st.ServerAddr;
      Clock::TimePoint attempt = app.startedAt;
      jobs.push_back([&app, addr, attempt, d] { measureLive(app, addr, attempt, d); });
    }
    s.Ping = app.pingMs;
    liveSummary lq = liveQuality(app.liveSamples, now);
    s.Samples = lq.window;
    s.Loss = lq.loss;
    s.Jitter = lq.jitter;
    s.Quality = "checking";
    if (lq.window >= 5) {
      s.Quality = "passed";
      if (lq.loss > 0 || lq.jitter > kJitterLimitMs) {
        s.Quality = "unstable";
        s.Warning = kWarnUnstable;
      }
    }
    if (lq.trailingMisses >= 3) {
      s.Quality = "failed";
      s.Warning = kWarnProbesFailing;
    }
    return;
  }
  s.Ping = app.previewMs;
  if (!app.previewRoute.empty() && s.Route.empty()) {
    s.Route = app.previewRoute;
    s.Estimate = app.previewMs;
  }
  if (s.State == "disconnected" && !app.st.Token.empty() && !app.previewing && !app.routeTesting &&
      d.previewBest && now - app.previewAt > kPreviewEvery) {
    app.previewing = true;
    jobs.push_back([&app, d] { d.previewBest(app); });
  }
}

}  // namespace

Status status(core::App& app, int64_t n, const monitorDeps& d) {
  serviceReading reading = readService(app, d);
  jobList jobs;
  Status s;
  {
    std::lock_guard lk(app.mu);
    const auto now = app.clock().now();
    s.RouteMode = app.st.connectionMode();
    serviceFieldsLocked(app, reading, now, d, s, jobs);
    handshakeObservedLocked(app, s.State == "connected");
    if (app.routeTesting) {
      // Until the new run has counted its routes, the counts on record are the last run's.
      const bool counted = app.testProgress.Running;
      s.Warning =
          strformat("Testing full routes: %d / %d. Checking tunnel data and internet UDP...",
                    counted ? app.testProgress.Done : 0, counted ? app.testProgress.Total : 0);
    }
    if (app.busy && s.State == "disconnected") s.State = "connecting";
    s.Error = app.lastErr;
    s.MTU = app.mtu;
    routeFieldsLocked(app, s);
    if (s.State == "connected" && app.route && !app.busy && d.reportAndReplan &&
        now - app.lastReport > kReportEvery) {
      app.lastReport = now;
      jobs.push_back([&app, d] { d.reportAndReplan(app); });
    }
    s.GamesOnly = true;
    appRouterFieldsLocked(app, now, d, s);
    liveFieldsLocked(app, n, now, d, s, jobs);
    if (app.want && s.State != "disconnected" && !app.st.Token.empty() && d.checkCredit &&
        now - app.acctChecked > kAccountCheckEvery) {
      app.acctChecked = now;
      jobs.push_back([&app, d] { d.checkCredit(app); });
    }
  }
  for (auto& job : jobs) {
    if (d.spawn) {
      d.spawn(std::move(job));
    } else {
      std::thread(std::move(job)).detach();
    }
  }
  return s;
}

std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::milliseconds period) {
  due += period;
  if (due > now) return due;
  // Behind after a stall: the ticks that were missed are dropped, not run back to back.
  auto missed = (now - due) / period + 1;
  return due + missed * period;
}

bool statusChanged(const Status& before, const Status& now) {
  return before.State != now.State || before.Error != now.Error || before.Warning != now.Warning;
}

void monitor(core::App& app, monitorDeps d) {
  jobGroup jobs;
  d = withDefaults(app, std::move(d));
  if (!d.spawn) d.spawn = [&jobs](std::function<void()> fn) { jobs.start(std::move(fn)); };
  monitorWake wake(app);
  int64_t n = 0;
  int quickLeft = 0;
  // The page has a status from the start, not only after the first period.
  Status last = status(app, 0, d);
  app.emit("status", Json(last));
  auto due = std::chrono::steady_clock::now() + d.period;
  while (true) {
    auto until = due;
    if (quickLeft > 0) until = std::min(until, std::chrono::steady_clock::now() + d.quickPeriod);
    const bool woken = wake.waitUntil(app.ctx(), until);
    if (app.ctx().done()) break;
    const auto now = std::chrono::steady_clock::now();
    const bool tick = now >= due;
    if (tick) {
      n++;
      due = nextTick(due, now, d.period);
    }
    Status s = status(app, tick ? n : 0, d);
    // Between ticks only a change goes out, so the page learns it at once.
    if (tick || statusChanged(last, s)) app.emit("status", Json(s));
    // A connection on its way up or down is looked at often until it arrives, for a while.
    const bool moving = s.State == "connecting" || s.State == "disconnecting";
    if (!moving) {
      quickLeft = 0;
    } else if (woken || statusChanged(last, s)) {
      quickLeft = d.quickLooks;
    } else if (quickLeft > 0) {
      quickLeft--;
    }
    last = std::move(s);
  }
  jobs.wait();
}

}  // namespace kelvor::tunnel
