#include "client/core/portable.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/core/files.h"
#include "client/core/locations.h"
#include "platform/admin_only.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/security.h"

namespace kelvor::core {

namespace {

constexpr size_t kChunk = 1 << 16;

// Every folder above the machine folder up to the root: a link or a file on the way could send
// the folder anywhere, and a folder another user may change lets them swap it.
Error checkAncestors(const std::string& folder) {
  std::string d = platform::dirName(folder);
  while (true) {
    auto g = platform::examineGuarded(d);
    if (!g.ok()) return g.error();
    if (g->link || !g->directory) return Error::make(kPortableLinkInPath);
    if (!g->adminOnly) {
      return Error::format("Portable runtime path may be changed by other users: %s", d.c_str());
    }
    std::string up = platform::dirName(d);
    if (up == d) return Error();
    d = up;
  }
}

// The temporary file of one write: removed on every way out unless it became the target.
class tempFile {
 public:
  explicit tempFile(platform::File f) : f_(std::move(f)), path_(f_.path()) {}
  ~tempFile() {
    (void)f_.close();
    if (!kept_) (void)platform::removeFile(path_);
  }
  platform::File& file() { return f_; }
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  platform::File f_;
  std::string path_;
  bool kept_ = false;
};

}  // namespace

Error setPortableSecurity(const std::string& path) {
  return platform::restrictToAdministrators(path);
}

Error securePortableDirectory(const std::string& folder) {
  const std::string dir = platform::cleanPath(folder);
  if (Error err = checkAncestors(dir)) return err;
  if (Error err = platform::createSecuredFolder(dir, kMachineFolderSDDL)) return err;
  auto g = platform::examineGuarded(dir);
  if (!g.ok()) return g.error();
  if (g->link || !g->directory) return Error::make(kPortableFolderIsLink);
  return setPortableSecurity(dir);
}

Error regularPortableFile(const std::string& path) {
  auto g = platform::examineGuarded(path);
  if (!g.ok()) {
    if (platform::isNotExist(g.error())) return Error();
    return g.error();
  }
  if (!g->regular)
    return Error::format("Portable runtime file is not a regular file: %s", path.c_str());
  auto f = platform::File::open(path, platform::File::kRead | platform::File::kNoFollow);
  if (!f.ok()) return f.error();
  auto info = f->info();
  if (!info.ok()) return info.error();
  if (info->links != 1) return Error::make(kPortableHardLink);
  return Error();
}

Error writeProtectedPortableStream(const std::string& path, const portableSource& source,
                                   std::string_view expectedDigest) {
  const std::string folder = platform::dirName(path);
  if (Error err = securePortableDirectory(folder)) return err;
  if (Error err = regularPortableFile(path)) return err;

  auto created = platform::File::createTemp(folder, ".kelvor-", ".tmp");
  if (!created.ok()) return created.error();
  tempFile tmp(std::move(*created));
  if (Error err = platform::restrictToAdministrators(tmp.file())) return err;

  sha256Stream h;
  std::vector<char> buf(kChunk);
  while (true) {
    auto n = source(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    h.update(buf.data(), *n);
    if (Error err = tmp.file().writeAll(buf.data(), *n)) return err;
  }
  const std::string written = h.hex();
  if (!expectedDigest.empty() && written != expectedDigest) return Error::make(kPortableIntegrity);

  if (Error err = tmp.file().sync()) return err;
  if (Error err = tmp.file().close()) return err;
  if (Error err = platform::renameFile(tmp.path(), path)) return err;
  tmp.keep();

  // Read back what now stands at the path: content other than what was just written means
  // someone changed it between the write and its use. A writer of the same content at the
  // same moment (the last rename wins) is no change.
  auto back = platform::File::open(path, platform::File::kRead | platform::File::kNoFollow);
  if (!back.ok()) return back.error();
  auto again = openFileSHA256(*back);
  if (!again.ok()) return again.error();
  if (*again != written) return Error::make(kPortableChanged);
  return Error();
}

Error writeProtectedPortableFile(const std::string& path, std::string_view bytes,
                                 std::string_view expectedDigest) {
  size_t at = 0;
  return writeProtectedPortableStream(
      path,
      [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min(n, bytes.size() - at);
        if (k > 0) std::memcpy(buf, bytes.data() + at, k);
        at += k;
        return k;
      },
      expectedDigest);
}

}  // namespace kelvor::core
