#include "platform/security.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvor::platform {

namespace {

// Rights of one class of the mode bits, in the system's access-mask terms.
uint32_t rightsOf(unsigned bits, bool folder, bool owner) {
  uint32_t m = 0;
  if (bits & 4) m |= 0x1 | 0x8 | 0x80 | 0x20000 | 0x100000;  // read data, EA, attributes, control
  if (bits & 2) {
    m |= 0x2 | 0x4 | 0x10 | 0x100;  // write and append data, write EA and attributes
    if (folder) m |= 0x40;          // delete child
  }
  if (bits & 1) m |= 0x20;  // execute or traverse
  // The owner may always change the mode: write DACL.
  if (owner) m |= 0x40000;
  return m;
}

std::string userSid(uid_t uid) {
  return uid == 0 ? kSidAdministrators : "S-1-22-1-" + std::to_string(uid);
}

}  // namespace

Result<pathAttributes> readPathAttributes(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return Error::format("attributes of %s: %s", path.c_str(), std::strerror(errno));
  }
  return pathAttributes{S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
}

SecuredObject::~SecuredObject() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SecuredObject> SecuredObject::open(const std::string& path, bool) {
  // O_PATH with O_NOFOLLOW opens a link itself instead of what it points to, so a link can be
  // recognised and refused rather than followed.
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::format("open %s: %s", path.c_str(), std::strerror(errno));
  return SecuredObject(fd);
}

Result<FileInfo> SecuredObject::info() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Error::format("file information: %s", std::strerror(errno));
  FileInfo fi;
  fi.regular = S_ISREG(st.st_mode);
  fi.directory = S_ISDIR(st.st_mode);
  fi.symlink = S_ISLNK(st.st_mode);
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.volume = st.st_dev;
  fi.index = st.st_ino;
  fi.links = static_cast<uint32_t>(st.st_nlink);
  return fi;
}

Result<securityDescriptor> SecuredObject::security() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0)
    return Error::format("security information: %s", std::strerror(errno));
  const bool folder = S_ISDIR(st.st_mode);
  securityDescriptor sd;
  sd.owner = userSid(st.st_uid);
  // The group class bits also cap every named entry of an extended access list, so they
  // stand for all of them.
  sd.dacl.push_back({accessEntry::kAllowed, rightsOf(st.st_mode >> 6 & 7, folder, true), sd.owner});
  sd.dacl.push_back({accessEntry::kAllowed, rightsOf(st.st_mode >> 3 & 7, folder, false),
                     "S-1-22-2-" + std::to_string(st.st_gid)});
  sd.dacl.push_back({accessEntry::kAllowed, rightsOf(st.st_mode & 7, folder, false), kSidEveryone});
  return sd;
}

Error createSecuredFolder(const std::string& path, const std::string&) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The mode asked for is cut by the umask; owner-only is the whole of the descriptor here.
    (void)::chmod(path.c_str(), 0700);
    return Error();
  }
  if (errno == EEXIST) return Error();
  return Error::format("create %s: %s", path.c_str(), std::strerror(errno));
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Error::format("list %s: %s", path.c_str(), std::strerror(errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int code = errno;
  ::closedir(d);
  if (code != 0) return Error::format("list %s: %s", path.c_str(), std::strerror(code));
  return names;
}

}  // namespace kelvor::platform
