// The app-router worker: a child of the tunnel service that waits for the tunnel adapter, adds
// the on-link routes the engine needs, writes the engine document, runs the engine, polls it
// every second, takes over the user's preference revisions, keeps the split DNS rules in step
// and reports in "app-router-stats.json". Any failure is recorded there and stops the tunnel
// service; every way out removes the DNS rules, the routes and the engine.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/approuting/controller_client.h"
#include "client/approuting/router_config.h"
#include "client/approuting/router_stats.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace kelvor::approuting {

// Service side: starts "<exe> /app-router <folder>" contained, with a pipe as its standard
// input, when the folder holds "app-router.json". The returned stop closes the pipe, waits up to
// 5 seconds and then kills the worker. Without the file: nothing starts and stop does nothing.
Result<std::function<void()>> startAppRouterWorker(const std::string& folder,
                                                   const std::string& exe);

// Worker process body: serves until ctx ends or serving fails.
void runAppRouterService(const Context& ctx, const std::string& folder);

// Everything serving touches, so tests can shorten its limits and watch its steps.
struct serveDeps {
  std::string enginePath;    // the engine executable
  std::string documentPath;  // "app-router-engine.json"
  std::string statsPath;
  std::string logPath;
  std::string configPath;  // "app-router.json", re-read every poll
  const Clock* clock = nullptr;
  std::chrono::milliseconds adapterLimit{20000};
  std::chrono::milliseconds step{100};
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds engineGrace{5000};
  int failuresAllowed = 10;
  std::function<Error(const std::vector<std::string>&)> applyDNS;  // applyAppDNS
  std::function<Error()> removeDNS;                                // removeNRPT
  std::function<std::vector<std::string>()> running;               // running process paths
};
serveDeps systemServeDeps(const std::string& folder);

Error serveAppRouter(const Context& ctx, appRouterConfig& cfg, const serveDeps& d);

// Takes the fresh configuration's choices over into the one in force when it is the same
// session's next revision of the same apps; true when it did.
bool applyPreferenceRevision(appRouterConfig& inForce, const appRouterConfig& fresh);

inline constexpr std::chrono::seconds kAckLimit{8};

// Waits for the worker to acknowledge the written configuration: its session's stats ready with
// that revision and fresh. Checks at once and every 50 ms, at most `limit` by `clock`.
Error awaitRouterRevision(
    const Context& ctx, const appRouterConfig& written,
    const std::function<Result<appRouterStats>()>& read, const Clock& clock,
    std::chrono::milliseconds limit,
    const std::function<Error(const Context&, std::chrono::milliseconds)>& sleep);
Error waitAppRouterRevision(const Context& ctx, const appRouterConfig& written);

}  // namespace kelvor::approuting
