// The inbox's part in a session change: sign-in, sign-out and an expired session forget the
// cache in memory (the file stays for that user's next sign-in).
#pragma once

namespace kelvor::core {
class App;
}

namespace kelvor::inbox {

// Forgets the signed-in user's inbox in memory and sends "notifications" with an empty list.
void clearNotificationSession(core::App& app);

}  // namespace kelvor::inbox
