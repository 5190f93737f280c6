#include "client/desktop/carried.h"

#include <zlib.h>

#include "client/core/locations.h"
#include "internal/base/encoding.h"
#include "platform/admin_only.h"
#include "platform/fileio.h"
#include "platform/folders.h"

namespace kelvor::desktop {

namespace {

// Inflates at most `limit` bytes; nullopt when the stream is broken or the limit is reached.
std::optional<std::string> gunzip(std::string_view gz, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (out.size() >= limit) break;
    size_t old = out.size();
    size_t grow = std::min<size_t>(1u << 20, limit - old);
    out.resize(old + grow);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(grow);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(old + grow - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || out.size() >= limit) return std::nullopt;
  return out;
}

}  // namespace

std::string desktopHelperName(std::string_view exe) {
  return "KelvorDesktop-" + sha256Hex(exe).substr(0, 16) + ".exe";
}

std::string desktopHelperDir(bool portable) {
  return platform::joinPath(portable ? core::executableDir() : core::installDir(), "desktop");
}

Result<HelperFile> ensureDesktopBinary(std::string_view gz, const std::string& dir) {
  auto exe = gunzip(gz, kMaxDesktopHelper);
  if (!exe) return Error::make("invalid desktop helper");
  HelperFile f;
  f.sha256 = sha256Hex(*exe);
  f.path = platform::joinPath(dir, desktopHelperName(*exe));
  // The folder may sit in one an ordinary user owns (beside a portable copy): it must be the
  // administrators' own folder, and the file goes in through that folder held open, with its
  // mode set on the descriptor, so no link planted there is followed or has its mode changed.
  // The companion runs as the desktop user: readable and runnable by all, writable by us.
  const std::string parent = platform::dirName(dir);
  if (!platform::makeDirs(parent, 0755)) return Error::format("create folder %s", parent.c_str());
  if (Error err = platform::makeAdminDir(dir, 0755)) return err;
  if (Error err = platform::placeInAdminDir(dir, platform::baseName(f.path), *exe, 0755)) {
    return err;
  }
  return f;
}

}  // namespace kelvor::desktop
