// The IP helper as app routing uses it: the IPv4 routing table, an interface's state, alias and
// metric, its addresses, on-link routes added and removed on one interface, and which process
// holds a loopback TCP listener. Read-only calls never change the system; the route calls touch
// only the route they name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "platform/process.h"

namespace kelvor::platform {

// One route of the main IPv4 table.
struct ipRoute {
  std::string destination;  // network address as text
  int prefixLength = 0;
  int interfaceIndex = 0;  // 0 for a route without one output interface
  uint32_t metric = 0;
};

// One interface as the IP helper reports it.
struct netInterface {
  int index = 0;
  std::string alias;
  bool up = false;          // administratively up and carrying traffic
  bool ipv4 = false;        // its IPv4 settings can be read
  uint32_t ipv4Metric = 0;  // the IPv4 interface metric (0 where the system has none)
};

Result<std::vector<ipRoute>> ipv4Routes();
Result<netInterface> interfaceByIndex(int index);
// The index of the interface with this alias, or none when there is no such interface.
std::optional<int> interfaceIndex(const std::string& alias);
// Every unicast address on the interface, as text without prefix length, in the system's order.
Result<std::vector<std::string>> interfaceAddresses(const std::string& alias);

// Adds (or removes) a route for `prefix` ("0.0.0.0/0", "10.0.0.1/32", "::/0") on the interface
// with no next hop and the given metric.
Error addOnLinkRoute(const std::string& alias, const std::string& prefix, uint32_t metric);
Error deleteOnLinkRoute(const std::string& alias, const std::string& prefix, uint32_t metric);

// A TCP port on 127.0.0.1 that was free a moment ago: a listener is opened on port 0 and closed.
Result<uint16_t> freeLoopbackTCPPort();

// The process that holds the TCP listener on 127.0.0.1:port in this network namespace, or none
// when nothing listens there. When several processes share the socket, the first one found.
Result<std::optional<ProcessId>> loopbackListenerProcess(uint16_t port);
// True when the process holds the TCP listener on 127.0.0.1:port.
Result<bool> processHoldsLoopbackListener(ProcessId pid, uint16_t port);

}  // namespace kelvor::platform
