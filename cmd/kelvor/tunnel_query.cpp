/*
 * Translates the tunnel service's state into the update's service states and installs that
 * translation as the update's tunnel query. The windowed program and the update helper role both
 * install it before the update reads the service.
 */
#include "cmd/kelvor/tunnel_query.h"

#include "client/tunnel/service.h"
#include "platform/service_manager.h"

namespace kelvor {

update::tunnelServiceQuery tunnelServiceFor(platform::ServiceControl& sc) {
  using update::tunnelServiceState;
  tunnel::serviceQuery q = tunnel::queryService(sc);
  switch (q.state) {
    case tunnel::serviceState::starting:
      return {tunnelServiceState::kStartPending, Error()};
    case tunnel::serviceState::running:
      return {tunnelServiceState::kRunning, Error()};
    case tunnel::serviceState::stopping:
      return {tunnelServiceState::kStopPending, Error()};
    case tunnel::serviceState::stopped:
      // The error here is why the tunnel stopped, not a failed query.
      return {tunnelServiceState::kStopped, Error()};
    case tunnel::serviceState::absent:
      break;
  }
  // Reached for absent and for any state the switch does not list, and only here is the query's
  // own error passed on.
  return {tunnelServiceState::kNotInstalled, q.err};
}

void useTunnelServiceQuery(platform::ServiceControl& sc) {
  update::setTunnelQuery([&sc] { return tunnelServiceFor(sc); });
}

int runUpdateHelperRole(const std::vector<std::string>& args) {
  // Installed before the helper runs, so its checks read the system service manager.
  useTunnelServiceQuery(platform::systemServiceControl());
  return update::runUpdateHelper(args);
}

}  // namespace kelvor
