#include "platform/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/folders.h"

namespace kelvor::platform {

namespace {

Error sysError(const char* op, const std::string& path) {
  return Error::format("%s %s: %s", op, path.c_str(), std::strerror(errno));
}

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

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path);
  std::string out;
  char buf[1 << 14];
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
  std::string dir = dirName(path);
  std::string tmp = joinPath(dir, std::string(tmpPrefix) + "XXXXXXXXXXXX" + std::string(tmpSuffix));
  int fd = ::mkstemps(tmp.data(), static_cast<int>(tmpSuffix.size()));
  if (fd < 0) return Error::format("create temp in %s: %s", dir.c_str(), std::strerror(errno));
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, mode) != 0) return fail(sysError("chmod", tmp));
  if (Error err = writeAll(fd, data.data(), data.size(), tmp)) return fail(err);
  if (::fsync(fd) != 0) return fail(sysError("sync", tmp));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(sysError("close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error cause = Error::make(std::strerror(errno));
    return fail(Error::wrap(strformat("replace %s %s: ", tmp.c_str(), path.c_str()), cause));
  }
  // The move is on disk once the folder is.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

Error writeThenRename(const std::string& tmp, const std::string& path, std::string_view data,
                      unsigned mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", tmp);
  Error err = writeAll(fd, data.data(), data.size(), tmp);
  if (::close(fd) != 0 && !err) err = sysError("close", tmp);
  if (err) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename", tmp);
  return Error();
}

Error copyThenRename(const std::string& source, const std::string& tmp, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", source);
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
    if ((err = writeAll(out, buf, static_cast<size_t>(n), tmp))) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = sysError("close", tmp);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = sysError("rename", tmp);
  if (err) ::unlink(tmp.c_str());
  return err;
}

Error makeDir(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return Error();
  return sysError("create", path);
}

}  // namespace kelvor::platform
