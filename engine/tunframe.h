// One read from the engine's adapter, checked before anything acts on it: with offloads on,
// a virtio header then an IP packet that may be a TCP or UDP super-packet of up to 64 KB.
// Bytes in, a verdict out; the reader loop does the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/packet.h"
#include "wireguard/offload.h"

namespace kelvor::engine {

struct TunFrame {
  enum Kind {
    kPacket,       // one TCP or UDP packet (maybe a TCP super-packet), described by info
    kUdpSegments,  // a UDP super-packet: cut it with plan, one datagram at a time
    kIgnored,      // well-formed but nothing we translate (ICMP, fragments, ...)
    kMalformed,    // a header that does not add up; dropped and counted
  };
  Kind kind = kIgnored;
  size_t offset = 0;  // where the IP packet starts in the frame
  PacketInfo info;    // kPacket
  // The transport checksum field holds only the pseudo-header sum (the adapter completes it,
  // or the receiving stack takes it as checked).
  bool partial = false;
  wg::SplitPlan plan;  // kUdpSegments
};

// vnet: the adapter puts a virtio header in front of every frame.
TunFrame classifyFrame(const uint8_t* data, size_t size, bool vnet);

}  // namespace kelvor::engine
