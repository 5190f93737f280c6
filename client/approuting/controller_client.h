// The engine's controller as Kelvor uses it: one bounded HTTP request on the loopback address
// with the bearer secret, switching an app's selectors, closing an app's flows, and the
// worker's once-a-second poll that turns the flow list into the statistics and per-app rows.
// The secret goes only to a listener that belongs to the engine: every caller names the check
// that decides it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/approuting/definition.h"
#include "client/approuting/router_config.h"
#include "client/approuting/router_stats.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "platform/process.h"

namespace kelvor::approuting {

struct routerFlow {
  std::string ID;
  std::vector<std::string> Chains;
  uint64_t Upload = 0;
  uint64_t Download = 0;
  std::string Network;
  std::string Process;
  std::string ProcessPath;
};
Result<std::vector<routerFlow>> decodeRouterFlows(const Json& answer);

// Decides whether the listener on the controller's port may be sent the secret; an error when
// it may not.
using listenerCheck = std::function<Error(uint16_t port)>;
// The listener is held by a process running the engine executable at this path.
listenerCheck engineListener(std::string enginePath);
// The listener is held by this process.
listenerCheck processListener(platform::ProcessId pid);

inline constexpr size_t kAnswerLimit = 4u << 20;  // 4 MiB
inline constexpr const char* kErrInvalidController = "Invalid app router controller.";
inline constexpr const char* kErrRedirect = "App router redirects are not allowed.";
inline constexpr const char* kErrSelectorUnavailable = "App routing selector is unavailable.";

// The controller's port when its address is a loopback IP and a port; else the invalid error.
Result<uint16_t> controllerPort(const std::string& controller);

// One controller request (3 seconds, fresh connection). `body` is sent as JSON when not null;
// the answer is decoded into *result when given.
Error routerRequest(const Context& ctx, const std::string& method, const std::string& path,
                    const Json* body, Json* result, const appRouterConfig& c,
                    const listenerCheck& check);

// Switches the app's selectors to the new choice; on success an undo that puts them back.
Result<std::function<void()>> switchAppSelectors(const Context& ctx, bool enabled, bool downloads,
                                                 const appRouterConfig& c, const appDefinition& app,
                                                 const listenerCheck& check);

// Closes every flow of the app (by its process path or its selectors in the chain).
Error closeAppConnections(const Context& ctx, const std::string& id, const appRouterConfig& c,
                          const listenerCheck& check);

// The worker's memory between polls.
class appTrafficTracker {
 public:
  std::vector<routedApp> snapshotCatalog(const std::vector<routerFlow>& flows,
                                         const std::vector<appDefinition>& defs,
                                         const std::vector<std::string>& running,
                                         Clock::TimePoint now);

 private:
  struct flowBytes {
    uint64_t Upload = 0;
    uint64_t Download = 0;
  };
  std::map<std::string, flowBytes> prevFlows_;  // tunnel flows of the previous poll by id
  std::optional<Clock::TimePoint> prevAt_;
  std::map<std::string, Clock::TimePoint> lastActive_;  // per app id
};

// What the poll needs besides the controller.
struct pollSources {
  std::function<std::vector<std::string>()> running;  // running process paths
  const Clock* clock = nullptr;
  size_t answerLimit = 64u << 20;
};

// The worker's poll: GET "/connections" (1 second), counted into stats.
Error routerConnections(const Context& ctx, appTrafficTracker& tracker, const appRouterConfig& c,
                        const listenerCheck& check, const pollSources& src, appRouterStats& out);

// Counts the flows into the stats (games, tcp, udp, direct).
void countFlows(const std::vector<routerFlow>& flows, appRouterStats& s);

}  // namespace kelvor::approuting
