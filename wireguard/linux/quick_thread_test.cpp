// The short packet threads' scheduling: real-time priority within the processor budget, the
// ordinary policy after a window over it, back again after a window under it.
#include "wireguard/linux/quick_thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <thread>

namespace kelvor::wg {
namespace {

using Mode = QuickThread::Mode;

TEST(QuickThreadTest, BudgetDecidesThePriority) {
  constexpr int64_t kWall = 100'000'000;
  struct Case {
    Mode now;
    double share;
    Mode want;
  } cases[] = {
      {Mode::kRealtime, 0.2, Mode::kRealtime},     {Mode::kRealtime, 0.49, Mode::kRealtime},
      {Mode::kRealtime, 0.51, Mode::kDemoted},     {Mode::kRealtime, 1.0, Mode::kDemoted},
      {Mode::kDemoted, 0.9, Mode::kDemoted},       {Mode::kDemoted, 0.1, Mode::kRealtime},
      {Mode::kShortSlice, 0.0, Mode::kShortSlice}, {Mode::kShortSlice, 1.0, Mode::kShortSlice},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.share);
    EXPECT_EQ(QuickThread::next(c.now, int64_t(c.share * kWall), kWall), c.want);
  }
}

int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// On a thread of its own, with a 20 ms window: busy for a whole window, then idle for one.
TEST(QuickThreadTest, AThreadOverItsBudgetLosesThePriorityUntilItIsBackUnder) {
  constexpr int64_t kWindow = 20'000'000;
  std::thread([&] {
    QuickThread q(kWindow);
    q.beforeWait();
    if (q.mode() == Mode::kShortSlice) {
      // Not allowed here (not root): the ordinary policy, and it stays so.
      EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
      return;
    }
    ASSERT_EQ(q.mode(), Mode::kRealtime);
    EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO);
    int64_t start = threadCpuNs();
    while (threadCpuNs() - start < kWindow + kWindow / 4) {
    }
    q.beforeWait();
    EXPECT_EQ(q.mode(), Mode::kDemoted);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    std::this_thread::sleep_for(std::chrono::nanoseconds(kWindow + kWindow / 4));
    q.beforeWait();
    EXPECT_EQ(q.mode(), Mode::kRealtime);
    EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO);
  }).join();
}

}  // namespace
}  // namespace kelvor::wg
