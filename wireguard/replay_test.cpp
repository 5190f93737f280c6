/*
 * Table-driven checks of the replay window's accept rule, plus a reordering run in which every
 * counter in a span is taken exactly once and then refused.
 */
#include "wireguard/replay.h"

#include <gtest/gtest.h>

namespace kelvor::wg {
namespace {

TEST(ReplayWindowTest, Cases) {
  constexpr uint64_t kLimit = UINT64_MAX - (uint64_t(1) << 13);
  // W is the furthest a counter may lag behind the highest one. After W+5, counter 5 lags exactly
  // W and passes, while 4 lags W+1 and is refused.
  constexpr uint64_t W = ReplayWindow::kSize;
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first and repeat", {{0, true}, {0, false}, {1, true}, {1, false}}},
      {"out of order inside the window", {{10, true}, {5, true}, {7, true}, {5, false}, {9, true}}},
      {"oldest still inside", {{W + 5, true}, {5, true}, {4, false}, {5, false}}},
      {"jump clears old bits", {{1, true}, {1 + 3 * W, true}, {1, false}, {2 + 2 * W, true}}},
      {"block boundaries", {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}}},
      {"far jump then near", {{100000, true}, {100000 - W, true}, {100000 - W - 1, false}}},
      {"at the limit", {{kLimit - 1, true}, {kLimit, false}, {kLimit + 5, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.counter);
      EXPECT_EQ(w.accept(s.counter, kLimit), s.accepted);
    }
  }
}

TEST(ReplayWindowTest, EveryCounterOnceUnderReordering) {
  ReplayWindow w;
  // Deliver 0..4095 in reversed blocks of 100: all new, each accepted exactly once.
  int accepted = 0;
  // Each counter arrives at most 99 behind the highest seen so far, well inside the 1984-counter
  // window, so none is refused.
  for (uint64_t base = 0; base < 4096; base += 100)
    for (uint64_t i = 100; i-- > 0;)
      if (base + i < 4096) accepted += w.accept(base + i, UINT64_MAX);
  EXPECT_EQ(accepted, 4096);
  // All of these were accepted above, so each now counts as a repeat.
  for (uint64_t c = 4096 - 1000; c < 4096; c++) EXPECT_FALSE(w.accept(c, UINT64_MAX));
}

}  // namespace
}  // namespace kelvor::wg
