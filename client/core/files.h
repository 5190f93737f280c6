// File helpers shared by several parts: atomic writes, copies, content hashes and comparison,
// and the image path of a running process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "platform/process.h"

namespace kelvor::platform {
class File;
}

namespace kelvor::core {

// Writes bytes to a fresh temporary file beside path (owner read and write, created
// exclusively) and renames it over path. On failure the temporary file is removed.
Error writeFileAtomic(const std::string& path, std::string_view bytes);
// Copies through target + ".new" and a rename; the ".new" file is removed on failure.
Error copyFile(const std::string& source, const std::string& target);
// Lower-case hex SHA-256 of the file's content. An open error gives an empty digest; a read
// error is returned beside the digest of what was read.
struct FileDigest {
  std::string hex;
  Error err;
};
FileDigest fileSHA256(const std::string& path);
// Lower-case hex SHA-256 of an open file's content from its current position to its end.
Result<std::string> openFileSHA256(platform::File& f);
// SHA-256 over content that arrives in pieces.
class sha256Stream {
 public:
  sha256Stream();
  ~sha256Stream();
  void update(const void* data, size_t n);
  // The lower-case hex digest of everything so far; the stream is finished afterwards.
  std::string hex();

 private:
  struct state;
  std::unique_ptr<state> s_;
};
// True when the file exists and its SHA-256 equals that of bytes; every failure gives false.
bool sameFile(const std::string& path, std::string_view bytes);
// The full path of a process's executable with an open handle to it (query and wait).
Result<platform::ProcessImage> processImage(platform::ProcessId pid);

}  // namespace kelvor::core
