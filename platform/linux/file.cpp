/*
 * Thin wrappers over POSIX file calls that turn failures into Error values carrying the operation,
 * path and system message. A missing file also gets a shared not-found cause, which isNotExist
 * recognizes. File owns one close-on-exec descriptor: it retries reads and writes interrupted by
 * signals, and it closes the descriptor on destruction or move assignment. copyFileAs builds on
 * File. It streams the source into a sibling ".new" file, sets that file's mode, syncs and closes
 * it, and only then renames it over the target, deleting the staging file on any failure.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/encoding.h"

namespace kelvor::platform {

namespace {

// One static instance is the cause of every not-found error built here, so isNotExist can compare
// errors against a single object.
const Error& errNotExist() {
  static const Error e = Error::make("file does not exist");
  return e;
}

Error sysError(const char* op, const std::string& path, int code) {
  if (code == ENOENT)
    return Error::withCause(strformat("%s %s: %s", op, path.c_str(), std::strerror(code)),
                            errNotExist());
  return Error::format("%s %s: %s", op, path.c_str(), std::strerror(code));
}

FileInfo fromStat(const struct stat& st) {
  FileInfo fi;
  fi.regular = S_ISREG(st.st_mode);
  fi.directory = S_ISDIR(st.st_mode);
  fi.symlink = S_ISLNK(st.st_mode);
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.volume = static_cast<uint64_t>(st.st_dev);
  fi.index = static_cast<uint64_t>(st.st_ino);
  // Seconds and nanoseconds fold into one count: 2 s and 500 ns give 2000000500.
  fi.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.links = static_cast<uint32_t>(st.st_nlink);
  return fi;
}

}  // namespace

Result<FileInfo> fileInfo(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
  return fromStat(st);
}

Result<FileInfo> linkInfo(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return sysError("lstat", path, errno);
  return fromStat(st);
}

bool isNotExist(const Error& err) {
  return isError(err, errNotExist());
}

Error removeFile(const std::string& path) {
  // A file that is already gone counts as removed, so repeating the call succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  return Error();
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // errno is saved at once, before building the message can involve calls that change it.
    int code = errno;
    Error e = Error::format("rename %s %s: %s", from.c_str(), to.c_str(), std::strerror(code));
    return code == ENOENT ? Error::withCause(e.message(), errNotExist()) : e;
  }
  return Error();
}

Error copyFileAs(const std::string& source, const std::string& target, bool program) {
  auto in = File::open(source, File::kRead);
  if (!in) return in.error();
  const std::string tmp = target + ".new";
  auto out = File::open(tmp, File::kWrite | File::kCreate | File::kTruncate);
  if (!out) return out.error();
  auto fail = [&](Error e) {
    (void)out->close();
    ::unlink(tmp.c_str());
    return e;
  };
  // Copies in 64 KiB chunks held on the stack; a zero-byte read marks the end of the source.
  char buf[1 << 16];
  for (;;) {
    auto n = in->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (Error e = out->writeAll(buf, *n)) return fail(e);
  }
  // Nobody but the owner may write it: the staging checks refuse anything others could change.
  if (::chmod(tmp.c_str(), program ? 0755 : 0600) != 0) return fail(sysError("chmod", tmp, errno));
  // The file is synced and closed before the rename, so the rename publishes only content already
  // flushed; a failed sync or close also removes the staging file.
  if (Error e = out->sync()) return fail(e);
  if (Error e = out->close()) return fail(e);
  if (Error e = renameFile(tmp, target)) return fail(e);
  return Error();
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  (void)close();
}

Result<File> File::open(const std::string& path, unsigned mode) {
  int flags = O_CLOEXEC;
  if ((mode & kRead) && (mode & kWrite)) {
    flags |= O_RDWR;
  } else if (mode & kWrite) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (mode & kCreate) flags |= O_CREAT;
  if (mode & kTruncate) flags |= O_TRUNC;
  if (mode & kExclusive) flags |= O_EXCL;
  if (mode & kNoFollow) flags |= O_NOFOLLOW;
  // 0600 applies only when kCreate makes a new file, and the process umask can narrow it further.
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return sysError("open", path, errno);
  return File(fd, path);
}

Result<File> File::openOwnImage() {
  // The kernel's link to the image it runs: it leads to the same file even after another file
  // was renamed over the path the program was started from.
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", "own executable", errno);
  return File(fd, "/proc/self/exe");
}

Result<File> File::createTemp(const std::string& folder, const std::string& prefix,
                              const std::string& suffix) {
  // Up to 16 names are tried; only a name collision (EEXIST) moves on, and any other failure ends
  // the search.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Bytes r = randomBytes(8);
    uint64_t v = 0;
    // The eight random bytes are packed big-endian into v, then cut to at most ten decimal digits
    // without padding: v = 12345678901234 gives prefix + "5678901234" + suffix.
    for (uint8_t b : r) v = v << 8 | b;
    std::string path = folder + "/" + prefix + std::to_string(v % 10000000000ULL) + suffix;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return File(fd, path);
    if (errno != EEXIST) return sysError("create", path, errno);
  }
  return Error::format("create temporary file in %s: no free name", folder.c_str());
}

Result<size_t> File::read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    // May return fewer bytes than asked; 0 means end of file.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sysError("read", path_, errno);
    return static_cast<size_t>(r);
  }
}

Result<size_t> File::readAt(void* buf, size_t n, uint64_t offset) {
  for (;;) {
    // pread leaves the descriptor's own offset untouched, so readAt calls can be mixed with read
    // calls.
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sysError("read", path_, errno);
    return static_cast<size_t>(r);
  }
}

Error File::writeAll(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return sysError("write", path_, errno);
    // A write that makes no progress is reported rather than retried forever.
    if (w == 0) return Error::format("write %s: short write", path_.c_str());
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

Error File::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return sysError("seek", path_, errno);
  return Error();
}

Error File::truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return sysError("truncate", path_, errno);
  return Error();
}

Error File::sync() {
  if (::fsync(fd_) != 0) return sysError("sync", path_, errno);
  return Error();
}

Result<FileInfo> File::info() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return sysError("stat", path_, errno);
  return fromStat(st);
}

Error File::close() {
  if (fd_ < 0) return Error();
  int rc = ::close(fd_);
  // The descriptor is marked closed even when close fails, so the destructor never closes it a
  // second time.
  fd_ = -1;
  if (rc != 0) return sysError("close", path_, errno);
  return Error();
}

}  // namespace kelvor::platform
