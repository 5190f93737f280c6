// An open file for streaming work on large files (downloads, patches, digests): reads at the
// current position or at an offset, writes, truncation, flushing to disk, and the file's
// identity, so that a caller can tell whether two paths or two moments name the same file.
// Everything a File does fails with an error naming the file; nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/result.h"

namespace kelvor::platform {

// What the system says about a file: its kind, size, identity and modification time.
struct FileInfo {
  bool regular = false;
  bool directory = false;
  bool symlink = false;  // only from linkInfo: the path itself is a link
  uint64_t size = 0;
  uint64_t volume = 0;  // with index: the file's identity
  uint64_t index = 0;
  int64_t modifiedNs = 0;
  uint32_t links = 0;

  bool sameFileAs(const FileInfo& o) const { return volume == o.volume && index == o.index; }
};

// The information of the file a path names (links followed).
Result<FileInfo> fileInfo(const std::string& path);
// The information of the path itself (a link is reported as a link, not followed).
Result<FileInfo> linkInfo(const std::string& path);
// True when the error says the file does not exist.
bool isNotExist(const Error& err);

// Removes a file; a missing file is no error.
Error removeFile(const std::string& path);
// Renames, replacing an existing target.
Error renameFile(const std::string& from, const std::string& to);
// Copies through target + ".new" and a rename, as a program file (owner may run it) when
// `program` is set; the ".new" file is removed on failure.
Error copyFileAs(const std::string& source, const std::string& target, bool program);

class File {
 public:
  enum Mode : unsigned {
    kRead = 1,
    kWrite = 2,
    kCreate = 4,      // create when missing (owner read and write)
    kTruncate = 8,    // empty it on open
    kExclusive = 16,  // fail when it exists
    kNoFollow = 32    // fail when the path itself is a link
  };
  File() = default;
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  ~File();

  static Result<File> open(const std::string& path, unsigned mode);
  // The running program's own executable as it was started, open for reading: the file the
  // process runs, not whatever carries its name now.
  static Result<File> openOwnImage();
  // A new file in folder named prefix + random digits + suffix, open for reading and writing.
  static Result<File> createTemp(const std::string& folder, const std::string& prefix,
                                 const std::string& suffix);

  bool valid() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Reads up to n bytes at the current position; 0 at the end of the file.
  Result<size_t> read(void* buf, size_t n);
  // Reads up to n bytes at offset without moving the position; 0 at the end of the file.
  Result<size_t> readAt(void* buf, size_t n, uint64_t offset);
  Error writeAll(const void* buf, size_t n);
  Error seek(uint64_t offset);
  Error truncate(uint64_t size);
  Error sync();
  Result<FileInfo> info() const;
  Error close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  friend Error restrictToAdministrators(File& f);
  int fd_ = -1;
  std::string path_;
};

}  // namespace kelvor::platform
