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
  uint64_t inode = 0;   // the owner's socket
  uint64_t cookie = 0;  // the same socket's cookie, which outlives its inode
  std::string path;     // full path of the executable
};

// A socket as the kernel's diagnostics name it.
struct SocketRef {
  uint64_t inode = 0;
  uint64_t cookie = 0;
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

// Tells when UDP sockets of this network namespace go away, through the kernel's socket
// diagnostics broadcast. A flow whose owner was found once keeps that owner until its socket
// is destroyed, so later datagrams need no lookup; another socket that reuses the port is
// recognised by the old one's destruction. Needs the right to administer the network.
class SocketDestroyWatch {
 public:
  ~SocketDestroyWatch();
  // Subscribes; an error when the system does not offer it or refuses it.
  Error open();
  // Waits up to `timeoutMs` for destructions and returns the cookies of the sockets destroyed.
  // `lost` is set when the kernel dropped notices (its queue overflowed): then any socket may
  // have gone unreported. Only one thread may call.
  std::vector<uint64_t> wait(int timeoutMs, bool& lost);
  void close();

 private:
  int fd_ = -1;
};

// The socket cookies named by a buffer of socket diagnostics messages (answers or destroy
// notices).
std::vector<uint64_t> diagCookies(const uint8_t* data, size_t size);

// The socket with these addresses (src local); an error when none is found.
Result<SocketRef> findSocket(const FlowKey& key);
// The process holding the socket inode; scans `first` before the rest of /proc.
Result<FlowOwner> socketOwner(uint64_t inode, const std::vector<pid_t>& first);

}  // namespace kelvor::engine
