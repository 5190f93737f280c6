// The inbox cache file of one user: "notifications-" + 24 hex digits of the SHA-256 of the
// user name + ".dat" in the state folder, the cache's JSON protected for the current user.
// Reading never fails: a missing, oversized, damaged or foreign file gives an empty cache.
#pragma once

#include <cstddef>
#include <string>

#include "client/inbox/records.h"
#include "internal/base/error.h"

namespace kelvor::platform {
class DataProtection;
}

namespace kelvor::inbox {

// Files of this size or more are not read.
inline constexpr size_t kCacheReadLimit = 4u << 20;
// What is written stays well below the read limit, whatever the protection adds.
inline constexpr size_t kCacheWriteLimit = kCacheReadLimit - (64u << 10);

std::string notificationCachePath(const std::string& user);
notificationCache readNotificationCache(const std::string& user, platform::DataProtection& dp);
// Creates the state folder owner-only when missing and replaces the file atomically.
Error saveNotificationCache(const std::string& user, const notificationCache& c,
                            platform::DataProtection& dp);

}  // namespace kelvor::inbox
