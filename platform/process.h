// Processes: the running executable's path, a process's image path with a handle to wait on
// it, and the process environment.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>

#include "internal/base/result.h"

namespace kelvor::platform {

// Path of the running executable.
Result<std::string> executablePath();
// The path with symbolic links resolved; an error when it cannot be resolved.
Result<std::string> resolveLinks(const std::string& path);

// An open process handle with the rights to query limited information and to wait.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  explicit ProcessHandle(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  ProcessHandle(ProcessHandle&& o) noexcept : fd_(o.fd_), pid_(o.pid_) { o.fd_ = -1; }
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ~ProcessHandle();
  bool valid() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  // True when the process ended within the time.
  bool waitExit(std::chrono::milliseconds timeout) const;
  void close();

 private:
  int fd_ = -1;
  pid_t pid_ = 0;
};

struct ProcessImage {
  std::string path;
  ProcessHandle handle;
};
Result<ProcessImage> processImage(pid_t pid);

// The value of an environment variable, empty when unset.
std::string getEnv(const char* name);

}  // namespace kelvor::platform
