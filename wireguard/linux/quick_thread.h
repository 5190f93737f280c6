// Scheduling for the threads that carry short packets (game traffic, acknowledgements,
// handshakes) while other threads of the device move a bulk transfer. On a loaded machine a
// woken thread of the ordinary policy may wait milliseconds for a processor; these run first,
// at the lowest real-time priority, as long as they stay within a budget of processor time.
// A thread that goes over it (a flood of short packets) runs at the ordinary policy until a
// later window finds it back under, so it can never starve the rest of the system. Where the
// system refuses real-time priority they ask for a short time slice instead, which still lets
// them preempt a busy thread when they wake.
#pragma once

#include <cstdint>

namespace kelvor::wg {

class QuickThread {
 public:
  enum class Mode { kUnset, kRealtime, kDemoted, kShortSlice };

  static constexpr int kPriority = 1;
  // The share of one processor a quick thread may take and keep its priority, and the window
  // it is measured over.
  static constexpr double kBudget = 0.5;
  static constexpr int64_t kWindowNs = 100'000'000;
  // The time slice asked for where real-time priority is refused.
  static constexpr uint64_t kSliceNs = 100'000;

  explicit QuickThread(int64_t windowNs = kWindowNs) : windowNs_(windowNs) {}

  // Called by the thread itself each time before it waits for packets: sets its policy the
  // first time, and measures its share of the processor once a window has passed.
  void beforeWait();
  Mode mode() const { return mode_; }

  // Where a thread in mode `now` goes after a window in which it used cpuNs of processor time
  // over wallNs.
  static Mode next(Mode now, int64_t cpuNs, int64_t wallNs);

 private:
  const int64_t windowNs_;
  Mode mode_ = Mode::kUnset;
  int64_t windowStart_ = 0;
  int64_t cpuAtStart_ = 0;
};

// The calling thread's own.
QuickThread& quickThread();

}  // namespace kelvor::wg
