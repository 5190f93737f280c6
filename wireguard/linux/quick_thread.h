// Scheduling for the threads that carry short packets (game traffic, acknowledgements,
// handshakes) while other threads of the device move a bulk transfer.
#pragma once

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace kelvor::wg {

// The time slice asked for such a thread.
constexpr uint64_t kQuickSliceNs = 100'000;

// Gives the calling thread a short time slice where the system supports one per thread: when it
// wakes it then preempts a busy thread instead of waiting for that thread's slice to end, and it
// only ever runs briefly. Best effort: elsewhere the thread keeps the ordinary policy.
inline void preferQuickWakeups() {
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
  attr.runtime = kQuickSliceNs;
  (void)syscall(SYS_sched_setattr, 0, &attr, 0);
#endif
}

}  // namespace kelvor::wg
