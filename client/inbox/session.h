// The inbox's part in a session change. The inbox itself is not part of this build yet; a
// session change still tells the page that the list of notifications is now empty.
#pragma once

namespace kelvor::core {
class App;
}

namespace kelvor::inbox {

// Forgets the signed-in user's inbox in memory and sends "notifications" with an empty list.
void clearNotificationSession(core::App& app);

}  // namespace kelvor::inbox
