// Which process owns a flow: the kernel's socket diagnostics name the socket (its inode) from
// the flow's addresses, and /proc tells which process holds that socket and what it runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/packet.h"
#include "internal/base/result.h"

namespace kelvor::engine {

struct FlowOwner {
  pid_t pid = 0;
  uint64_t inode = 0;  // the owner's socket
  std::string path;    // full path of the executable
};

class ProcessFinder {
 public:
  // `key` as the owner sent it: src is the owner's own address and port.
  Result<FlowOwner> find(const FlowKey& key);

 private:
  // Processes that owned recent flows are searched first: an app opens many flows.
  std::mutex mu_;
  std::vector<pid_t> recent_;  // guarded by mu_
};

// The inode of the socket with these addresses (src local); an error when none is found.
Result<uint64_t> socketInode(const FlowKey& key);
// The process holding the socket inode; scans `first` before the rest of /proc.
Result<FlowOwner> socketOwner(uint64_t inode, const std::vector<pid_t>& first);

}  // namespace kelvor::engine
