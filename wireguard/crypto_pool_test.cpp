// The batch runner: every index exactly once, from one caller or from several at once.
#include "wireguard/crypto_pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvor::wg {
namespace {

TEST(CryptoPoolTest, EveryIndexOnceWhateverTheCallers) {
  for (size_t workers : {size_t(0), size_t(1), size_t(3)}) {
    SCOPED_TRACE(workers);
    CryptoPool pool(workers);
    EXPECT_EQ(pool.workers(), workers);
    // Two callers at once: the one that finds the pool busy runs its batch alone.
    auto caller = [&pool](size_t n, int rounds) {
      std::vector<std::atomic<int>> hits(n);
      for (int r = 0; r < rounds; r++) {
        auto fn = [&](size_t i) { hits[i].fetch_add(1); };
        pool.run(n, fn);
      }
      for (size_t i = 0; i < n; i++) ASSERT_EQ(hits[i].load(), rounds) << i;
    };
    std::thread other([&] { caller(37, 300); });
    caller(64, 300);
    caller(1, 10);  // a single item: on the caller alone
    caller(0, 1);
    other.join();
  }
}

}  // namespace
}  // namespace kelvor::wg
