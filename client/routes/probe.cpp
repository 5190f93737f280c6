#include "client/routes/probe.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "client/routes/addr.h"
#include "client/routes/routeid.h"
#include "platform/icmp.h"

namespace kelvor::routes {

entryProbe summarizeProbe(std::vector<double>& samples, int attempts, Clock::TimePoint now) {
  entryProbe out;
  if (attempts <= 0) return out;
  size_t n = samples.size();
  out.At = unixSeconds(now);
  out.Loss = 1.0 - static_cast<double>(n) / attempts;
  if (n == 0) return out;
  double sum = 0;
  for (double s : samples) sum += s;
  double mean = sum / n;
  if (n >= 2) {
    double sq = 0;
    for (double s : samples) sq += (s - mean) * (s - mean);
    out.Jitter = std::sqrt(sq / n);
  }
  std::sort(samples.begin(), samples.end());
  // For an even count this is the upper of the two middle samples.
  out.RTT = samples[n / 2];
  return out;
}

std::vector<planEntry> planProbeTargets(const plan& p) {
  std::vector<planEntry> out;
  std::set<std::string> seen;
  for (const auto& r : p.Routes) {
    if (!allowedRoute(p, r)) continue;
    std::string key = probeKey(r);
    if (seen.count(key)) continue;
    if (routeMode(r) == kModeIran) {
      for (const auto& e : p.Entries) {
        if (e.Name == r.Entry && e.Country == "IR") {
          out.push_back(e);
          seen.insert(key);
          break;
        }
      }
      continue;
    }
    auto ep = parseEndpoint(r.Endpoint);
    if (!ep) continue;  // the key stays free for a later route
    out.push_back(planEntry{key, ep->addr.str(), r.ExitCountry});
    seen.insert(key);
  }
  return out;
}

entryPingTable pingEntries(const Context& ctx, const std::vector<planEntry>& targets,
                           const Clock& clock, PingFunc ping) {
  if (!ping) ping = platform::pingSized;
  entryPingTable table;
  std::mutex tableMu;
  std::vector<std::thread> workers;
  auto work = [&](const planEntry& target) {
    std::vector<double> samples;
    int attempts = 0;
    for (int i = 0; i < kEntryPingAttempts; i++) {
      if (ctx.done()) break;
      attempts++;
      auto rtt = ping(target.IP, kEntryPingPayload, false, kEntryPingTimeout);
      if (rtt.ok()) samples.push_back(static_cast<double>(rtt->count()) / 1000.0);
      if (i + 1 < kEntryPingAttempts) (void)ctx.sleep(kEntryPingPause);
    }
    entryProbe probe = summarizeProbe(samples, attempts, clock.now());
    std::lock_guard<std::mutex> lock(tableMu);
    table[target.Name] = probe;
  };
  for (const auto& target : targets) {
    if (!parseIP(target.IP)) continue;
    // One worker per target and no limit: the pass must take as long as one target does.
    // Should the system refuse another thread, that target is measured on this one instead.
    try {
      workers.emplace_back(work, target);
    } catch (const std::system_error&) {
      work(target);
    }
  }
  for (auto& w : workers) w.join();
  return table;
}

}  // namespace kelvor::routes
