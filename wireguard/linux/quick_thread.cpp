/*
 * Puts a quick thread under SCHED_FIFO or a short-slice ordinary policy and keeps checking its
 * processor share. The first beforeWait picks the mode. Each later call, once a window has passed,
 * compares the thread's CPU time with wall time through next and switches between kRealtime and
 * kDemoted. kShortSlice is never left.
 */
#include "wireguard/linux/quick_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace kelvor::wg {
namespace {

int64_t nanos(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool setRealtime() {
  sched_param p{};
  p.sched_priority = QuickThread::kPriority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

// The ordinary policy with a short slice where the system has per-thread slices; elsewhere the
// slice is ignored and the thread simply runs at the ordinary policy.
void setShortSlice() {
#ifdef SYS_sched_setattr
  struct {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.runtime = QuickThread::kSliceNs;
  // If the call succeeds, that is all; otherwise plain SCHED_OTHER at priority 0, which also takes
  // a demoted thread off SCHED_FIFO.
  if (syscall(SYS_sched_setattr, 0, &attr, 0) == 0) return;
#endif
  sched_param p{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
}

}  // namespace

QuickThread::Mode QuickThread::next(Mode now, int64_t cpuNs, int64_t wallNs) {
  if (now != Mode::kRealtime && now != Mode::kDemoted) return now;
  // With a 100 ms window, 60 ms of processor time exceeds 0.5 × 100 ms and demotes; 40 ms keeps or
  // restores kRealtime. A zero wall time never counts as over.
  bool over = wallNs > 0 && double(cpuNs) > kBudget * double(wallNs);
  return over ? Mode::kDemoted : Mode::kRealtime;
}

void QuickThread::beforeWait() {
  int64_t wall = nanos(CLOCK_MONOTONIC);
  if (mode_ == Mode::kUnset) {
    if (setRealtime()) {
      mode_ = Mode::kRealtime;
    } else {
      setShortSlice();
      mode_ = Mode::kShortSlice;
    }
    windowStart_ = wall;
    cpuAtStart_ = nanos(CLOCK_THREAD_CPUTIME_ID);
    return;
  }
  if (mode_ == Mode::kShortSlice || wall - windowStart_ < windowNs_) return;
  int64_t cpu = nanos(CLOCK_THREAD_CPUTIME_ID);
  Mode m = next(mode_, cpu - cpuAtStart_, wall - windowStart_);
  if (m != mode_) {
    // If real-time priority is refused on the way back, the thread drops to short slice for good.
    if (m == Mode::kRealtime && !setRealtime()) m = Mode::kShortSlice;
    if (m != Mode::kRealtime) setShortSlice();
    mode_ = m;
  }
  // The window restarts even when the mode stays the same.
  windowStart_ = wall;
  cpuAtStart_ = cpu;
}

QuickThread& quickThread() {
  thread_local QuickThread t;
  return t;
}

}  // namespace kelvor::wg
