// The engine's footprint on the system's network configuration: the tun adapter with its
// addresses and MTU, and the policy routing that sends every other socket's traffic into it.
// Everything is recognisable by our own table number and rule priorities, so the clean-up
// also removes what an engine that was killed left behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/document.h"
#include "internal/base/result.h"

namespace kelvor::engine {

// Sockets of the engine itself carry this mark; the rules send marked traffic past the
// adapter, so the engine never captures its own flows.
constexpr uint32_t kEngineMark = 0x4b4c;
// The routing table holding the adapter's default routes.
constexpr int kRouteTable = 7340;
// Rule priorities: the excluded addresses, then the engine's own sockets, then the rest.
constexpr int kRulePriorityExclude = 8870;
constexpr int kRulePriorityOwn = 8871;
constexpr int kRulePriorityCapture = 8872;

// The adapter as opened: its descriptor and what the system agreed to.
struct TunAdapter {
  std::vector<int> fds;  // one per queue; each is read by its own thread
  bool vnet = false;     // every frame read and written starts with the virtio header
  bool tso = false;      // TCP super-packets come and go whole, checksums left partial
  bool uso = false;      // UDP super-packets may come too
};

// Creates the adapter (not persistent: it disappears when the descriptors close). With
// `offloads`, asks for the virtio header and TCP segmentation offload, and UDP segmentation
// where the kernel has it; a system without them gets a plain adapter. With queues > 1 the
// system spreads flows over that many queues (fewer if it cannot).
Result<TunAdapter> openTun(const std::string& name, bool offloads, int queues);

// Gives the adapter its addresses and MTU and brings it up.
Error configureTun(const Inbound& tun);

// Destinations that never go through the engine: private, link-local, multicast and broadcast
// addresses. They are the user's own network (a game's LAN play, the LAN's resolver, a
// printer); a tunnel far away cannot reach them, and a group address gets its answers from
// other addresses than the one a relayed flow would connect to.
const std::vector<const char*>& localNetworks(bool v6);

// Sends the TCP and UDP traffic of every socket but the engine's own through the adapter,
// except to the excluded addresses and the local networks.
Error installAutoRoute(const Inbound& tun);

// Removes every rule and route of ours, in both families; safe to run again and when nothing
// is there. Returns the first failure to run the system tool.
Error removeAutoRoute();

// Removes the tun adapter of this name if one is left (it normally goes with the process that
// opened it, unless the descriptor outlived the engine). Nothing to do is success.
Error removeAdapter(const std::string& name);

}  // namespace kelvor::engine
