// A process list for tests: the entries and image paths a test sets, so process matching can be
// checked without starting processes. An entry whose path is empty cannot be queried, as a
// process of another user could not.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/process_list.h"

namespace kelvor::platform::fake {

class StaticProcessList : public ProcessList {
 public:
  struct Proc {
    ProcessId pid = 0;
    std::string exeName;
    std::string path;
  };

  void set(std::vector<Proc> procs) {
    std::lock_guard lock(mu_);
    procs_ = std::move(procs);
  }
  // While set, the snapshot itself fails.
  void failSnapshot(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

  Result<std::vector<ProcessEntry>> snapshot() override {
    std::lock_guard lock(mu_);
    if (fail_) return Error::make("process snapshot: refused");
    std::vector<ProcessEntry> out;
    for (const auto& p : procs_) out.push_back(ProcessEntry{p.pid, p.exeName});
    return out;
  }
  Result<std::string> imagePath(ProcessId pid) override {
    std::lock_guard lock(mu_);
    for (const auto& p : procs_) {
      if (p.pid == pid && !p.path.empty()) return p.path;
    }
    return Error::make("query process: access denied");
  }

 private:
  std::mutex mu_;
  std::vector<Proc> procs_;  // guarded by mu_
  bool fail_ = false;        // guarded by mu_
};

}  // namespace kelvor::platform::fake
