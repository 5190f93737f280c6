// Entry probing wall time: one pass over 50 loopback targets against a pass over one. The
// targets are pinged all at once, so the ratio should stay near 1.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/routes/probe.h"

using namespace kelvor;
using namespace kelvor::routes;

namespace {

double passSeconds(int n) {
  std::vector<planEntry> targets;
  for (int i = 0; i < n; i++) {
    targets.push_back({"t" + std::to_string(i), "127.0.1." + std::to_string(1 + i), "IR"});
  }
  auto start = std::chrono::steady_clock::now();
  auto table = pingEntries(Context(), targets);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  int answered = 0;
  for (const auto& [name, p] : table) answered += p.Loss == 0;
  if (answered != n) std::printf("  warning: %d of %d targets answered every echo\n", answered, n);
  return took.count();
}

}  // namespace

int main() {
  constexpr int kRounds = 3;
  double one = 0, fifty = 0;
  for (int r = 0; r < kRounds; r++) {
    one += passSeconds(1);
    fifty += passSeconds(50);
  }
  one /= kRounds;
  fifty /= kRounds;
  std::printf("pingEntries  1 target : %.3f s per pass\n", one);
  std::printf("pingEntries 50 targets: %.3f s per pass\n", fifty);
  std::printf("ratio 50/1: %.2f (near 1 when all targets are probed at once)\n", fifty / one);
  return 0;
}
