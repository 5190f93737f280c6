// The protocol's timing and counting limits. A device takes them as a value so that labs and
// tests can shorten the rules measured in seconds; the defaults are the protocol's own.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvor::wg {

struct Limits {
  using Duration = std::chrono::nanoseconds;
  uint64_t rekeyAfterMessages = uint64_t(1) << 60;
  uint64_t rejectAfterMessages = UINT64_MAX - (uint64_t(1) << 13);  // 2^64 - 2^13 - 1
  Duration rekeyAfterTime = std::chrono::seconds(120);
  Duration rejectAfterTime = std::chrono::seconds(180);
  Duration rekeyAttemptTime = std::chrono::seconds(90);
  Duration rekeyTimeout = std::chrono::seconds(5);
  Duration keepaliveTimeout = std::chrono::seconds(10);
  Duration cookieRefreshTime = std::chrono::seconds(120);
  // Handshake messages within one second above which the responder asks for cookies.
  int underLoadPerSecond = 512;
  // Packets held for a peer while its handshake runs.
  size_t maxStagedPackets = 128;

  // Retries of an initiation beyond which the device gives up: rekeyAttemptTime / rekeyTimeout.
  // A peer gets this many retries plus one, so the first initiation and the retries together
  // span the whole attempt time.
  int maxHandshakeAttempts() const { return static_cast<int>(rekeyAttemptTime / rekeyTimeout); }
};

}  // namespace kelvor::wg
