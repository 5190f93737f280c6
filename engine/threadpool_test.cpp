#include "engine/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace kelvor::engine {
namespace {

using namespace std::chrono_literals;

TEST(EngineThreadPool, ReusesAnIdleThread) {
  ThreadPool pool(10s, 64);
  std::thread::id first, second;
  std::latch a(1), b(1);
  ASSERT_TRUE(pool.run([&] {
    first = std::this_thread::get_id();
    a.count_down();
  }));
  a.wait();
  // The first thread is idle once its work returned; wait for that before the second run.
  while (pool.idleThreads() != 1) std::this_thread::yield();
  ASSERT_TRUE(pool.run([&] {
    second = std::this_thread::get_id();
    b.count_down();
  }));
  b.wait();
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.threads(), 1);
}

// Work that blocks until all of it runs needs a thread each: the pool never queues it behind
// a busy thread.
TEST(EngineThreadPool, BlockingWorkGetsAThreadEach) {
  ThreadPool pool(10s, 64);
  constexpr int kWork = 20;
  std::latch all(kWork);
  std::atomic<int> done{0};
  for (int i = 0; i < kWork; i++) {
    ASSERT_TRUE(pool.run([&] {
      all.arrive_and_wait();
      done++;
    }));
  }
  while (done.load() < kWork) std::this_thread::yield();
  EXPECT_EQ(pool.threads(), kWork);
}

// At the ceiling, work that finds no idle thread is refused, not queued behind busy work and
// not given a thread past the limit; a thread that becomes idle takes work again.
TEST(EngineThreadPool, RefusesWorkBeyondTheCeiling) {
  ThreadPool pool(10s, 2);
  std::latch release(1);
  std::atomic<int> started{0};
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(pool.run([&] {
      started++;
      release.wait();
    }));
  }
  bool ran = false;
  EXPECT_FALSE(pool.run([&] { ran = true; }));
  EXPECT_EQ(pool.threads(), 2);
  release.count_down();
  while (pool.idleThreads() != 2) std::this_thread::yield();
  std::latch again(1);
  EXPECT_TRUE(pool.run([&] { again.count_down(); }));
  again.wait();
  EXPECT_FALSE(ran);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(pool.threads(), 2);
}

TEST(EngineThreadPool, IdleThreadsEnd) {
  ThreadPool pool(20ms, 64);
  std::latch ran(3);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(pool.run([&] { ran.count_down(); }));
  ran.wait();
  for (int i = 0; i < 500 && pool.threads() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0);
}

}  // namespace
}  // namespace kelvor::engine
