// App icons for the page: the icon of an app's executable or icon file as a 64×64 PNG data
// URL, with a small least-recently-used cache keyed by the file's path, modification time and
// size so a replaced file is read again.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "client/approuting/icon_decode.h"
#include "client/core/app.h"

namespace kelvor::approuting {

inline constexpr size_t kIconCacheEntries = 256;

struct appIconCacheKey {
  std::string path;  // canonical
  int64_t mtimeNS = 0;
  int64_t size = 0;
  bool operator<(const appIconCacheKey& o) const {
    return std::tie(path, mtimeNS, size) < std::tie(o.path, o.mtimeNS, o.size);
  }
};

struct appIconCacheValue {
  std::string data;
  uint64_t used = 0;
};

// The cache; its mutex is held only inside get and put, never during extraction.
class appIconCache {
 public:
  explicit appIconCache(size_t capacity = kIconCacheEntries) : capacity_(capacity) {}
  bool get(const appIconCacheKey& key, std::string& data);
  void put(const appIconCacheKey& key, std::string data);
  void clear();

 private:
  std::mutex mu_;
  const size_t capacity_;
  std::map<appIconCacheKey, appIconCacheValue> entries_;  // guarded by mu_
  uint64_t counter_ = 0;                                  // guarded by mu_
};

// The process's cache.
bool appIconCacheGet(const std::string& path, int64_t mtimeNS, int64_t size, std::string& data);
void appIconCachePut(const std::string& path, int64_t mtimeNS, int64_t size, std::string data);

// The icon of a file as a 64×64 image: ".ico" files by their best image for 64, executables by
// their first icon group's large icon.
Result<iconImage> extractAppIconPNG(const std::string& path);
// The catalogue entry's icon file when it exists; "App icon is unavailable." otherwise.
Result<std::string> catalogIconPath(core::App& app, const std::string& id);
// The data URL of the app's icon, or empty when none can be made. Never an error.
std::string AppIcon(core::App& app, const std::string& id);

}  // namespace kelvor::approuting
