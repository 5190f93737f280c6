/*
 * Writes to standard error and to append-only log files, and offers small file helpers used
 * alongside them: local time split into fields, the size of a regular file, and a rename that
 * replaces its target. AppendFile::open refuses any log whose folder or file another user could
 * have prepared. The resulting object owns one descriptor, which close, move assignment and the
 * destructor release. writeAll keeps writing until all the text is out and gives up silently on an
 * error.
 */
#include "platform/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace kelvor::platform {

namespace {

void writeAll(int fd, std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // A write cut short by a signal is retried. A write that fails or writes nothing stops the
    // loop, and the rest of the text is dropped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void writeStandardError(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    close();
    native_ = o.native_;
    o.native_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  close();
}

AppendFile AppendFile::open(const std::string& path, std::string* error) {
  AppendFile f;
  auto fail = [&](const std::string& why) {
    if (error) *error = "open " + path + ": " + why;
    return AppendFile();
  };
  size_t slash = path.rfind('/');
  // For example, "/var/log/k.log" gives "/var/log" and "k.log", "/k.log" gives "/" and "k.log",
  // and "k.log" gives "." and "k.log".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail("not a file name");
  // The log of a root program: the folder must be ours and closed to others, or another user
  // could put a link or a hard link to any file where the log goes.
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(dirfd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(dirfd);
    return fail("the folder is not private to this user");
  }
  int fd =
      ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  // errno is saved first, because closing dirfd may overwrite it.
  int openErr = errno;
  ::close(dirfd);
  if (fd < 0) return fail(std::strerror(openErr));
  // A link count other than 1 means another name points at the same file, so the file is refused
  // just like a symbolic link.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return fail("not a plain file of this user");
  }
  f.native_ = fd;
  return f;
}

void AppendFile::write(std::string_view text) const {
  if (native_ >= 0) writeAll(static_cast<int>(native_), text);
}

void AppendFile::close() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

LocalTime localTime(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, so tm_mon 0 becomes month 1.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

long long fileSize(const std::string& path) {
  struct stat st {};
  // lstat is used so that a symbolic link reports -1 rather than the size of its target.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

bool moveReplacing(const std::string& from, const std::string& to) {
  // rename replaces an existing target in one step, but it fails across file systems.
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace kelvor::platform
