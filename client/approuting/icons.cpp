/*
 * Turns an app's icon file or executable into a 64×64 image and a PNG data URL, caching the URL
 * per file. AppIcon resolves the catalogue entry and checks the extension and the file's metadata.
 * It then looks in the process cache under the canonical path, modification time and size, and
 * only on a miss calls extractAppIconPNG, which reads bounded byte ranges and hands them to the
 * decoders.
 */
#include "client/approuting/icons.h"

#include "client/approuting/catalog_ops.h"
#include "internal/base/encoding.h"
#include "platform/file.h"

namespace kelvor::approuting {

namespace {

// The large icon the system hands out for an executable; it is then scaled to the list's size.
constexpr int kLargeIconSide = 32;
constexpr int kListIconSide = 64;
constexpr size_t kMaxHeaderRead = 64 << 10;
constexpr uint32_t kMaxResourceSection = 16 << 20;

// Reads up to len bytes starting at off; a read error or end of file stops early and the shorter
// string is returned. Only a failed open is an error, so decoders must reject truncated data.
Result<std::string> readRange(const std::string& path, uint64_t off, size_t len) {
  auto f = platform::File::open(path, platform::File::kRead);
  if (!f) return Error::format("open %s", path.c_str());
  std::string out(len, '\0');
  size_t got = 0;
  while (got < len) {
    auto n = f->readAt(out.data() + got, len - got, off + got);
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Case-insensitive suffix test, so "GAME.EXE" matches ".exe".
bool hasExtension(const std::string& path, std::string_view ext) {
  return path.size() >= ext.size() &&
         equalFold(std::string_view(path).substr(path.size() - ext.size()), ext);
}

// Created on first use; function-local static initialisation is thread-safe.
appIconCache& processCache() {
  static appIconCache cache;
  return cache;
}

}  // namespace

bool appIconCache::get(const appIconCacheKey& key, std::string& data) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  // Each hit takes a fresh counter value, marking the entry as the most recently used.
  it->second.used = ++counter_;
  data = it->second.data;
  return true;
}

void appIconCache::put(const appIconCacheKey& key, std::string data) {
  std::lock_guard lock(mu_);
  // Insertion and replacement both take a new counter value. Eviction scans every entry for the
  // smallest value, so a capacity of 0 drops the entry just put.
  entries_[key] = appIconCacheValue{std::move(data), ++counter_};
  while (entries_.size() > capacity_) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    entries_.erase(oldest);
  }
}

void appIconCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

bool appIconCacheGet(const std::string& path, int64_t mtimeNS, int64_t size, std::string& data) {
  return processCache().get({path, mtimeNS, size}, data);
}

void appIconCachePut(const std::string& path, int64_t mtimeNS, int64_t size, std::string data) {
  processCache().put({path, mtimeNS, size}, std::move(data));
}

Result<iconImage> extractAppIconPNG(const std::string& path) {
  auto st = platform::fileInfo(path);
  if (!st || !st->regular) return Error::format("icon %s: not a file", path.c_str());
  if (hasExtension(path, ".ico")) {
    if (st->size > kMaxIconBytes) return Error::make("icon file: too large");
    auto data = readRange(path, 0, static_cast<size_t>(st->size));
    if (!data.ok()) return data.error();
    return decodeIconFile(*data, kListIconSide);
  }
  // Any path not ending in .ico is read as an executable; only its first 64 KiB are read for the
  // headers.
  auto head = readRange(path, 0, kMaxHeaderRead);
  if (!head.ok()) return head.error();
  auto where = parsePEHeaders(*head);
  if (!where.ok()) return where.error();
  // The section size is capped at 16 MiB before any of it is read.
  if (where->fileSize > kMaxResourceSection) return Error::make("executable: resources too large");
  auto section = readRange(path, where->fileOffset, where->fileSize);
  if (!section.ok()) return section.error();
  // The executable's icon is decoded at 32 and then scaled, while .ico files are decoded straight
  // at 64.
  auto img = decodePEIcon(*section, *where, kLargeIconSide);
  if (!img.ok()) return img.error();
  return resizeIcon(*img, kListIconSide);
}

Result<std::string> catalogIconPath(core::App& app, const std::string& id) {
  for (const auto& d : catalogSnapshot(app)) {
    // The first entry with this id whose icon path exists wins; when an earlier entry's file is
    // missing, a later duplicate is tried.
    if (d.ID == id && existingFile(d.IconPath)) return d.IconPath;
  }
  return Error::make("App icon is unavailable.");
}

std::string AppIcon(core::App& app, const std::string& id) {
  auto icon = catalogIconPath(app, id);
  if (!icon.ok()) return {};
  std::string path = cleanAppPath(*icon);
  if (!hasExtension(path, ".exe") && !hasExtension(path, ".ico")) return {};
  auto st = platform::fileInfo(path);
  if (!st || st->directory) return {};
  int64_t mtime = st->modifiedNs;
  std::string key = canonicalPath(path);
  std::string url;
  // The key holds the size and modification time, so a replaced file misses.
  if (appIconCacheGet(key, mtime, static_cast<int64_t>(st->size), url)) return url;
  auto img = extractAppIconPNG(path);
  // Failures are not cached, so a failing file is read again on every call.
  if (!img.ok()) return {};
  auto png = pngBytes(*img);
  if (!png.ok()) return {};
  url = "data:image/png;base64," + base64Encode(*png);
  appIconCachePut(key, mtime, static_cast<int64_t>(st->size), url);
  return url;
}

}  // namespace kelvor::approuting
