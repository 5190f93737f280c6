// The portable edition's service executable: the tunnel service runs as the system, so it is
// never started from the folder the portable copy was unpacked into, which an ordinary user may
// change. Each build is copied, with its own adapter library, into a folder named by its
// SHA-256 under the protected machine folder, and the service runs that copy.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace kelvor::tunnel {

inline constexpr const char* kStagedExecutableName = "Kelvor-Portable.exe";

// The executable the tunnel service must run: in the portable edition the staged copy of the
// running program (exe names it) under the portable machine folder; in the ordinary build the
// given path unchanged.
Result<std::string> stagePortableService(const std::string& exe);
// The portable edition's staged folder of the running build (root/"runtime"/<digest of the
// image this process runs>), whether or not anything was staged there yet.
Result<std::string> portableRuntimeFolder();
// Stages exe and the carried "wireguard.dll" into root/"runtime"/<digest>/ and returns the
// staged executable's path. Every call writes both anew through the protected writer, so a
// copy changed on disk is replaced before it is used; earlier builds' folders stay.
Result<std::string> stagePortableServiceAt(const std::string& exe, const std::string& root);

}  // namespace kelvor::tunnel
