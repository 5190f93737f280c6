/*
 * File-writing helpers built to leave a path either untouched or fully replaced. writeViaFresh
 * creates an exclusive, randomly named temporary file beside the target, sets its mode on the
 * descriptor, writes it, optionally syncs it, and renames it into place, removing it on any
 * failure. replaceFileDurably and writeThenRename are its two front ends, with and without
 * syncing. The admin helpers work through descriptors opened without following links, require root
 * ownership, and placeInAdminDir skips the write when an identical root-owned file is already
 * there. sysError reads errno when called, so each caller builds it before any cleanup call that
 * may change errno.
 */
#include "platform/fileio.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/encoding.h"
#include "platform/admin_only.h"
#include "platform/folders.h"

namespace kelvor::platform {

namespace {

Error sysError(const char* op, const std::string& path) {
  return Error::format("%s %s: %s", op, path.c_str(), std::strerror(errno));
}

// Loops until all n bytes are written, retrying on EINTR; a zero-byte write is reported as short
// so the loop cannot spin.
Error writeAll(int fd, const char* data, size_t n, const std::string& path) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, data + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return sysError("write", path);
    if (w == 0) return Error::format("write %s: short write", path.c_str());
    off += static_cast<size_t>(w);
  }
  return Error();
}

// A new file beside `path` named prefix + 12 random letters + suffix, created exclusively so
// that nothing already there (a planted link, a stale file with loose permissions) is opened,
// with `mode` set on the descriptor so the process umask cannot narrow or widen it.
struct FreshFile {
  int fd = -1;
  std::string path;
};

Result<FreshFile> createFresh(const std::string& dir, std::string_view prefix,
                              std::string_view suffix, unsigned mode) {
  // 36 letters and digits; sizeof also counts the trailing NUL, hence the - 1. Each random byte b
  // picks index b % 36, so byte 40 gives 'e'.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 16; attempt++) {
    unsigned char rnd[12];
    // A short or failed getrandom ends the call instead of producing predictable names.
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
      return Error::format("create temp in %s: no random bytes", dir.c_str());
    }
    std::string name(prefix);
    for (unsigned char b : rnd) name.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
    name.append(suffix);
    std::string tmp = joinPath(dir, name);
    // O_EXCL fails on any existing entry, and O_NOFOLLOW also refuses a link at the name; 0600
    // keeps the file private until fchmod sets the final mode.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name already taken leads to another of the 16 attempts.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Error::format("create temp in %s: %s", dir.c_str(), std::strerror(errno));
    if (::fchmod(fd, mode) != 0) {
      // The error is built first, because close and unlink could overwrite errno.
      Error e = sysError("chmod", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    return FreshFile{fd, tmp};
  }
  return Error::format("create temp in %s: no free name", dir.c_str());
}

// Writes data through a fresh temporary file and renames it over path; on any failure the
// temporary file is removed and path stays as it was. A durable write also flushes the file and
// then the folder, so the new content survives a crash right after the call.
Error writeViaFresh(const std::string& path, std::string_view data, std::string_view tmpPrefix,
                    std::string_view tmpSuffix, unsigned mode, bool durable) {
  std::string dir = dirName(path);
  auto fresh = createFresh(dir, tmpPrefix, tmpSuffix, mode);
  if (!fresh.ok()) return fresh.error();
  int fd = fresh->fd;
  const std::string& tmp = fresh->path;
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (Error err = writeAll(fd, data.data(), data.size(), tmp)) return fail(err);
  if (durable && ::fsync(fd) != 0) return fail(sysError("sync", tmp));
  int rc = ::close(fd);
  // Marked closed before the close result is checked, so fail does not close the descriptor again.
  fd = -1;
  if (rc != 0) return fail(sysError("close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // strerror is read here, before fail's unlink can change errno.
    Error cause = Error::make(std::strerror(errno));
    return fail(Error::wrap(strformat("replace %s %s: ", tmp.c_str(), path.c_str()), cause));
  }
  if (!durable) return Error();
  // The move is on disk once the folder is.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed folder open or folder sync is ignored: the new content is already written and renamed
  // into place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path);
  std::string out;
  char buf[1 << 14];
  // Reads 16 KiB at a time until read returns 0, retrying interrupted reads; an empty file gives
  // an empty string.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = sysError("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error replaceFileDurably(const std::string& path, std::string_view data, std::string_view tmpPrefix,
                         std::string_view tmpSuffix, unsigned mode) {
  return writeViaFresh(path, data, tmpPrefix, tmpSuffix, mode, true);
}

Error writeThenRename(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary name is the base name, a dot, 12 random letters and ".tmp": for /etc/app/conf it
  // is /etc/app/conf.<12 letters>.tmp in the same folder, so the rename stays on one file system.
  return writeViaFresh(path, data, baseName(path) + ".", ".tmp", mode, false);
}

Error copyThenRename(const std::string& source, const std::string& tmp, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", source);
  // Unlike the fresh-file helpers, tmp is the caller's name: an existing file there is truncated
  // and reused, and 0644 is subject to the umask.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    Error e = sysError("create", tmp);
    ::close(in);
    return e;
  }
  Error err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError("read", source);
      break;
    }
    if (n == 0) break;
    // The first read or write error stops the copy; both descriptors are still closed below.
    if ((err = writeAll(out, buf, static_cast<size_t>(n), tmp))) break;
  }
  ::close(in);
  // A close failure is reported only when nothing failed earlier, so the first error wins.
  if (::close(out) != 0 && !err) err = sysError("close", tmp);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = sysError("rename", tmp);
  // On any error the partial tmp is removed and target is left as it was.
  if (err) ::unlink(tmp.c_str());
  return err;
}

Error makeDir(const std::string& path, unsigned mode) {
  // Any entry already at path counts as success, whether or not it is a folder, and its mode is
  // left unchanged.
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return Error();
  return sysError("create", path);
}

Error makeAdminDir(const std::string& path, unsigned mode) {
  // mode applies only when this call creates the folder; an existing folder keeps its own mode.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return sysError("create", path);
  // Checked through a descriptor opened without following links, so what is checked is the
  // folder itself and not whatever a link in its place points to.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP means path is a link; ENOTDIR means it is some other kind of entry.
    if (errno == ELOOP || errno == ENOTDIR) {
      return Error::format("check %s: not a folder of its own", path.c_str());
    }
    return sysError("open", path);
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) return sysError("check", path);
  // Only ownership by root is checked, not the folder's mode.
  if (st.st_uid != 0) {
    return Error::format("check %s: owned by user %u, not by the administrators", path.c_str(),
                         static_cast<unsigned>(st.st_uid));
  }
  return Error();
}

Error setFileMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Error::format("set mode of %s: %s", path.c_str(), std::strerror(errno));
  }
  return {};
}

namespace {

// True when the entry is a single-named plain file of root with exactly mode and content data.
bool alreadyPlaced(int dfd, const std::string& name, std::string_view data, unsigned mode) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; a link at the name fails the open and so
  // counts as not placed.
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // A second hard link, or a different owner, type, mode or size, rules the entry out before any
  // bytes are read.
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == 0 &&
              (st.st_mode & 07777) == mode && static_cast<uint64_t>(st.st_size) == data.size();
  size_t off = 0;
  char buf[1 << 14];
  while (same && off < data.size()) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, data.size() - off));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 before data.size() bytes means the file is shorter than stat said, so it is not
    // a match; chunks are compared as they arrive.
    if (n <= 0 || std::memcmp(buf, data.data() + off, static_cast<size_t>(n)) != 0) same = false;
    off += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ::close(fd);
  return same;
}

}  // namespace

Error placeInAdminDir(const std::string& dir, const std::string& name, std::string_view data,
                      unsigned mode) {
  // Every later step goes through dfd, so the folder that was checked is the folder written to
  // even if its path is swapped afterwards.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Error::format("check %s: not a folder of its own", dir.c_str());
    }
    return sysError("open", dir);
  }
  // Closes dfd on every return below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } holdDir{dfd};
  struct stat st {};
  if (::fstat(dfd, &st) != 0) return sysError("check", dir);
  if (st.st_uid != 0) {
    return Error::format("check %s: owned by user %u, not by the administrators", dir.c_str(),
                         static_cast<unsigned>(st.st_uid));
  }
  // An identical file already in place is left alone, so repeated calls do not rewrite it.
  if (alreadyPlaced(dfd, name, data, mode)) return Error();

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
    unsigned char rnd[8];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
      return Error::format("create temp in %s: no random bytes", dir.c_str());
    }
    // A hidden name in the target's own folder, "." + name + "." + the hexEncode of 8 random bytes
    // + ".tmp", so the final renameat stays within that folder.
    tmp = "." + name + "." + hexEncode(rnd, sizeof rnd) + ".tmp";
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only EEXIST retries; the loop stops as soon as fd is valid.
    if (fd < 0 && errno != EEXIST) return sysError("create temp in", dir);
  }
  if (fd < 0) return Error::format("create temp in %s: no free name", dir.c_str());
  const std::string shown = joinPath(dir, tmp);
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dfd, tmp.c_str(), 0);
    return err;
  };
  // The mode goes on the descriptor: the umask cannot change it and no path is followed.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(sysError("chmod", shown));
  if (Error err = writeAll(fd, data.data(), data.size(), shown)) return fail(err);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(sysError("close", shown));
  // renameat within one folder replaces name in a single step, so readers see either the old file
  // or the new one.
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    return fail(sysError("replace", joinPath(dir, name)));
  }
  return Error();
}

}  // namespace kelvor::platform
