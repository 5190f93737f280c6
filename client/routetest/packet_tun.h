// packetTUN: the path probe's "network adapter", a pair of in-memory packet queues of 128
// packets each. The probe puts packets on tx for the device to encrypt and takes decrypted
// packets from rx; closing ends both sides at once. Name "kelvor-data-test", MTU 1360, one
// packet per read.
#pragma once

#include "wireguard/memory_device.h"

namespace kelvor::routetest {

inline constexpr int kProbeMTU = 1360;

class packetTUN : public wg::MemoryPacketDevice {
 public:
  packetTUN() : MemoryPacketDevice("kelvor-data-test", kProbeMTU, 128) {}
};

}  // namespace kelvor::routetest
