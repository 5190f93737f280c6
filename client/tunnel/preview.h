// Route preview and reporting, the two background tasks the monitor starts. While
// disconnected, previewBest refreshes the entry pings and works out which freshly tested route
// a connection would take, for the status to show. While connected, reportAndReplan tells the
// service how the route performs, fetches the plan again and, when another tested route has
// been clearly better in two reports in a row, suggests it. Both are silent: nothing they meet
// reaches the user as an error, and a result for a situation that changed meanwhile is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "client/routes/plan.h"
#include "client/routes/probe.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace kelvor::core {
class App;
}

namespace kelvor::tunnel {

inline constexpr auto kPreviewPingLimit = std::chrono::seconds(6);
inline constexpr double kSuggestMargin = 8;
inline constexpr int kLiveSamplesForScore = 5;
inline constexpr int kAgreeingReports = 2;

// What the tasks call outside this file; empty members get the program's own.
struct previewDeps {
  std::function<Result<routes::plan>(const Context&, std::string_view token)> fetchPlan;
  routes::PingFunc ping;  // pingSized
  // POST "/api/report" through the pooled endpoints (call) ...
  std::function<Error(const Context&, const std::string& token, const Json& body)> report;
  // ... and to one base address, the service's address inside the tunnel (callAt).
  std::function<Error(const Context&, const std::string& base, const std::string& token,
                      const Json& body)>
      reportAt;
  std::chrono::milliseconds pingLimit = kPreviewPingLimit;
};
previewDeps withDefaults(previewDeps d);

// The status routine sets previewing before it starts this; it clears it on every way out.
void previewBest(core::App& app, const previewDeps& d = {});
// The status routine sets lastReport before it starts this.
void reportAndReplan(core::App& app, const previewDeps& d = {});

}  // namespace kelvor::tunnel
