// Contained child processes, the job objects of this program: a child that ends with the job.
// The child gets its own process group, a pipe (or nothing) as its standard input and a file as
// its output, and it is told to end when its starter's thread ends, so it never outlives the
// process that owns it. Closing the job kills every process in the child's group.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "platform/process.h"

namespace kelvor::platform {

struct containedOptions {
  std::string path;               // the executable
  std::vector<std::string> args;  // without the program name
  bool stdinPipe = false;         // a pipe the owner writes to (closed: the child's lifeline ends)
  std::string outputPath;         // standard output and error appended here; empty: discarded
  bool truncateOutput = false;    // start the output file empty
  // The signal the child gets when the thread that started it ends: a polite request (the
  // child cleans up) rather than an outright kill.
  bool politeParentDeath = true;
};

// One contained child. Must be started from a thread that lives as long as the child should.
// Not copyable; one owner; every call from the owner's threads only.
class ContainedProcess {
 public:
  ContainedProcess() = default;
  ContainedProcess(ContainedProcess&& o) noexcept;
  ContainedProcess& operator=(ContainedProcess&& o) noexcept;
  ContainedProcess(const ContainedProcess&) = delete;
  ContainedProcess& operator=(const ContainedProcess&) = delete;
  // Closes the job: kills the whole group and reaps the child.
  ~ContainedProcess();

  static Result<ContainedProcess> start(const containedOptions& opt);

  ProcessId pid() const { return pid_; }
  bool running() const { return pid_ != 0 && !status_; }
  // Closes the write end of the standard input pipe.
  void closeStdin();
  // Waits up to timeout; the exit code once ended (128 + signal for a child ended by one).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Asks the child to end (SIGTERM here), waits up to grace, then kills the group. Returns the
  // exit code and whether it had to be killed.
  std::pair<int, bool> terminate(std::chrono::milliseconds grace);
  // Kills every process of the group at once and reaps the child.
  void killGroup();

 private:
  void reset();
  ProcessId pid_ = 0;
  int pidfd_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
};

}  // namespace kelvor::platform
