// Size and digest checks of update files against the signed values. Digests stream through a
// 64 KiB buffer and read at most one byte more than the expected size, so a file that grew
// is caught without reading all of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "platform/file.h"

namespace kelvor::update {

// SHA-256 of at most `limit` bytes from the file's current position: the lower-case digest
// and the byte count. ctx (when given) is checked before every read.
struct streamDigest {
  std::string hex;
  uint64_t count = 0;
};
Result<streamDigest> hashFile(platform::File& f, uint64_t limit, const Context* ctx);

// Without a context: "Update file verification failed. Download it again." on a mismatch.
Error verifyArtifactFile(const std::string& path, int64_t size, std::string_view sha256);
// With a context on an open file: "Update file size verification failed." for a file of the
// wrong type or size, "Update file verification failed. Retry the download." for a mismatch.
Error verifyArtifactReader(const Context& ctx, platform::File& f, int64_t size,
                           std::string_view sha256);
Error verifyArtifactFileContext(const Context& ctx, const std::string& path, int64_t size,
                                std::string_view sha256);

// Digest text comparison without regard to letter case.
bool sameDigest(std::string_view a, std::string_view b);

}  // namespace kelvor::update
