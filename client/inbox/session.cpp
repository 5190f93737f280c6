#include "client/inbox/session.h"

#include "client/core/app.h"
#include "internal/base/json.h"

namespace kelvor::inbox {

void clearNotificationSession(core::App& app) {
  // There is no cache to forget yet; the page's list is emptied all the same.
  app.emit("notifications", Json::array());
}

}  // namespace kelvor::inbox
