// Data protection bound to one user or to this machine: a blob made here opens only for the
// same user (user scope) or on the same machine (machine scope). On Linux it is AES-256-GCM with
// a per-user key file (0600, in the user's local data folder) or a machine key (root only,
// 0600, in the machine data folder); the owner's identity is bound into every blob.
#pragma once

#include <memory>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/result.h"

namespace kelvor::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual Result<Bytes> protect(const Bytes& plain) = 0;
  // Fails for a blob of another user or machine, and for any damaged blob.
  virtual Result<Bytes> unprotect(const Bytes& blob) = 0;
};

enum class ProtectScope { kUser = 1, kMachine = 2 };

// A key-file protection. The key file is created on first use (mode 0600, folder 0700).
// `identity` names the owner (the user id or the machine id).
std::unique_ptr<DataProtection> newKeyFileProtection(ProtectScope scope, std::string keyPath,
                                                     std::string identity);

// The current user's protection and this machine's, as the process uses them.
DataProtection& userDataProtection();
DataProtection& machineDataProtection();

}  // namespace kelvor::platform
