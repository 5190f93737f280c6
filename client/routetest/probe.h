// The path probe: one route tested end to end the way the real tunnel would carry it, without
// touching the system's network configuration. A temporary user-space WireGuard device (our
// own, over packetTUN and pathBind) becomes a peer of the route's exit with the user's own
// key, waits for the handshake, then sends hand-built echoes (small and full tunnel size) to
// the server's tunnel address and DNS queries to two public resolvers, and matches the replies
// byte for byte. The outcome is a pathResult with a quality and a sentence for the user; the
// probe never fails otherwise.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "client/routes/pathresult.h"
#include "client/routes/plan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace kelvor::routetest {

// What the probe needs of the device configuration the service answered for this device.
struct probeDevice {
  std::vector<std::string> Address;  // "address": the first IPv4 prefix is the source
  std::string ServerAddress;         // "server_address": the echoes' target
};

// The probe's timing. Defaults are the product's; tests shorten the handshake wait.
struct probeTiming {
  std::chrono::milliseconds handshakeWait{7000};
  std::chrono::milliseconds handshakePoll{20};
  std::chrono::milliseconds spacing{120};
  std::chrono::milliseconds replyDeadline{1500};
};

inline constexpr int kSmallEchoes = 20;
inline constexpr size_t kSmallSize = 60;
inline constexpr size_t kLargeSize = 1360;
inline constexpr double kPassJitterMs = 15;
inline constexpr double kPassSpikeMs = 30;

// Tests one route. privateKey is the user's key in standard Base64.
routes::pathResult probePath(const Context& ctx, const std::string& privateKey,
                             const probeDevice& dev, const routes::planRoute& route,
                             const probeTiming& timing = {}, const Clock& clock = systemClock());

// Fills RTT, Loss, Jitter, Received, P95, State and Reason from the round trips (ms) of the
// answered small echoes, the counters already in r and whether the handshake completed.
void classify(routes::pathResult& r, std::vector<double> samples);

}  // namespace kelvor::routetest
