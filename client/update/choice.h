// The full-or-patch decision for a release, made by the update check and kept until the
// download starts: a patch is chosen only when the running executable is, byte for byte, the
// base of one of the release's signed patches, and only while it stays the same file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/update/manifest.h"
#include "internal/base/context.h"
#include "platform/file.h"

namespace kelvor::update {

struct releaseDownloadChoice {
  std::string Kind;                            // "full" or "delta"; empty before a decision
  std::optional<releaseDelta> Delta;           // the chosen patch for "delta"
  bool BaseChecked = false;                    // a patch for this build exists
  std::optional<platform::FileInfo> BaseInfo;  // the executable as examined, if readable
  std::string BaseSHA256;                      // its digest when it was hashed

  // Whether the examined executable is still the same file, of the same size and time.
  bool baseUnchanged(const std::string& exe) const;
};

Result<releaseDownloadChoice> chooseReleaseDownload(const Context& ctx, int64_t ownBuild,
                                                    const std::string& exe,
                                                    const releaseManifest& m);

// "transfer.json": what a finished download was.
struct releaseTransfer {
  std::string Kind;
  int64_t Total = 0;
  std::string TargetSHA256;
};
Json toJson(const releaseTransfer& t);

// The kind and total of the earlier download staged in dir, for the manifest.
releaseTransfer readReleaseTransfer(const std::string& dir, const releaseManifest& m);

}  // namespace kelvor::update
