/*
 * Lists processes from /proc. Each numeric entry becomes a process named by the base name of its
 * executable link, or by its comm file where the link cannot be read. imagePath returns the
 * executable link alone, with the deleted marker stripped. ended reads the state letter from the
 * stat file, so zombies and vanished processes both count as ended.
 */
#include "platform/process_list.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "platform/folders.h"

namespace kelvor::platform {

namespace {

Result<std::string> exeLink(ProcessId pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return Error::format("query process %u: %s", pid, std::strerror(errno));
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks an executable that was replaced or removed while running.
  constexpr std::string_view kDeleted = " (deleted)";
  // For example, "/usr/bin/app (deleted)" yields "/usr/bin/app".
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

class ProcProcessList : public ProcessList {
 public:
  Result<std::vector<ProcessEntry>> snapshot() override {
    DIR* d = ::opendir("/proc");
    if (!d) return Error::format("process snapshot: %s", std::strerror(errno));
    std::vector<ProcessEntry> out;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      // Entries such as "self" parse as 0 or leave characters after the digits, so they are
      // skipped.
      if (pid <= 0 || *end != '\0') continue;
      // Kernel threads and processes we may not inspect have no executable link; the snapshot
      // names them as the kernel does.
      auto path = exeLink(static_cast<ProcessId>(pid));
      std::string name = path.ok() ? baseName(*path) : std::string();
      if (name.empty()) {
        auto comm = readComm(static_cast<ProcessId>(pid));
        // A process that vanished between readdir and these reads has no comm either and is left
        // out.
        if (comm.empty()) continue;
        name = comm;
      }
      out.push_back(ProcessEntry{static_cast<ProcessId>(pid), name});
    }
    ::closedir(d);
    return out;
  }

  Result<std::string> imagePath(ProcessId pid) override { return exeLink(pid); }

  bool ended(ProcessId pid) override {
    // The state is the first field after the command name, which ends with the last ')'.
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "re");
    // A missing stat file means the process is gone and counts as ended. Any other open failure
    // counts as still running.
    if (!f) return errno == ENOENT;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string_view s(buf, n);
    // The command name may itself contain ')'. In "42 (a) b) Z 1" the last ')' is at index 8 and
    // index 10 holds 'Z', whereas the first ')' would lead to 'b'.
    size_t close = s.rfind(')');
    // A read too short to reach the state letter counts as not ended.
    if (close == std::string_view::npos || close + 2 >= s.size()) return false;
    char state = s[close + 2];
    // A zombie shows 'Z' and a dead process 'X'; every other state counts as running.
    return state == 'Z' || state == 'X';
  }

 private:
  static std::string readComm(ProcessId pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return {};
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
    return s;
  }
};

}  // namespace

ProcessList& systemProcessList() {
  static ProcProcessList list;
  return list;
}

}  // namespace kelvor::platform
