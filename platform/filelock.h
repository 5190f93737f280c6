// Exclusive file locks (the system's LockFileEx): held while the object lives, released when it
// is destroyed or its process ends.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace kelvor::platform {

// The cause of a tryLock that failed because another holder has the lock.
const Error& errLockHeld();

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();
  bool held() const { return fd_ >= 0; }
  void unlock();

  // Opens or creates the file (owner only) and takes an exclusive lock without waiting. A lock
  // held by someone else is an error naming the file, with errLockHeld() as its cause.
  static Result<FileLock> tryLock(const std::string& path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kelvor::platform
