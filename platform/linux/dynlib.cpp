#include "platform/dynlib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kelvor::platform {

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& o) noexcept {
  if (this != &o) {
    if (handle_) ::dlclose(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) ::dlclose(handle_);
}

namespace {

// Only the administrators, or the user this process already runs as, may own what it loads.
bool trustedOwner(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// Nobody else may change the object: no group or other write bit, except on a sticky folder,
// where nobody can move or replace what its owners put there.
bool closedToOthers(const struct stat& st) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// Every folder from the library's own up to the root must be closed to other users: whoever
// may rename an entry on the way could put another library in place between this check and
// the load.
Error checkFolders(const std::string& path, const std::string& dir) {
  std::string d = dir;
  while (true) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0) {
      return Error::format("load %s: check %s: %s", path.c_str(), d.c_str(), std::strerror(errno));
    }
    if (!trustedOwner(st.st_uid) || !closedToOthers(st)) {
      return Error::format("load %s: folder %s may be changed by other users", path.c_str(),
                           d.c_str());
    }
    if (d == "/") return Error();
    size_t slash = d.rfind('/');
    d = slash == 0 ? "/" : d.substr(0, slash);
  }
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::open(const std::string& path) {
  // A path with a slash is never looked up on the search path.
  std::string exact = path.find('/') == std::string::npos ? "./" + path : path;
  // The folders are checked on their real path, with every link in it resolved: what is
  // checked there is what the loader walks.
  size_t slash = exact.rfind('/');
  std::string dir = slash == 0 ? "/" : exact.substr(0, slash);
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real)) {
    return Error::format("load %s: %s", path.c_str(), std::strerror(errno));
  }
  std::string canonical = std::string(real) + exact.substr(slash);
  if (Error err = checkFolders(path, real)) return err;
  // The library itself: a plain file, not a link, that only its trusted owner may write.
  int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::format("load %s: %s", path.c_str(), std::strerror(errno));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) return Error::format("load %s: %s", path.c_str(), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error::format("load %s: not a regular file", path.c_str());
  if (!trustedOwner(st.st_uid)) {
    return Error::format("load %s: owned by user %u, not by the administrators", path.c_str(),
                         static_cast<unsigned>(st.st_uid));
  }
  if (!closedToOthers(st)) return Error::format("load %s: writable by other users", path.c_str());
  void* h = ::dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return Error::format("load %s: %s", path.c_str(), why ? why : "unknown error");
  }
  return DynamicLibrary(h);
}

Result<void*> DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return Error::format("symbol %s: library not loaded", name);
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (!p) return Error::format("symbol %s not found", name);
  return p;
}

}  // namespace kelvor::platform
