// Applying a downloaded patch: the whole procedure around the decoder, with the checks of the
// base, the patch and the result against the signed sizes and digests. The output appears at
// its path only when it verified; every failure leaves the output path untouched and removes
// the temporary file.
#pragma once

#include <functional>
#include <string>

#include "client/update/manifest.h"
#include "internal/base/context.h"

namespace kelvor::update {

// Receives "verifying" and "applying" as the procedure moves on.
using phaseFunc = std::function<void(const std::string&)>;

Error applyReleaseDelta(const Context& ctx, const std::string& basePath,
                        const std::string& patchPath, const std::string& outputPath,
                        const phaseFunc& phase, const releaseManifest& m,
                        const releaseDelta& chosen);

}  // namespace kelvor::update
