#include "client/tunnel/monitor.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/api/session_ops.h"
#include "client/core/app.h"
#include "client/routes/addr.h"
#include "client/tunnel/adapter.h"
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

Status status(core::App& app, int64_t n, const monitorDeps& d) {
  serviceQuery q = d.query();
  std::vector<std::function<void()>> jobs;
  Status s;
  {
    std::lock_guard lk(app.mu);
    const auto now = app.clock().now();
    s.RouteMode = app.st.connectionMode();
    switch (q.state) {
      case serviceState::absent:
      case serviceState::stopped:
        if (app.want && q.err) {
          app.lastErr = q.err.message();
          app.want = false;
        }
        break;
      case serviceState::starting:
        s.State = "connecting";
        break;
      case serviceState::stopping:
        s.State = "disconnecting";
        break;
      case serviceState::running: {
        s.State = "connecting";
        auto stats = d.readPeerStats();
        if (stats.ok()) {
          if (app.prevAt != Clock::TimePoint{}) {
            double secs = std::chrono::duration<double>(now - app.prevAt).count();
            if (secs > 0 && stats->RxBytes >= app.prevRx && stats->TxBytes >= app.prevTx) {
              s.RxRate = static_cast<double>(stats->RxBytes - app.prevRx) / secs;
              s.TxRate = static_cast<double>(stats->TxBytes - app.prevTx) / secs;
            }
          } else {
            app.baseRx = stats->RxBytes;
            app.baseTx = stats->TxBytes;
          }
          app.prevRx = stats->RxBytes;
          app.prevTx = stats->TxBytes;
          app.prevAt = now;
          s.RxBytes = stats->RxBytes >= app.baseRx ? stats->RxBytes - app.baseRx : 0;
          s.TxBytes = stats->TxBytes >= app.baseTx ? stats->TxBytes - app.baseTx : 0;
          if (stats->LastHandshake != Clock::TimePoint{} &&
              now - stats->LastHandshake < kHandshakeLive) {
            s.State = "connected";
          }
        }
        if (s.State == "connecting" && now - app.startedAt > kHandshakeWarnAfter) {
          s.Warning = app.probed ? kWarnNotResponding : kWarnWaiting;
        }
        if (s.State == "connecting" && app.want && !app.busy && !app.probed &&
            now - app.startedAt >= kGiveUpAfter) {
          app.want = false;
          app.busy = true;
          app.lastErr = kErrNoHandshake;
          s.State = "disconnecting";
          s.Warning.clear();
          jobs.push_back([&app, d] {
            Error err = d.disconnect(app);
            std::lock_guard lk2(app.mu);
            app.busy = false;
            if (err) app.lastErr += " Could not stop the tunnel: " + err.message();
          });
        }
        s.Since = unixSeconds(app.startedAt);
        break;
      }
    }
    app.tunnelUp = s.State == "connected";
    if (app.tunnelUp) app.probed = true;
    if (app.routeTesting) {
      s.Warning =
          strformat("Testing full routes: %d / %d. Checking tunnel data and internet UDP...",
                    app.testProgress.Done, app.testProgress.Total);
    }
    if (app.busy && s.State == "disconnected") s.State = "connecting";
    s.Error = app.lastErr;
    s.MTU = app.mtu;
    if (app.route && s.State != "disconnected") {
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
    if (s.State == "connected" && app.route && !app.busy && d.reportAndReplan &&
        now - app.lastReport > kReportEvery) {
      app.lastReport = now;
      jobs.push_back([&app, d] { d.reportAndReplan(app); });
    }
    s.GamesOnly = true;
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
        app.lastErr = r.error;
        s.Error = r.error;
        app.want = false;
      }
    }
    if (s.State == "connected" && !app.st.ServerAddr.empty()) {
      if (n % 2 == 0) {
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
    } else {
      s.Ping = app.previewMs;
      if (!app.previewRoute.empty() && s.Route.empty()) {
        s.Route = app.previewRoute;
        s.Estimate = app.previewMs;
      }
      if (s.State == "disconnected" && !app.st.Token.empty() && !app.previewing &&
          !app.routeTesting && d.previewBest && now - app.previewAt > kPreviewEvery) {
        app.previewing = true;
        jobs.push_back([&app, d] { d.previewBest(app); });
      }
    }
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

void monitor(core::App& app, monitorDeps d) {
  jobGroup jobs;
  d = withDefaults(app, std::move(d));
  if (!d.spawn) d.spawn = [&jobs](std::function<void()> fn) { jobs.start(std::move(fn)); };
  int64_t n = 0;
  auto next = std::chrono::steady_clock::now();
  while (true) {
    next += d.period;
    auto wait = next - std::chrono::steady_clock::now();
    if (wait > std::chrono::nanoseconds(0) && app.ctx().sleep(wait)) break;
    if (app.ctx().done()) break;
    n++;
    Status s = status(app, n, d);
    app.emit("status", Json(s));
  }
  jobs.wait();
}

}  // namespace kelvor::tunnel
