// Any bytes as a frame from the adapter, with and without the virtio header: checking,
// rewriting what parsed, cutting super-packets and joining fragments must stay inside the
// buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/fragments.h"
#include "engine/packet.h"
#include "engine/tunframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::engine;
  std::vector<uint8_t> p(data, data + size);
  PacketInfo info;
  if (parsePacket(p.data(), p.size(), info)) {
    rewritePacket(p.data(), info, info.key.dst, info.key.dport, info.key.src, info.key.sport);
    PacketInfo again;
    if (!parsePacket(p.data(), p.size(), again)) __builtin_trap();
    if (info.key.proto == kProtoUDP) {
      auto q = buildUdpPacket(info.key.src, 1, info.key.dst, 2, p.data() + info.payloadOffset,
                              info.length - info.payloadOffset);
      if (!parsePacket(q.data(), q.size(), again)) __builtin_trap();
    }
  }

  std::vector<uint8_t> f(data, data + size);
  TunFrame t = classifyFrame(f.data(), f.size(), true);
  if (t.kind == TunFrame::kPacket) {
    uint8_t* pkt = f.data() + t.offset;
    rewritePacket(pkt, t.info, t.info.key.dst, 1, t.info.key.src, 2, t.partial);
    PacketInfo again;
    if (!parsePacket(pkt, f.size() - t.offset, again)) __builtin_trap();
  } else if (t.kind == TunFrame::kUdpSegments) {
    std::vector<uint8_t> seg(65536);
    for (size_t i = 0; i < t.plan.count; i++) {
      size_t n = kelvor::wg::writeSegment(t.plan, i, seg);
      if (n > 0 && !parsePacket(seg.data(), n, info)) __builtin_trap();
    }
  }
  // The input cut into pieces, each offered as a fragment: whatever is joined has the length
  // its header claims.
  static Reassembler joiner;
  auto now = Reassembler::Clock::now();
  std::vector<uint8_t> whole;
  for (size_t at = 0; at < size;) {
    size_t n = std::min<size_t>(size - at, 48 + data[at] * 4);
    if (joiner.add(data + at, n, now, whole) == Reassembler::Verdict::kWhole) {
      size_t claimed = (whole[0] >> 4) == 4 ? size_t(whole[2] << 8 | whole[3])
                                            : 40 + size_t(whole[4] << 8 | whole[5]);
      if (claimed != whole.size()) __builtin_trap();
    }
    at += n;
  }
  return 0;
}
