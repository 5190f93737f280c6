#include "client/tunnel/connection.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "client/core/app.h"

namespace kelvor::tunnel {

bool connectRequestedLocked(core::App& app) {
  if (app.busy || app.want || app.tunnelUp) return false;
  app.want = true;
  app.busy = true;
  app.lastErr.clear();
  wakeMonitor(app);
  return true;
}

void attemptStartedLocked(core::App& app, Clock::TimePoint now) {
  app.tunnelUp = false;
  app.probed = false;
  app.startedAt = now;
  app.pingMs = -1;
  app.liveSamples.clear();
  app.baseRx = app.baseTx = app.prevRx = app.prevTx = 0;
  app.prevAt = Clock::TimePoint{};
}

bool connectStillWantedLocked(const core::App& app, const std::string& token) {
  return app.want && app.st.Token == token;
}

void connectEndedLocked(core::App& app, bool failed) {
  if (failed) app.want = false;
  app.busy = false;
  wakeMonitor(app);
}

void disconnectRequestedLocked(core::App& app) {
  app.want = false;
  app.tunnelUp = false;
  wakeMonitor(app);
}

bool serviceGoneLocked(core::App& app, const Error& reason) {
  // While an operation runs the service comes and goes under its control (a connect replaces
  // it, the give-up removes it); the operation decides how the connection ends.
  if (!app.want || app.busy) return false;
  app.want = false;
  if (reason) app.lastErr = reason.message();
  return true;
}

void connectionFailedLocked(core::App& app, const std::string& why) {
  app.want = false;
  app.lastErr = why;
}

void handshakeObservedLocked(core::App& app, bool live) {
  app.tunnelUp = live;
  if (live) app.probed = true;
}

bool attemptGivenUpLocked(core::App& app, const std::string& why) {
  if (!app.want || app.busy || app.probed) return false;
  app.want = false;
  app.busy = true;
  app.lastErr = why;
  return true;
}

void giveUpEndedLocked(core::App& app, const Error& stopErr) {
  app.busy = false;
  if (stopErr) app.lastErr += " Could not stop the tunnel: " + stopErr.message();
  wakeMonitor(app);
}

namespace {

// The monitors waiting for a wake. Its mutex is a leaf: steps take it with App::mu held, and
// nothing is taken while it is held.
struct wakeBoard {
  std::mutex mu;
  std::condition_variable cv;
  std::map<const core::App*, bool> woken;  // guarded by mu: one entry per running monitor
};

wakeBoard& board() {
  static auto* b = new wakeBoard();
  return *b;
}

}  // namespace

void wakeMonitor(const core::App& app) {
  wakeBoard& b = board();
  std::lock_guard lk(b.mu);
  auto it = b.woken.find(&app);
  if (it == b.woken.end()) return;
  it->second = true;
  b.cv.notify_all();
}

monitorWake::monitorWake(const core::App& app) : app_(app) {
  wakeBoard& b = board();
  std::lock_guard lk(b.mu);
  b.woken[&app_] = false;
}

monitorWake::~monitorWake() {
  wakeBoard& b = board();
  std::lock_guard lk(b.mu);
  b.woken.erase(&app_);
}

bool monitorWake::waitUntil(const Context& ctx, std::chrono::steady_clock::time_point until) {
  wakeBoard& b = board();
  uint64_t onDone = ctx.onDone([&b] {
    std::lock_guard lk(b.mu);
    b.cv.notify_all();
  });
  bool woken;
  {
    std::unique_lock lk(b.mu);
    b.cv.wait_until(lk, until, [&] { return b.woken[&app_] || ctx.done(); });
    woken = b.woken[&app_];
    b.woken[&app_] = false;
  }
  ctx.removeOnDone(onDone);
  return woken;
}

}  // namespace kelvor::tunnel
