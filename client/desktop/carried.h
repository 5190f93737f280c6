// The companion carried inside the main program: written out once per build of it, as
// "KelvorDesktop-" + the first 8 bytes of its SHA-256 in hex + ".exe", in the "desktop" folder
// of the installation (or beside the executable in the portable edition). Every build of the
// companion has its own file; a file already there with the right content is used as it is.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kelvor::desktop {

// The carried gzip stream of this build (empty where the build carries none).
std::string_view carriedDesktop();

inline constexpr size_t kMaxDesktopHelper = 32u << 20;  // 32 MiB

struct HelperFile {
  std::string path;
  std::string sha256;  // hex digest of the executable's bytes
};

// "invalid desktop helper" when the stream does not decompress or reaches 32 MiB.
Result<HelperFile> ensureDesktopBinary(std::string_view gz, const std::string& dir);

// Where the companion goes: "desktop" under the installation folder, or beside the running
// executable in the portable edition.
std::string desktopHelperDir(bool portable);

// The name rule for an executable's bytes.
std::string desktopHelperName(std::string_view exe);

}  // namespace kelvor::desktop
