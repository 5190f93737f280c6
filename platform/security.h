// Object security as the update staging checks read it: the owner, the access list and the
// kind of an object opened without following links, the attributes of a path, and folders
// created with a protected descriptor. On Linux the owner and the mode bits are presented as
// the system's descriptor would present them: root as the Administrators group, other users
// and groups under the "S-1-22-1-" and "S-1-22-2-" prefixes, the other bits as Everyone, and a
// symbolic link as a reparse point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "platform/file.h"

namespace kelvor::platform {

inline constexpr const char* kSidLocalSystem = "S-1-5-18";
inline constexpr const char* kSidAdministrators = "S-1-5-32-544";
inline constexpr const char* kSidTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr const char* kSidEveryone = "S-1-1-0";

// Access rights that count as writing: generic write and all, maximum allowed, write owner
// and DACL, delete, write attributes and extended attributes, delete child, append, write.
inline constexpr uint32_t kWriteRights = 0x520D0156;

struct accessEntry {
  enum Kind { kAllowed, kDenied, kOther };
  Kind kind = kAllowed;
  uint32_t mask = 0;
  std::string sid;
};

struct securityDescriptor {
  std::string owner;
  bool daclPresent = true;
  bool nullDacl = false;
  std::vector<accessEntry> dacl;
};

// The attributes of a path itself: a folder, and whether it is a reparse point.
struct pathAttributes {
  bool directory = false;
  bool reparse = false;
};
Result<pathAttributes> readPathAttributes(const std::string& path);

// An object opened for reading its security and attributes only, never through a link.
class SecuredObject {
 public:
  SecuredObject(SecuredObject&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SecuredObject& operator=(SecuredObject&&) = delete;
  ~SecuredObject();
  static Result<SecuredObject> open(const std::string& path, bool folder);
  // The kind (a link shows as symlink), the link count and the identity.
  Result<FileInfo> info() const;
  Result<securityDescriptor> security() const;

 private:
  explicit SecuredObject(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates one folder with the descriptor (on Linux: owner only, no access for anyone else);
// an existing folder is left as it is.
Error createSecuredFolder(const std::string& path, const std::string& sddl);
// The names in a folder, without "." and "..".
Result<std::vector<std::string>> listFolder(const std::string& path);

}  // namespace kelvor::platform
