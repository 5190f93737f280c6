// Processes: the running executable's path, a process's image path with a handle to wait on
// it, and the process environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/result.h"

namespace kelvor::platform {

// A process id as the operating system numbers processes (wide enough for every system's ids).
using ProcessId = std::uint32_t;
// User and group ids as the system numbers its accounts.
using UserId = std::uint32_t;
using GroupId = std::uint32_t;

// The id of this process's parent.
ProcessId parentProcessId();
// Ends this process at once with `code`: no exit handlers, no destructors, no flushing.
[[noreturn]] void exitProcessNow(int code);

// Path of the running executable.
Result<std::string> executablePath();
// The path with symbolic links resolved; an error when it cannot be resolved.
Result<std::string> resolveLinks(const std::string& path);

// An open process handle with the rights to query limited information and to wait.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  // Takes ownership of the system's handle (a descriptor or a handle value, stored as an
  // integer so that no system type appears here); -1 is no handle.
  explicit ProcessHandle(std::intptr_t native, ProcessId pid) : native_(native), pid_(pid) {}
  ProcessHandle(ProcessHandle&& o) noexcept : native_(o.native_), pid_(o.pid_) { o.native_ = -1; }
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ~ProcessHandle();
  bool valid() const { return native_ != -1; }
  ProcessId pid() const { return pid_; }
  // True when the process ended within the time.
  bool waitExit(std::chrono::milliseconds timeout) const;
  void close();

 private:
  std::intptr_t native_ = -1;
  ProcessId pid_ = 0;
};

struct ProcessImage {
  std::string path;
  ProcessHandle handle;
};
Result<ProcessImage> processImage(ProcessId pid);

// The value of an environment variable, empty when unset.
std::string getEnv(const char* name);

}  // namespace kelvor::platform
