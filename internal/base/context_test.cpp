#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvor {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithCause) {
  auto [parent, cancel] = withCancel(Context());
  auto [child, childCancel] = withCancel(parent);
  Error why = Error::make("window closed");
  EXPECT_FALSE(child.done());
  cancel(why);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(isError(child.err(), kCanceled()));
  EXPECT_TRUE(isError(child.cause(), why));
  // Cancelling a child leaves the parent alone.
  auto [p2, c2] = withCancel(Context());
  auto [ch2, cc2] = withCancel(p2);
  cc2();
  EXPECT_TRUE(ch2.done());
  EXPECT_FALSE(p2.done());
  c2();
}

TEST(Context, DeadlineEndsWaitsAndChildrenInherit) {
  auto [ctx, cancel] = withTimeout(Context(), 50ms);
  auto [child, cc] = withTimeout(ctx, 1h);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *ctx.deadline());
  auto start = std::chrono::steady_clock::now();
  Error e = child.sleep(10s);
  EXPECT_TRUE(isError(e, kDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto [past, pc] = withTimeout(Context(), -1s);
  EXPECT_TRUE(past.done());
}

TEST(Context, SleepIsInterruptedAndOnDoneRuns) {
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<int> calls{0};
  uint64_t id = ctx.onDone([&] { calls++; });
  uint64_t removed = ctx.onDone([&] { calls += 100; });
  ctx.removeOnDone(removed);
  EXPECT_NE(id, 0u);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(isError(ctx.sleep(30s), kCanceled()));
  t.join();
  EXPECT_EQ(calls.load(), 1);
  // After the end a new callback runs at once.
  ctx.onDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  // A plain sleep that runs out reports no error.
  EXPECT_FALSE(Context().sleep(1ms));
}

// Children made while their parent ends on another thread: every child ends with the parent's
// cause. Under ThreadSanitizer this also checks that the child's record of its hook in the
// parent is never written and read at the same time.
TEST(Context, ChildrenMadeWhileTheParentEnds) {
  for (int round = 0; round < 200; round++) {
    auto [parent, cancel] = withCancel(Context());
    Error why = Error::make("shutting down");
    std::atomic<bool> go{false}, ended{false};
    std::thread ender([&go, &ended, c = cancel, why] {
      while (!go.load()) {
      }
      c(why);
      ended = true;
    });
    // Children are made until the parent has ended, so some are made while it ends. The flag
    // is not the parent's own state: asking the parent would order this thread after the
    // parent's end and hide the moment under test.
    std::vector<Context> kept;
    go = true;
    for (int i = 0; !ended.load() || i < 4; i++) {
      auto [child, cc] = withCancel(parent);
      if (i % 2) {
        kept.push_back(child);
      } else {
        auto [grandchild, gc] = withCancel(child);
        gc();
      }
    }
    ender.join();
    for (const auto& c : kept) {
      EXPECT_TRUE(c.done());
      EXPECT_TRUE(isError(c.cause(), why));
    }
  }
}

}  // namespace
}  // namespace kelvor
