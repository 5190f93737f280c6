// The list of running processes: a snapshot of process ids with their executable file names,
// and the full image path of one process. On Linux both come from /proc.
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"
#include "platform/process.h"

namespace kelvor::platform {

struct ProcessEntry {
  ProcessId pid = 0;
  std::string exeName;  // file name of the executable, as the snapshot reports it
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // The processes running now; an error when the list cannot be taken at all.
  virtual Result<std::vector<ProcessEntry>> snapshot() = 0;
  // The full path of the process's executable, opened with the least query right; an error
  // for a process that has gone or that may not be queried.
  virtual Result<std::string> imagePath(ProcessId pid) = 0;
  // True when the process has ended (also when it ended but is not yet reaped), so a failed
  // query of it means nothing; false while it runs or when that cannot be told.
  virtual bool ended(ProcessId pid) {
    (void)pid;
    return false;
  }
};

ProcessList& systemProcessList();

}  // namespace kelvor::platform
