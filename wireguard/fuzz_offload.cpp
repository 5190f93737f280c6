// Fuzz target: frames from the adapter (virtio header and packet) through checking and cutting,
// and batches of opened packets through merging. Every frame the merger makes must be one the
// cutter accepts, and cut into as many packets as went in.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wireguard/offload.h"

using namespace kelvor;
using namespace kelvor::wg;

namespace {

void splitFrame(const uint8_t* data, size_t size) {
  auto plan = planSplit(std::span<const uint8_t>(data, size));
  if (!plan.ok()) return;
  static std::vector<uint8_t> out(65536);
  for (size_t i = 0; i < plan->count; i++) {
    size_t n = writeSegment(*plan, i, out);
    if (n == 0 || n != plan->segmentLength(i)) std::abort();
  }
}

void mergeBatch(const uint8_t* data, size_t size) {
  // Packets as a length byte pair and the bytes, until the input runs out.
  std::vector<std::span<const uint8_t>> pkts;
  while (size >= 2 && pkts.size() < 128) {
    size_t len = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    pkts.emplace_back(data + 2, len);
    data += 2 + len;
    size -= 2 + len;
  }
  static Coalescer co;
  co.coalesce(pkts, true);
  std::vector<std::span<const uint8_t>> parts;
  size_t segments = 0;
  for (size_t f = 0; f < co.frames().size(); f++) {
    co.frameParts(f, pkts, parts);
    std::vector<uint8_t> frame;
    for (auto p : parts) frame.insert(frame.end(), p.begin(), p.end());
    auto plan = planSplit(frame);
    if (!plan.ok()) {
      // A single packet's frame carries no request; only the packet itself can be wrong.
      if (co.frames()[f].count > 1) std::abort();
      segments += 1;
      continue;
    }
    if (co.frames()[f].count > 1 && plan->count != co.frames()[f].count) std::abort();
    segments += co.frames()[f].count;
  }
  if (segments != pkts.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    mergeBatch(data + 1, size - 1);
  } else {
    splitFrame(data + 1, size - 1);
  }
  return 0;
}
