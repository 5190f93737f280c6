// Entry probing: which first hops a plan asks this PC to ping, pinging all of them at once with
// ICMP echo, and the summary of one target's samples (median, loss, jitter). The summary rule
// is shared with the full-route test and the live tunnel quality.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/routes/plan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace kelvor::routes {

// One target's summary. -1 marks a value that could not be measured.
struct entryProbe {
  double RTT = -1;     // median round trip, ms
  double Loss = -1;    // fraction of attempts without a reply; -1 when no attempt was made
  double Jitter = -1;  // population standard deviation of the samples, ms; needs two replies
  int64_t At = 0;      // Unix seconds of the summary; 0 when no attempt was made
  bool operator==(const entryProbe&) const = default;
};

// Probe key (see probeKey in plan.h) to summary.
using entryPingTable = std::map<std::string, entryProbe>;

// Summarises samples (ms) of `attempts` echoes at time `now`. Reorders samples.
entryProbe summarizeProbe(std::vector<double>& samples, int attempts, Clock::TimePoint now);

// The distinct first hops of the plan's allowed routes, in route order: for an iran route a
// copy of its Iranian entry, for a direct or iran-only route {route id, endpoint address, exit
// country}. A direct or iran-only route whose endpoint does not parse adds nothing.
std::vector<planEntry> planProbeTargets(const plan& p);

// One ICMP echo: the round trip, or an error. platform::pingSized in the program.
using PingFunc = std::function<Result<std::chrono::microseconds>(
    std::string_view address, int size, bool dontFragment, std::chrono::milliseconds timeout)>;

inline constexpr int kEntryPingAttempts = 5;
inline constexpr int kEntryPingPayload = 32;
inline constexpr std::chrono::milliseconds kEntryPingTimeout{1000};
inline constexpr std::chrono::milliseconds kEntryPingPause{100};

// Pings every target whose address parses, all at once, up to five times each with 100 ms
// pauses, and returns the summaries by target name. A cancelled context shortens the work;
// every target that got a worker still gets an entry. Blocks until all workers are done; the
// caller must not hold the application lock.
entryPingTable pingEntries(const Context& ctx, const std::vector<planEntry>& targets,
                           const Clock& clock = systemClock(), PingFunc ping = nullptr);

}  // namespace kelvor::routes
