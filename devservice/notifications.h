// The service's messages to its users: each user's list, with expiry and read marks, kept in a
// JSON file beside the state file (rewritten atomically after every change) so that a
// restarted service still has them. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devservice/world.h"
#include "internal/base/json.h"

namespace kelvor::dev {

class Service;

struct serviceMessage {
  int64_t id = 0;
  std::string title, body, severity = "info";
  int64_t createdAt = 0, expiresAt = 0;  // Unix seconds; expiresAt 0: never
  bool read = false;
  bool withdrawn = false;  // no longer listed
};

class Notifications {
 public:
  explicit Notifications(std::string path);
  Error load();

  // The user's list as GET "/api/notifications" answers it: newest first, without withdrawn
  // messages and without those expired more than kListAfterExpiry seconds ago.
  answer list(const std::string& user, int64_t now);
  // POST "/api/notifications/<id>/read".
  answer markRead(const std::string& user, int64_t id, int64_t now);

  // Administration: adds a message ({"username", "title", "body", "severity", "created_at",
  // "expires_at" or "expires_in", "read", "id"}) and answers its id; withdraws one
  // ({"username", "id"}); everything with the read marks that arrived.
  answer add(const Json& doc, int64_t now);
  answer withdraw(const Json& doc);
  Json dump();

  // An expired message is still listed this long, as a service whose clock runs behind would.
  static constexpr int64_t kListAfterExpiry = 86400;

 private:
  Error saveLocked();
  Json usersLocked() const;

  const std::string path_;
  std::mutex mu_;
  int64_t nextID_ = 1;                                        // guarded by mu_
  std::map<std::string, std::vector<serviceMessage>> users_;  // guarded by mu_; lower-case name
  Json reads_ = Json::array();                                // guarded by mu_
};

// "/api/notifications", "/api/notifications/<id>/read" and "/admin/notifications...".
void registerNotificationHandlers(Service& svc, Notifications& inbox);

}  // namespace kelvor::dev
