/*
 * Tracks accepted counters as bits, each counter shifted up by one, in a ring of 64-bit blocks.
 * Moving forward clears only the blocks the window skipped over.
 */
#include "wireguard/replay.h"

namespace kelvor::wg {

bool ReplayWindow::accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index = counter + 1;  // shifted so that last_ == 0 means "nothing yet"
  uint64_t block = index / kBlockBits;
  if (index > last_) {
    uint64_t current = last_ / kBlockBits;
    uint64_t diff = block - current;
    // Capping at kBlocks clears the whole ring once, however far the counter jumps.
    if (diff > kBlocks) diff = kBlocks;
    for (uint64_t i = 1; i <= diff; i++) ring_[(current + i) % kBlocks] = 0;
    last_ = index;
  } else if (last_ - index > kSize) {
    return false;
  }
  uint64_t bit = uint64_t(1) << (index % kBlockBits);
  uint64_t& word = ring_[block % kBlocks];
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace kelvor::wg
