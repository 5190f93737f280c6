/*
 * Runs the app-router worker. serveAppRouter waits for the tunnel adapter to exist, be up and
 * carry the configured addresses. It then adds on-link routes, writes the engine document and
 * starts the engine contained, and polls it in a loop. Each poll re-reads the configuration,
 * applies split DNS when the domain list changes and writes stats. Owners declared in order
 * (routes, engine, DNS guard) are destroyed in reverse on every return, so the DNS rules go first,
 * then the engine, then the routes. runAppRouterService reports a failure that was not a
 * cancellation in the stats and stops the tunnel service; awaitRouterRevision lets the writer of a
 * configuration wait for it to be acknowledged.
 */
#include "client/approuting/worker.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "client/approuting/app_list.h"
#include "client/approuting/catalog.h"
#include "client/approuting/splitdns.h"
#include "client/core/files.h"
#include "client/core/portable.h"
#include "client/core/version.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "platform/file.h"
#include "platform/fileio.h"
#include "platform/folders.h"
#include "platform/job.h"
#include "platform/netinfo.h"
#include "platform/service_manager.h"
#include "platform/termination.h"

namespace kelvor::approuting {

namespace {

constexpr const char* kServiceName = "WireGuardTunnel$Kelvor";

// The joined text is only a comparison key for the last applied list; {"a.example","b.example"}
// gives "a.example,b.example", and an empty list gives "", which still differs from an unset
// appliedDomains.
std::string joinDomains(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& d : list) {
    if (!out.empty()) out += ",";
    out += d;
  }
  return out;
}

// Linear search using equalFold; an empty list gives false.
bool hasAddress(const std::vector<std::string>& list, const std::string& a) {
  for (const auto& x : list) {
    if (equalFold(x, a)) return true;
  }
  return false;
}

// The engine as the worker owns it: stopped politely, and when it had to be killed (or was
// killed by someone else) its routing is removed by the engine's own clean-up.
class engineRun {
 public:
  // The engine path is kept so that cleanup can start the same executable with the "cleanup"
  // argument.
  engineRun(platform::ContainedProcess p, std::string enginePath, std::chrono::milliseconds grace)
      : p_(std::move(p)), path_(std::move(enginePath)), grace_(grace) {}
  ~engineRun() { stop(); }
  platform::ContainedProcess& process() { return p_; }
  void stop() {
    // A pid of 0 or an earlier stop returns at once, so the explicit stops in serveAppRouter and
    // this class's destructor terminate the process at most once.
    if (p_.pid() == 0 || stopped_) return;
    stopped_ = true;
    auto [code, killed] = p_.terminate(grace_);
    // terminate waits up to grace_ for a polite end; a kill, or an exit code of 128 or more, is
    // treated alike and triggers the engine's clean-up run.
    if (killed || code >= 128) cleanup();
  }

 private:
  void cleanup() {
    platform::containedOptions o;
    o.path = path_;
    o.args = {"cleanup"};
    // Failures are only logged because stop also runs from the destructor, which cannot report;
    // the clean-up run gets at most 10 seconds.
    auto c = platform::ContainedProcess::start(o);
    if (!c.ok()) {
      logf("app router: engine clean-up: %s", c.error().message().c_str());
      return;
    }
    if (!c->wait(std::chrono::seconds(10))) logf("app router: engine clean-up did not finish");
  }
  platform::ContainedProcess p_;
  std::string path_;
  std::chrono::milliseconds grace_;
  bool stopped_ = false;
};

// Routes added on the tunnel adapter, removed on every way out.
class onLinkRoutes {
 public:
  // Deletes in the reverse order of adding; errors are dropped because a destructor cannot return
  // them.
  ~onLinkRoutes() {
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
      (void)platform::deleteOnLinkRoute(kTunnelAdapter, it->first, it->second);
    }
  }
  // Only a route that was actually added is recorded, so a failed add is never deleted later,
  // while earlier routes still are.
  Error add(const std::string& prefix, uint32_t metric) {
    if (Error e = platform::addOnLinkRoute(kTunnelAdapter, prefix, metric)) return e;
    added_.emplace_back(prefix, metric);
    return Error();
  }

 private:
  std::vector<std::pair<std::string, uint32_t>> added_;
};

// Waits on ctx until ready() or the deadline; `what` when the deadline passes first.
Error waitFor(const Context& ctx, const Context& limit, std::chrono::milliseconds step,
              const std::function<bool()>& ready, const char* what) {
  // ready() is checked first so a condition that already holds wins. ctx is checked before limit
  // because limit derives from ctx and ends with it; a cancellation then reports ctx's error
  // instead of `what`.
  for (;;) {
    if (ready()) return Error();
    if (ctx.done()) return ctx.err();
    if (limit.done()) return Error::make(what);
    (void)limit.sleep(step);
  }
}

}  // namespace

// The clock stays null, so serveAppRouter falls back to systemClock; all four files live in the
// given folder.
serveDeps systemServeDeps(const std::string& folder) {
  serveDeps d;
  d.enginePath = appRouterEngine();
  d.documentPath = platform::joinPath(folder, "app-router-engine.json");
  d.statsPath = platform::joinPath(folder, "app-router-stats.json");
  d.logPath = platform::joinPath(folder, "app-router.log");
  d.configPath = platform::joinPath(folder, "app-router.json");
  d.applyDNS = [](const std::vector<std::string>& list) { return applyAppDNS(list); };
  d.removeDNS = [] { return removeNRPT(); };
  d.running = [] { return runningProcessPaths(); };
  return d;
}

// Every check runs before any write, so false leaves inForce untouched. Revisions may be equal but
// not lower; the ID sets must match exactly. Only Enabled and Downloads are copied, matched by ID:
// in force g1,g2 at revision 3 and fresh g2(enabled),g1 at revision 4 give g2 enabled at revision
// 4.
bool applyPreferenceRevision(appRouterConfig& inForce, const appRouterConfig& fresh) {
  if (fresh.Controller != inForce.Controller || fresh.Secret != inForce.Secret) return false;
  if (fresh.Revision < inForce.Revision) return false;
  if (fresh.Policy.Apps.size() != inForce.Policy.Apps.size()) return false;
  std::set<std::string> ids;
  for (const auto& a : fresh.Policy.Apps) {
    // Duplicates are refused here; with equal counts this plus the lookup below makes the ID sets
    // equal.
    if (!ids.insert(a.ID).second) return false;
  }
  std::vector<const appDefinition*> match;
  for (const auto& mine : inForce.Policy.Apps) {
    const appDefinition* found = nullptr;
    for (const auto& f : fresh.Policy.Apps) {
      if (f.ID == mine.ID) found = &f;
    }
    if (!found || !sameDefinition(mine, *found)) return false;
    match.push_back(found);
  }
  // match[i] was pushed in inForce order, so it lines up with Apps[i].
  for (size_t i = 0; i < inForce.Policy.Apps.size(); ++i) {
    inForce.Policy.Apps[i].Enabled = match[i]->Enabled;
    inForce.Policy.Apps[i].Downloads = match[i]->Downloads;
  }
  inForce.Revision = fresh.Revision;
  return true;
}

Error serveAppRouter(const Context& ctx, appRouterConfig& cfg, const serveDeps& d) {
  const Clock& clock = d.clock ? *d.clock : systemClock();
  if (cfg.Interface.empty() || cfg.NormalIPv4.empty() || cfg.IPv4.empty() ||
      cfg.Controller.empty() || cfg.Secret.empty()) {
    return Error::make("incomplete app routing configuration");
  }
  appRouterStats first;
  // Overwrites the stats file with a default record before any waiting, so stats from an earlier
  // run are replaced.
  saveAppRouterStats(first, d.statsPath, clock);

  {
    // One timeout covers both waits; the second only gets what the first left of adapterLimit.
    auto [limit, cancel] = withTimeout(ctx, d.adapterLimit);
    Error e = waitFor(
        ctx, limit, d.step, [] { return platform::interfaceIndex(kTunnelAdapter).has_value(); },
        "gaming adapter did not start");
    if (!e) {
      e = waitFor(
          ctx, limit, d.step,
          [&cfg] {
            // The runner gives the adapter its addresses before it sets the link up; routes
            // on a link that is still down are refused, so both are waited for.
            auto index = platform::interfaceIndex(kTunnelAdapter);
            if (!index) return false;
            auto link = platform::interfaceByIndex(*index);
            if (!link.ok() || !link->up) return false;
            auto list = platform::interfaceAddresses(kTunnelAdapter);
            return list.ok() && hasAddress(*list, cfg.IPv4) &&
                   (cfg.IPv6.empty() || hasAddress(*list, cfg.IPv6));
          },
          "gaming adapter addresses did not become ready");
    }
    // Released before the error check so the timer ends on both paths.
    cancel();
    if (e) return e;
  }

  onLinkRoutes routes;
  if (Error e = routes.add("0.0.0.0/0", 50000)) return e;
  const bool server6 = cfg.ServerAddress.find(':') != std::string::npos;
  if (Error e = routes.add(cfg.ServerAddress + (server6 ? "/128" : "/32"), 0)) return e;
  if (!cfg.IPv6.empty()) {
    if (Error e = routes.add("::/0", 50000)) return e;
  }

  auto doc = appRouterDocument(cfg, d.enginePath);
  if (!doc.ok()) return doc.error();
  if (Error e = core::writeFileAtomic(d.documentPath, encodeRouterDocument(*doc))) {
    return Error::wrap("write engine document: ", e);
  }

  platform::containedOptions opt;
  opt.path = d.enginePath;
  opt.args = {"run", "-c", d.documentPath};
  opt.outputPath = d.logPath;
  // Once wrapped in engineRun below, every return stops the engine.
  auto started = platform::ContainedProcess::start(opt);
  if (!started.ok()) return started.error();
  engineRun engine(std::move(*started), d.enginePath, d.engineGrace);
  // From here on every way out removes the DNS rules; the engine and the routes go with their
  // owners above.
  struct dnsGuard {
    // Declared after `engine`, so on return the DNS rules are removed before the engine is
    // stopped.
    const serveDeps& d;
    ~dnsGuard() {
      if (d.removeDNS) (void)d.removeDNS();
    }
  } dns{d};

  // Built once from the engine's pid and used only until the first successful poll.
  const listenerCheck owned = processListener(engine.process().pid());
  bool trusted = false;
  appTrafficTracker tracker;
  pollSources src;
  src.running = d.running;
  src.clock = &clock;
  int failures = 0;
  std::optional<std::string> appliedDomains;
  Error lastPollError;
  // Until the engine first answers, it is asked every step instead of every poll, so that the
  // connection is ready the moment the engine is; failures still count once per poll period,
  // which keeps the time an engine gets to come up.
  bool answered = false;
  auto lastCounted = std::chrono::steady_clock::now();
  for (;;) {
    // Before the first answer the wait is the shorter of step and poll: 100 ms against 1000 ms
    // with the defaults.
    if (ctx.sleep(answered ? d.poll : std::min(d.poll, d.step))) {
      engine.stop();
      return ctx.err();
    }
    // A zero wait only checks whether the engine has already exited.
    if (auto code = engine.process().wait(std::chrono::milliseconds(0))) {
      engine.stop();
      if (*code == 0) return Error::make("routing helper exited");
      return Error::format("routing helper exited: exit status %d", *code);
    }
    // An unreadable file or a refused revision leaves cfg as it is in force.
    if (auto fresh = readAppRouterConfig(d.configPath); fresh.ok()) {
      (void)applyPreferenceRevision(cfg, *fresh);
    }
    appRouterStats stats;
    // Until the listener on the controller's port is known to be the engine's, nothing is sent
    // to it: another local program may have taken the port first.
    listenerCheck check = trusted ? listenerCheck([](uint16_t) { return Error(); }) : owned;
    Error err = routerConnections(ctx, tracker, cfg, check, src, stats);
    if (err) {
      lastPollError = err;
      const auto now = std::chrono::steady_clock::now();
      // Before the first answer, failures within one poll period count once; with poll 1000 ms and
      // step 100 ms, ten failures in a second count as one, so 10 allowed failures give about ten
      // seconds.
      if (!answered && now - lastCounted < d.poll) continue;
      lastCounted = now;
      if (++failures >= d.failuresAllowed) {
        logf("app router: last poll: %s", err.message().c_str());
        engine.stop();
        return Error::make("routing helper did not become ready; see app-router.log");
      }
      continue;
    }
    trusted = true;
    answered = true;
    std::vector<std::string> domains = policyDNSDomains(cfg.Policy);
    std::string joined = joinDomains(domains);
    // Also true on the first success, since appliedDomains starts unset; a missing applyDNS counts
    // as success.
    if (!appliedDomains || *appliedDomains != joined) {
      if (Error e = d.applyDNS ? d.applyDNS(domains) : Error()) {
        engine.stop();
        return Error::wrap("App DNS setup: ", e);
      }
      appliedDomains = joined;
    }
    stats.AppliedRevision = cfg.Revision;
    saveAppRouterStats(stats, d.statsPath, clock);
    // Reset on every success, so only consecutive failures end serving.
    failures = 0;
  }
}

void runAppRouterService(const Context& parent, const std::string& folder) {
  auto [ctx, cancel] = withCancel(parent);
  // A polite end from outside (the service going away) is a cancellation like the closed pipe.
  auto watch = platform::TerminationWatch::start([cancel = cancel] { cancel(); });
  serveDeps d = systemServeDeps(folder);
  auto text = platform::readWholeFile(d.configPath);
  // A missing configuration ends quietly, with no stats and no service stop; other read errors go
  // through the report below.
  if (!text.ok() && platform::isNotExist(text.error())) return;
  appRouterConfig cfg;
  Error err;
  if (!text.ok()) {
    err = text.error();
  } else if (auto j = decodeDocument(*text); !j.ok()) {
    err = j.error();
  } else if (auto c = appRouterConfigFromJson(*j); !c.ok()) {
    err = c.error();
  } else {
    cfg = std::move(*c);
    err = serveAppRouter(ctx, cfg, d);
  }
  // Success or cancellation ends without a report or a service stop.
  if (!err || ctx.done()) return;
  logf("app router: %s", err.message().c_str());
  appRouterStats s;
  // When decoding failed, cfg is still default-constructed, so the session ID is that of an empty
  // configuration.
  s.SessionID = routerSessionID(cfg);
  s.Error = "App routing stopped: " + err.message();
  saveAppRouterStats(s, d.statsPath, systemClock());
  // The tunnel service is stopped; a failure to reach the manager or open the service ends
  // silently.
  auto m = platform::systemServiceControl().connect(platform::ManagerAccess::kAll);
  if (!m.ok()) return;
  auto svc = (*m)->open(kServiceName, platform::ServiceAccess::kAll);
  if (!svc.ok()) return;
  (void)(*svc)->stop();
}

Result<std::function<void()>> startAppRouterWorker(const std::string& folder,
                                                   const std::string& exe) {
  // Only the file's existence is checked here; its content is read by the worker.
  const std::string config = platform::joinPath(folder, "app-router.json");
  auto info = platform::fileInfo(config);
  if (!info.ok()) {
    if (platform::isNotExist(info.error())) return std::function<void()>([] {});
    return Error::wrap("app router configuration: ", info.error());
  }
  platform::containedOptions opt;
  opt.path = exe;
  opt.args = {"/app-router", folder};
  opt.stdinPipe = true;
  // One log per session: the worker's lines first, then the engine's, appended behind them.
  opt.outputPath = platform::joinPath(folder, "app-router.log");
  // The empty file is created through the protected writer before truncateOutput opens it.
  if (core::isPortableEdition()) {
    // The portable machine folder holds nothing that did not come through its writer.
    if (Error err = core::writeProtectedPortableFile(opt.outputPath, "")) {
      return Error::wrap("start app-router worker: ", err);
    }
  }
  opt.truncateOutput = true;
  auto child = platform::ContainedProcess::start(opt);
  if (!child.ok()) return Error::wrap("start app-router worker: ", child.error());
  // Shared so the returned std::function stays copyable. Stop closes the pipe, waits 5 seconds,
  // kills the group if needed, then replaces the process with an empty one.
  auto owned = std::make_shared<platform::ContainedProcess>(std::move(*child));
  return std::function<void()>([owned] {
    owned->closeStdin();
    if (!owned->wait(std::chrono::seconds(5))) owned->killGroup();
    *owned = platform::ContainedProcess();
  });
}

Error awaitRouterRevision(
    const Context& ctx, const appRouterConfig& written,
    const std::function<Result<appRouterStats>()>& read, const Clock& clock,
    std::chrono::milliseconds limit,
    const std::function<Error(const Context&, std::chrono::milliseconds)>& sleep) {
  // The deadline is taken from the injected clock once, before the first read.
  const std::string session = routerSessionID(written);
  const auto deadline = clock.now() + limit;
  auto fail = [](const Error& cause) {
    return Error::wrap("App routing did not acknowledge the change: ", cause);
  };
  for (;;) {
    // A failed read or another session's stats are skipped, their error included.
    if (auto s = read(); s.ok() && s->SessionID == session) {
      // This session's error is returned as it stands, not wrapped.
      if (!s->Error.empty()) return Error::make(s->Error);
      const int64_t now = unixSeconds(clock.now());
      // Fresh means under 5 seconds old: with now 1000, Updated 996 passes and 995 does not.
      if (s->Ready && s->AppliedRevision == written.Revision && now - s->Updated < 5) {
        return Error();
      }
    }
    if (ctx.done()) return fail(ctx.err());
    if (clock.now() >= deadline) return fail(kDeadlineExceeded());
    // A sleep error ends the wait only when ctx is done; otherwise the loop goes on.
    if (Error e = sleep(ctx, std::chrono::milliseconds(50)); e && ctx.done()) {
      return fail(ctx.err());
    }
  }
}

// Uses kAckLimit (8 seconds), the system clock and real sleeps.
Error waitAppRouterRevision(const Context& ctx, const appRouterConfig& written) {
  return awaitRouterRevision(
      ctx, written, [] { return loadAppRouterStats(); }, systemClock(), kAckLimit,
      [](const Context& c, std::chrono::milliseconds d) { return c.sleep(d); });
}

}  // namespace kelvor::approuting
