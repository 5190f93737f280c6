// Any bytes as a packet from the adapter: parsing, and rewriting what parsed, must stay inside
// the buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::engine;
  std::vector<uint8_t> p(data, data + size);
  PacketInfo info;
  if (!parsePacket(p.data(), p.size(), info)) return 0;
  rewritePacket(p.data(), info, info.key.dst, info.key.dport, info.key.src, info.key.sport);
  PacketInfo again;
  if (!parsePacket(p.data(), p.size(), again)) __builtin_trap();
  if (info.key.proto == kProtoUDP) {
    auto q = buildUdpPacket(info.key.src, 1, info.key.dst, 2, p.data() + info.payloadOffset,
                            info.length - info.payloadOffset);
    if (!parsePacket(q.data(), q.size(), again)) __builtin_trap();
  }
  return 0;
}
