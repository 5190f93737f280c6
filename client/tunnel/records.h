// The tunnel's plain records, shared with the application object: the device configuration
// the service answers "/api/device" with, the first peer's counters, and one live ping sample.
// Header only, so the application core can hold them without linking the tunnel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/clock.h"

namespace kelvor::tunnel {

struct deviceConfig {
  bool TableOff = false;  // not in JSON: set when the app router does the routing
  std::vector<std::string> Address;
  std::vector<std::string> DNS;
  int MTU = 0;
  std::string ServerPublicKey;
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;
  int Keepalive = 0;
  std::string ServerAddress;
  std::string TunnelAPI;
  bool operator==(const deviceConfig&) const = default;
};

// Counters of the tunnel's first peer as the driver reports them.
struct peerStats {
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  Clock::TimePoint LastHandshake{};  // zero when there has been none
};

// One live ping through the tunnel: RTT in ms, -1 when it got no answer.
struct liveSample {
  double RTT = -1;
  Clock::TimePoint At{};
};

}  // namespace kelvor::tunnel
