/*
 * Stops the tunnel service. The plain form uses the system's manager; Disconnect uses the App's
 * manager after clearing the wish under mu.
 */
#include "client/tunnel/disconnect.h"

#include "client/core/app.h"
#include "client/tunnel/connection.h"
#include "internal/base/log.h"
#include "platform/service_manager.h"

namespace kelvor::tunnel {

Error stopTunnel() {
  return stopTunnel(platform::systemServiceControl());
}

Error Disconnect(core::App& app, const serviceTimings& t) {
  {
    std::lock_guard lk(app.mu);
    // A running route test is cancelled under the same lock as the wish's end.
    if (app.testCancel) app.testCancel();
    disconnectRequestedLocked(app);
  }
  Error err = stopTunnel(app.services(), t, app.ctx());
  wakeMonitor(app);  // the page sees the tunnel gone now, not at the next tick
  if (err) return err;
  if (app.hooks.cleanupSplit) {
    if (Error e = app.hooks.cleanupSplit(app)) logf("split cleanup: %s", e.message().c_str());
  }
  return Error();
}

}  // namespace kelvor::tunnel
