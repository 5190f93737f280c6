// The sliding replay window of transport counters: a counter is accepted once, and only while
// it is newer than the highest accepted counter minus the window. Check only after the packet
// authenticated, so forged counters cannot move the window.
#pragma once

#include <array>
#include <cstdint>

namespace kelvor::wg {

class ReplayWindow {
 public:
  static constexpr uint64_t kWindowBits = 2048;
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kBlocks = kWindowBits / kBlockBits;
  // Counters accepted behind the highest one: the ring keeps one block as slack.
  static constexpr uint64_t kSize = kWindowBits - kBlockBits;

  // True when counter is new (and records it); false for a repeat, a counter too old or one at
  // or above limit.
  bool accept(uint64_t counter, uint64_t limit);
  void reset() {
    last_ = 0;
    ring_.fill(0);
  }

 private:
  uint64_t last_ = 0;  // highest accepted counter + 1 (0 = none yet)
  std::array<uint64_t, kBlocks> ring_{};
};

}  // namespace kelvor::wg
