// The page's files (frontend/dist), embedded in the program at build time and served by the
// bridge from memory: looked up by their path below that folder, with the content type their
// extension names. Nothing is read from disk at run time, so what is served is what was built.
#pragma once

#include <span>
#include <string_view>

namespace kelvor::core {

struct Asset {
  std::string_view path;  // below frontend/dist, with "/" between folders: "index.html"
  std::string_view body;
};

// Every embedded file, sorted by path. Defined by the file that frontend/CMakeLists.txt
// generates from the dist folder.
std::span<const Asset> embeddedAssets();

// The embedded file with exactly this path, or null.
const Asset* findAsset(std::string_view path);

// The Content-Type for a file name, by its extension ("application/octet-stream" when unknown).
std::string_view contentTypeFor(std::string_view path);

}  // namespace kelvor::core
