// Starting programs: a child process with its arguments, working folder and environment, on
// its own (a new session, no console or window), with a handle to wait for it, ask its exit
// status and end it. Also the process's own id and changes to its environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "platform/process.h"

namespace kelvor::platform {

struct spawnOptions {
  std::string path;                                      // the executable
  std::vector<std::string> args;                         // without the program name
  std::string cwd;                                       // empty: the caller's
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the caller's
};

// A started child. The destructor neither waits nor ends it: the child outlives its starter
// unless ended through kill().
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept : pid_(o.pid_), fd_(o.fd_), status_(o.status_) {
    o.pid_ = 0;
    o.fd_ = -1;
  }
  Child& operator=(Child&& o) noexcept;
  ~Child();

  ProcessId pid() const { return pid_; }
  // Waits up to timeout for the child to end; its exit code once it has (128 + signal for a
  // child ended by a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Ends the child at once.
  void kill();

 private:
  friend Result<Child> startProcess(const spawnOptions& opt);
  ProcessId pid_ = 0;  // 0: no child
  int fd_ = -1;
  std::optional<int> status_;
};

Result<Child> startProcess(const spawnOptions& opt);

// The id of this process.
uint32_t currentProcessId();
// Removes a variable from this process's environment.
void unsetEnv(const char* name);

}  // namespace kelvor::platform
