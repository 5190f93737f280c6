/*
 * Stores and loads one user's inbox cache as a single protected file in the state folder, named
 * from a SHA-256 digest of the user name. Loading runs a size-bounded read, then unprotect, then
 * decode, and a failure at any step returns an empty cache instead of an error. Saving encodes the
 * cache within kCacheWriteLimit, protects it, creates the folder owner-only and then replaces the
 * file atomically.
 */
#include "client/inbox/cache.h"

#include "client/core/files.h"
#include "client/core/locations.h"
#include "internal/base/encoding.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/protect.h"

namespace kelvor::inbox {

namespace {

// The whole file when it is a plain file (not a link) of 1 to kCacheReadLimit - 1 bytes.
std::optional<std::string> readBounded(const std::string& path) {
  // The size is taken from the path's own entry, so a link or a non-regular file is refused before
  // anything is opened.
  auto info = platform::linkInfo(path);
  if (!info || !info->regular || info->size == 0 || info->size >= kCacheReadLimit) {
    return std::nullopt;
  }
  auto f = platform::File::open(path, platform::File::kRead);
  if (!f) return std::nullopt;
  // Read one byte past the limit: a file that grew since the check is refused all the same.
  std::string data(kCacheReadLimit, '\0');
  size_t have = 0;
  while (have < data.size()) {
    auto n = f->read(data.data() + have, data.size() - have);
    // A read error drops the whole file; a partial cache is never decoded.
    if (!n) return std::nullopt;
    if (*n == 0) break;
    have += *n;
  }
  // The buffer holds exactly kCacheReadLimit bytes, so filling it means the file reached the limit
  // after the size check. have == 0 means the file was emptied meanwhile.
  if (have == 0 || have >= kCacheReadLimit) return std::nullopt;
  data.resize(have);
  return data;
}

}  // namespace

std::string notificationCachePath(const std::string& user) {
  // Twelve digest bytes give the 24 hex digits of the file name.
  Bytes digest = sha256(user);
  return platform::joinPath(core::stateDir(),
                            "notifications-" + hexEncode(digest.data(), 12) + ".dat");
}

notificationCache readNotificationCache(const std::string& user, platform::DataProtection& dp) {
  auto blob = readBounded(notificationCachePath(user));
  if (!blob) return {};
  // A file protected for another user, or altered, fails here and reads as an empty cache.
  auto plain = dp.unprotect(Bytes(blob->begin(), blob->end()));
  if (!plain) return {};
  auto c =
      decodeCache(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  return c ? std::move(c).value() : notificationCache{};
}

Error saveNotificationCache(const std::string& user, const notificationCache& c,
                            platform::DataProtection& dp) {
  // Passing the write limit makes an oversized cache get written shorter, not refused.
  const std::string text = encodeCache(c, kCacheWriteLimit);
  auto blob = dp.protect(Bytes(text.begin(), text.end()));
  if (!blob) return blob.error();
  const std::string dir = core::stateDir();
  if (!platform::makeDirs(dir, 0700)) return Error::format("create folder %s", dir.c_str());
  return core::writeFileAtomic(
      notificationCachePath(user),
      std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
}

}  // namespace kelvor::inbox
