#include "client/tunnel/disconnect.h"

#include "client/core/app.h"
#include "internal/base/log.h"
#include "platform/service_manager.h"

namespace kelvor::tunnel {

Error stopTunnel() {
  return stopTunnel(platform::systemServiceControl());
}

Error Disconnect(core::App& app, const serviceTimings& t) {
  {
    std::lock_guard lk(app.mu);
    if (app.testCancel) app.testCancel();
    app.want = false;
    app.tunnelUp = false;
  }
  if (Error err = stopTunnel(app.services(), t)) return err;
  if (app.hooks.cleanupSplit) {
    if (Error err = app.hooks.cleanupSplit(app)) logf("split cleanup: %s", err.message().c_str());
  }
  return Error();
}

}  // namespace kelvor::tunnel
