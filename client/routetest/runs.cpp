/*
 * Decides which routes a test run covers and drives the probes over them. filteredTestPlan narrows
 * a plan to the routes asked for, and exitGroups splits the allowed routes by exit key. scanPaths
 * starts one thread per group; each thread first takes a slot from slotPool, then probes its
 * routes in order, asking the idle check before each one. The context's done hook wakes the pool's
 * condition variable, so a cancel releases waiting workers. scanPaths joins every thread before it
 * returns, which keeps the groups and the pool alive as long as any worker uses them.
 */
#include "client/routetest/runs.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvor::routetest {

// An id wins over the other arguments: with an id, entry and kind are not looked at, so the id of
// a route from another entry still matches. A kind other than "direct" or "via" filters nothing.
routes::plan filteredTestPlan(const routes::plan& p, const std::string& id,
                              const std::string& entry, const std::string& kind) {
  routes::plan out;
  out.Entries = p.Entries;
  out.Generated = p.Generated;
  for (const auto& r : p.Routes) {
    if (!routes::allowedRoute(p, r)) continue;
    if (!id.empty()) {
      if (r.ID != id) continue;
    } else {
      if (!entry.empty() && r.Entry != entry) continue;
      if (kind == "direct" && !r.Via.empty()) continue;
      if (kind == "via" && r.Via.empty()) continue;
    }
    out.Routes.push_back(r);
  }
  return out;
}

std::vector<std::vector<routes::planRoute>> exitGroups(const routes::plan& p) {
  std::vector<std::vector<routes::planRoute>> groups;
  std::map<std::string, size_t> byKey;
  for (const auto& r : p.Routes) {
    if (!routes::allowedRoute(p, r)) continue;
    // emplace keeps the first index stored for a key, so keys A, B, A give groups [[r1, r3],
    // [r2]]; a group is opened only for a key not seen yet.
    auto [it, added] = byKey.emplace(r.ExitPubkey, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(r);
  }
  return groups;
}

namespace {

// Probe slots that a worker gives up waiting for when the run ends. The wake-up hook may run on
// the cancelling thread after the pool has gone, so what it touches is shared with it.
class slotPool {
 public:
  slotPool(const Context& ctx, int n) : ctx_(ctx), s_(std::make_shared<shared>()) {
    s_->free = n;
    wake_ = ctx_.onDone([s = s_] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
  }
  ~slotPool() { ctx_.removeOnDone(wake_); }
  bool take() {
    std::unique_lock lk(s_->mu);
    // done is checked again after the wait: once ctx ends, take fails even when a slot is free, so
    // no group starts after a cancel.
    s_->cv.wait(lk, [this] { return s_->free > 0 || ctx_.done(); });
    if (ctx_.done()) return false;
    s_->free--;
    return true;
  }
  void give() {
    std::lock_guard lk(s_->mu);
    s_->free++;
    s_->cv.notify_one();
  }

 private:
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    int free = 0;  // guarded by mu
  };
  Context ctx_;
  std::shared_ptr<shared> s_;
  uint64_t wake_ = 0;
};

routes::pathResult busyResult(const Error& err) {
  routes::pathResult r;
  r.State = "cancelled";
  r.Reason = err.message();
  r.RTT = r.P95 = r.Loss = r.Jitter = 0;
  r.PacketSize = 0;
  return r;
}

}  // namespace

void scanPaths(const Context& ctx, const routes::plan& p, const recordFunc& record,
               const std::string& privateKey, const probeDevice& dev, const probeFunc& probe,
               const idleFunc& idle, int slots) {
  auto groups = exitGroups(p);
  slotPool pool(ctx, slots);
  std::vector<std::thread> workers;
  workers.reserve(groups.size());
  for (const auto& group : groups) {
    // The slot is held for the whole group, so routes of one exit never overlap. At most slots
    // groups probe at once. A worker that gets no slot records nothing for its routes.
    workers.emplace_back([&, &group = group] {
      if (!pool.take()) return;
      for (const auto& r : group) {
        if (ctx.done()) break;
        if (Error err = idle()) {
          record(r.ID, busyResult(err));
          break;
        }
        record(r.ID, probe(ctx, privateKey, dev, r));
      }
      pool.give();
    });
  }
  for (auto& w : workers) w.join();
}

}  // namespace kelvor::routetest
