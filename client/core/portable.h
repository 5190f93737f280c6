// The portable edition's machine files: a folder only the administrators may change, and the
// one writer every machine file of that edition goes through. The writer never writes through
// a link or into a hard-linked file, builds the new content in a protected temporary file
// beside the target, and replaces the target only once the whole content is written, checked
// against the expected digest and read back unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kelvor::core {

// Makes the folder a protected machine folder: every folder above it must be a plain folder
// that only the administrators may change; the folder is created with the protected
// descriptor when missing and gets the protected owner and access list again when it exists.
Error securePortableDirectory(const std::string& folder);
// The protected owner and access list on the path itself (never through a link).
Error setPortableSecurity(const std::string& path);
// Success when nothing is at the path or it is a plain file with a single name.
Error regularPortableFile(const std::string& path);

// The content the writer copies: fills buf with up to n bytes and returns how many; 0 at the
// end.
using portableSource = std::function<Result<size_t>(char* buf, size_t n)>;
// The protected writer. An empty expected digest skips the digest check; otherwise it is the
// lower-case hex SHA-256 the content must have.
Error writeProtectedPortableStream(const std::string& path, const portableSource& source,
                                   std::string_view expectedDigest);
// The writer over bytes in memory.
Error writeProtectedPortableFile(const std::string& path, std::string_view bytes,
                                 std::string_view expectedDigest = {});

inline constexpr const char* kPortableLinkInPath =
    "Portable runtime path contains a link or non-directory.";
inline constexpr const char* kPortableFolderIsLink =
    "Portable runtime directory must not be a link.";
inline constexpr const char* kPortableHardLink = "Portable runtime files must not be hard links.";
inline constexpr const char* kPortableIntegrity =
    "Portable runtime payload integrity check failed.";
inline constexpr const char* kPortableChanged = "Portable runtime changed during preparation.";

}  // namespace kelvor::core
