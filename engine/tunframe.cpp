#include "engine/tunframe.h"

namespace kelvor::engine {

TunFrame classifyFrame(const uint8_t* data, size_t size, bool vnet) {
  TunFrame f;
  if (!vnet) {
    f.kind = parsePacket(data, size, f.info) ? TunFrame::kPacket : TunFrame::kIgnored;
    return f;
  }
  auto plan = wg::planSplit({data, size});
  if (!plan.ok()) {
    f.kind = TunFrame::kMalformed;
    return f;
  }
  f.offset = wg::VirtioHeader::kSize;
  const uint8_t* pkt = data + f.offset;
  size_t n = size - f.offset;
  bool super = plan->hdr.gsoType != wg::VirtioHeader::kGsoNone;
  if (!parsePacket(pkt, n, f.info)) {
    // A super-packet is TCP or UDP by its header; one we cannot read is not to be trusted.
    f.kind = super ? TunFrame::kMalformed : TunFrame::kIgnored;
    return f;
  }
  if (plan->hdr.flags & wg::VirtioHeader::kNeedsChecksum) {
    // The rewrite keeps a partial sum right only where the transport checksum really is.
    size_t field = f.info.key.proto == kProtoTCP ? 16 : 6;
    if (plan->hdr.csumStart != f.info.l4Offset || plan->hdr.csumOffset != field) {
      f.kind = TunFrame::kMalformed;
      return f;
    }
    f.partial = true;
  }
  if (super && f.info.key.proto == kProtoUDP) {
    f.kind = TunFrame::kUdpSegments;
    f.plan = *plan;
    return f;
  }
  f.kind = TunFrame::kPacket;
  return f;
}

}  // namespace kelvor::engine
