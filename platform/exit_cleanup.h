// A clean-up that happens even when this process is killed outright. The command is handed to
// a small watcher process of its own (outside this process's group, so a kill of the group
// spares it), which runs it once this process has ended, however it ended, unless it was
// called off first. A process that undoes its own work calls the watcher off.
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::platform {

class ExitCleanup {
 public:
  // Starts the watcher for argv (argv[0] a full path; no shell).
  static Result<ExitCleanup> arm(const std::vector<std::string>& argv);

  ExitCleanup() = default;
  ExitCleanup(ExitCleanup&& other) noexcept;
  ExitCleanup& operator=(ExitCleanup&& other) noexcept;
  ExitCleanup(const ExitCleanup&) = delete;
  ExitCleanup& operator=(const ExitCleanup&) = delete;
  // Runs the command now, as if this process had ended, and waits for it.
  ~ExitCleanup();

  // The work was undone here: the watcher ends without running the command.
  void disarm();
  // Runs the command now and waits for it.
  void runNow();

 private:
  void finish(bool run);
  int pipe_ = -1;    // the write end; its close is the watcher's signal
  int watcher_ = 0;  // the watcher's process id
};

}  // namespace kelvor::platform
