#include "client/inbox/session.h"

#include "client/core/app.h"
#include "client/update/manager.h"
#include "internal/base/json.h"

namespace kelvor::inbox {

void clearNotificationSession(core::App& app) {
  update::releaseManager& rm = update::releaseManagerOf(app);
  {
    std::lock_guard lk(rm.mu);
    // The file stays for the user's next sign-in, and a write already queued still lands.
    rm.inbox.notices = notificationCache();
    rm.inbox.user.clear();
    ++rm.inbox.generation;
  }
  app.emit("notifications", Json::array());
}

}  // namespace kelvor::inbox
