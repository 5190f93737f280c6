// The inbox's records: one service message (`userNotification`) and the cache of one user
// (`notificationCache`), with their JSON forms. Message ids are 64-bit integers in the service's
// answers and in the cache; the page gets them as decimal text, because its script reads JSON
// numbers as doubles and would round ids above 2^53.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace kelvor::inbox {

struct userNotification {
  int64_t ID = 0;         // "id"
  std::string Title;      // "title"
  std::string Body;       // "body"
  std::string Severity;   // "severity"
  int64_t CreatedAt = 0;  // "created_at", Unix seconds
  int64_t ExpiresAt = 0;  // "expires_at", Unix seconds; 0: never
  bool Read = false;      // "read"
  bool operator==(const userNotification&) const = default;
};

// A set of message ids; the JSON form is an object with the ids in decimal as keys.
using idSet = std::map<int64_t, bool>;

struct notificationCache {
  std::vector<userNotification> Items;  // "items": the service's last list, read marks applied
  idSet Seen;                           // "seen": every id ever fetched; never announced again
  idSet Pending;                        // "pending": read locally, not yet confirmed
  bool operator==(const notificationCache&) const = default;
};

// The service's and the cache's form ("id" a number).
Json toJson(const userNotification& n);
// The page's form: the same keys, "id" as decimal text.
Json toPageJson(const userNotification& n);
Json toPageJson(const std::vector<userNotification>& list);

// One message; every key may be missing (zero value). An id that is not a whole number within
// 64 bits, or a key of the wrong type, is an error.
Result<userNotification> notificationFromJson(const Json& j);
// The answer of GET "/api/notifications": a list of messages, or null for none.
Result<std::vector<userNotification>> notificationListFromJson(const Json& j);

// A message id as the page or the service may give it: a JSON integer or decimal text.
Result<int64_t> notificationIDFromJson(const Json& j);

// The cache's JSON text. When it would be longer than maxBytes, the oldest messages (by
// creation time, then id) are left out until it fits, so that what is written can always be
// read back; the maps are kept whole.
std::string encodeCache(const notificationCache& c, size_t maxBytes);
// Decodes a cache; missing parts are empty. Any malformed part fails the whole cache.
Result<notificationCache> decodeCache(std::string_view text);

}  // namespace kelvor::inbox
