/*
 * Finds embedded files by exact path, using a binary search over the path-sorted table from
 * embeddedAssets. It names a file's Content-Type from the extension after its last dot.
 */
#include "client/core/assets.h"

#include <algorithm>
#include <utility>

namespace kelvor::core {

const Asset* findAsset(std::string_view path) {
  auto assets = embeddedAssets();
  // lower_bound needs the table sorted by path and yields the first entry not below it, so a miss
  // shows up as the end or a different path.
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension and gets the
  // default.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = path.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (e.size() != ext.size()) continue;
    // Only the path's letters are lowered, since the table is all lower case: "Logo.PNG" matches
    // ".png".
    if (std::equal(e.begin(), e.end(), ext.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
      return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace kelvor::core
