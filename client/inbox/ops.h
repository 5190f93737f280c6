// The inbox of the signed-in user: the page's operations (`Notifications`,
// `MarkNotificationRead`), the refresh the release loop runs every 30 seconds, the
// "notifications" event and the desktop notice for new unread messages. The cache lives in the
// release manager under its mutex, which is never held across a service call or file work;
// every write back after a service call checks that the cache still belongs to the same user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/inbox/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvor::core {
class App;
class OperationTable;
}  // namespace kelvor::core

namespace kelvor::inbox {

// The limits of the refresh and the read marks. Tests shorten them; the program keeps these.
struct inboxLimits {
  std::chrono::milliseconds request{20000};  // a refresh's requests together; one read mark
  // The part of a refresh's budget its read marks may use, so that slow marks always leave
  // time for the list itself.
  std::chrono::milliseconds marks{10000};
  size_t marksPerRefresh = 10;
};
inboxLimits limits();
void setLimitsForTest(const inboxLimits& l);

// The unexpired messages of the current user (none without a session).
std::vector<userNotification> Notifications(core::App& app);
// Marks a message read at once and sends the mark to the service on a thread of its own; a
// mark that cannot be sent stays pending for the next refresh.
Error MarkNotificationRead(core::App& app, int64_t id);
// One refresh: pending read marks, then the list, then "notifications" and the notice.
void refreshNotifications(core::App& app, const Context& ctx);
// Sends "notifications" with the result of Notifications (only once the window exists).
void notificationEvent(core::App& app);

// Binds "Notifications" and "MarkNotificationRead"; the page gets ids as decimal text and may
// give them back as text or as a number.
void bindInboxOperations(core::OperationTable& table);
// Makes the release loop refresh the inbox after every update check.
void startInboxRefresh();

}  // namespace kelvor::inbox
