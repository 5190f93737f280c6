#include "platform/owned_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/registry.h"

namespace kelvor::platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A folder that belongs to the administrators: root (or whoever runs this clean-up, which on a
// machine without separate accounts is the same) owns it and nobody else may change its names.
bool adminFolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<std::vector<std::string>> splitRelative(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return Error::format("not a plain relative path: %s", relative.c_str());
    }
    parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// The result of a checked walk: either a held folder or the reason the walk stopped.
struct Walk {
  OwnedEntry stop = OwnedEntry::kRemoved;  // kRemoved: the walk reached its folder
  Fd dir;
};

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

Error examineError(const std::string& what, int err) {
  return Error::format("examine %s: %s", what.c_str(), std::strerror(err));
}

// Opens root, then each of parts[0, count) below it, each without following a link and each
// checked to be an administrators' folder before anything inside it is looked at.
Result<Walk> walkOwned(const std::string& root, const std::vector<std::string>& parts,
                       size_t count) {
  Walk w;
  int fd = ::open(root.c_str(), kDirFlags);
  if (fd < 0) {
    if (errno == ENOENT) return Walk{OwnedEntry::kMissing, Fd()};
    if (errno != ELOOP && errno != ENOTDIR) return examineError(root, errno);
    // A link refused by O_NOFOLLOW shows as either; tell a link from a plain non-folder.
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Walk{OwnedEntry::kLink, Fd()};
    }
    return Walk{OwnedEntry::kForeignFolder, Fd()};
  }
  w.dir = Fd(fd);
  if (!adminFolder(w.dir.get())) return Walk{OwnedEntry::kForeignFolder, Fd()};
  for (size_t i = 0; i < count; ++i) {
    struct stat st {};
    if (::fstatat(w.dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Walk{OwnedEntry::kMissing, Fd()};
      return examineError(parts[i], errno);
    }
    if (S_ISLNK(st.st_mode)) return Walk{OwnedEntry::kLink, Fd()};
    if (!S_ISDIR(st.st_mode)) return Walk{OwnedEntry::kNotFile, Fd()};
    int next = ::openat(w.dir.get(), parts[i].c_str(), kDirFlags);
    if (next < 0) {
      // Swapped for a link (or something else) since it was examined.
      if (errno == ELOOP || errno == ENOTDIR) return Walk{OwnedEntry::kLink, Fd()};
      if (errno == ENOENT) return Walk{OwnedEntry::kMissing, Fd()};
      return examineError(parts[i], errno);
    }
    w.dir = Fd(next);
    if (!adminFolder(w.dir.get())) return Walk{OwnedEntry::kForeignFolder, Fd()};
  }
  return w;
}

}  // namespace

Result<OwnedEntry> removeOwnedFileAt(const std::string& root, const std::string& relative,
                                     const OwnedRemoveProbe& probe) {
  auto parts = splitRelative(relative);
  if (!parts.ok()) return parts.error();
  auto walk = walkOwned(root, *parts, parts->size() - 1);
  if (!walk.ok()) return walk.error();
  if (walk->stop != OwnedEntry::kRemoved) return walk->stop;
  const int dir = walk->dir.get();
  const std::string& name = parts->back();
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OwnedEntry::kMissing;
    return examineError(relative, errno);
  }
  if (S_ISLNK(st.st_mode)) return OwnedEntry::kLink;
  if (!S_ISREG(st.st_mode)) return OwnedEntry::kNotFile;
  if (st.st_nlink != 1) return OwnedEntry::kHardLink;
  if (probe) probe(relative);
  // Relative to the held folder: whatever happened to the path since, only this folder's
  // entry can go.
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return OwnedEntry::kMissing;
    return Error::format("remove %s: %s", relative.c_str(), std::strerror(errno));
  }
  return OwnedEntry::kRemoved;
}

Result<OwnedEntry> removeOwnedEmptyFolderAt(const std::string& root, const std::string& relative) {
  auto parts = splitRelative(relative);
  if (!parts.ok()) return parts.error();
  auto walk = walkOwned(root, *parts, parts->size() - 1);
  if (!walk.ok()) return walk.error();
  if (walk->stop != OwnedEntry::kRemoved) return walk->stop;
  const std::string& name = parts->back();
  struct stat st {};
  if (::fstatat(walk->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OwnedEntry::kMissing;
    return examineError(relative, errno);
  }
  if (S_ISLNK(st.st_mode)) return OwnedEntry::kLink;
  if (!S_ISDIR(st.st_mode)) return OwnedEntry::kNotFile;
  // Removing a folder never removes what it holds: one that is not empty stays.
  if (::unlinkat(walk->dir.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOENT) return OwnedEntry::kMissing;
    return Error::format("remove folder %s: %s", relative.c_str(), std::strerror(errno));
  }
  return OwnedEntry::kRemoved;
}

Result<OwnedListing> listOwnedFolderAt(const std::string& root, const std::string& relative) {
  auto parts = splitRelative(relative);
  if (!parts.ok()) return parts.error();
  auto walk = walkOwned(root, *parts, parts->size());
  if (!walk.ok()) return walk.error();
  OwnedListing out;
  out.outcome = walk->stop;
  if (walk->stop != OwnedEntry::kRemoved) return out;
  int fd = ::dup(walk->dir.get());
  if (fd < 0) return Error::format("list %s: %s", relative.c_str(), std::strerror(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return Error::format("list %s: %s", relative.c_str(), std::strerror(err));
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Error::format("list %s: %s", relative.c_str(), std::strerror(err));
  return out;
}

Error removeShortcutFile(const std::string& folder, const std::string& name) {
  Fd dir(::open(folder.c_str(), kDirFlags));
  if (dir.get() < 0) {
    if (errno == ENOENT) return Error();
    return Error::format("open %s: %s", folder.c_str(), std::strerror(errno));
  }
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Error();
    return examineError(name, errno);
  }
  if (S_ISDIR(st.st_mode)) return Error::format("%s is a folder", name.c_str());
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return Error::format("remove %s: %s", name.c_str(), std::strerror(errno));
  }
  return Error();
}

Error deleteAfterReboot(const std::string& path) {
  constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  constexpr const char* kName = "PendingFileRenameOperations";
  Registry& reg = systemRegistry();
  RegValue v;
  v.type = RegType::kMultiString;
  auto have = reg.value(RegRoot::kLocalMachine, kKey, kName);
  if (have.ok()) {
    if (have->type != RegType::kMultiString) return Error::format("%s is not a list", kName);
    v.list = have->list;
  } else if (!endsWith(have.error().message(), ": not found")) {
    // A list that cannot be read is never overwritten: the requests in it would be lost.
    return Error::wrap("read pending deletions: ", have.error());
  }
  // Pairs of source and target; an empty target asks for deletion.
  v.list.push_back("\\??\\" + path);
  v.list.push_back("");
  return reg.setValue(RegRoot::kLocalMachine, kKey, kName, v);
}

}  // namespace kelvor::platform
