// Segmentation offload between the adapter and the device, as bytes in and values out.
//
// With a virtio header on every adapter frame, the system hands us TCP (and UDP) super-packets
// of up to 64 KB instead of one packet per MTU, and takes coalesced ones back. Sending, a
// super-packet is cut into MTU-sized packets before sealing (planSplit, writeSegment); receiving,
// opened TCP and UDP packets of one flow within a batch become one frame again (coalesce). The
// system then walks its stack once per frame rather than once per packet.
//
// Nothing here touches a descriptor: the adapter reads and writes, these functions check and
// cut. A frame whose header or packet does not add up is refused with an error, never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::wg {

// The header the adapter puts in front of every frame (the legacy 10-byte layout, in the
// machine's byte order, which is what the adapter speaks unless told otherwise).
struct VirtioHeader {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsChecksum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoUdp = 3, kGsoTcp6 = 4, kGsoUdpL4 = 5,
                           kGsoEcn = 0x80;
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;      // IP and transport header bytes (a hint; we measure ourselves)
  uint16_t gsoSize = 0;     // payload bytes per segment
  uint16_t csumStart = 0;   // where the checksummed transport part starts
  uint16_t csumOffset = 0;  // where its checksum field is, from csumStart

  static VirtioHeader read(const uint8_t* p);
  void write(uint8_t* p) const;
};

// The ones' complement sum (RFC 1071) of n bytes starting at an even offset, folded to 16 bits,
// uncomplemented, as a big-endian value; init is added in.
uint16_t internetSum(const uint8_t* p, size_t n, uint32_t init = 0);

// A checked frame from the adapter and how it is cut.
struct SplitPlan {
  VirtioHeader hdr;
  std::span<const uint8_t> packet;  // the IP packet behind the virtio header
  int family = 0;                   // 4 or 6
  uint8_t proto = 0;                // 6 (TCP) or 17 (UDP) for a super-packet, else 0
  size_t l4Start = 0;               // transport header offset in packet
  size_t headerLen = 0;             // IP and transport headers repeated in every segment
  size_t segSize = 0;               // payload bytes per segment, the last may be shorter
  size_t count = 1;                 // segments; 1 for a plain packet

  // Length of segment i.
  size_t segmentLength(size_t i) const;
};

// Checks a frame (virtio header then IP packet). A super-packet must be TCP over IPv4 or IPv6 or
// UDP, with its headers inside the frame and a segment size that fits; a plain packet that asks
// for its checksum must place the field inside the packet. Anything else is an error.
Result<SplitPlan> planSplit(std::span<const uint8_t> frame);

// Writes segment i of a checked plan into out: the headers with this segment's lengths,
// identification, sequence number and flags, its payload, and complete checksums. Returns its
// length, or 0 when out is too small.
size_t writeSegment(const SplitPlan& plan, size_t i, std::span<uint8_t> out);

// Coalescing of opened packets, one batch at a time. The result is a list of frames in the
// order their first packet came; packets of one flow stay in the order they came, since a
// packet only ever joins its flow's newest frame. Storage is kept between batches.
class Coalescer {
 public:
  // Frame header room: virtio header, IPv6 header, TCP header with the largest options.
  static constexpr size_t kMaxHeader = VirtioHeader::kSize + 40 + 60;
  static constexpr size_t kMaxSegments = 64;

  struct Frame {
    uint8_t header[kMaxHeader];  // virtio header, then for a merged frame the rewritten headers
    size_t headerLen = VirtioHeader::kSize;
    size_t first = 0;  // index of the first packet
    size_t last = 0;   // index of the newest packet
    size_t count = 1;  // packets in the frame
    // For joining: the flow and what the next packet must look like.
    int family = 0;
    uint8_t proto = 0;  // 6 or 17 when the frame may take more packets, else 0
    bool closed = false;
    size_t l3Len = 0, l4Len = 0, segSize = 0, total = 0;
    uint32_t nextSeq = 0;
  };

  // Groups pkts (IP packets) into frames; the spans must stay valid until the frames are written.
  // udp: also merge UDP (only where the system accepts UDP super-packets).
  void coalesce(std::span<const std::span<const uint8_t>> pkts, bool udp);
  const std::vector<Frame>& frames() const { return frames_; }
  // The pieces of frame f in order: its header part, then the packet (single) or each packet's
  // payload (merged). parts is cleared first.
  void frameParts(size_t f, std::span<const std::span<const uint8_t>> pkts,
                  std::vector<std::span<const uint8_t>>& parts) const;

 private:
  bool join(Frame& fr, std::span<const std::span<const uint8_t>> pkts, size_t i);
  void finish(Frame& fr, std::span<const std::span<const uint8_t>> pkts);

  std::vector<Frame> frames_;
  std::vector<int> next_;  // next_[i]: the packet after i in its frame, -1 at the end
};

}  // namespace kelvor::wg
