// Local named pipes between the main program and the desktop companion. A pipe is named like
// a Windows pipe ("\\.\pipe\..."); on Linux it is a Unix stream socket in a private folder
// that belongs to the serving user alone (mode 0700), so only that user and root can open it.
// Handles are plain file descriptors in non-blocking mode, close-on-exec; the caller owns them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace kelvor::platform {

// The operations a bridge end needs; systemPipes() is the real one, tests may pass another.
class PipeSystem {
 public:
  virtual ~PipeSystem() = default;
  // Creates the pipe for one client. Fails when a pipe of that name exists already.
  virtual Result<int> createPipe(const std::string& name) = 0;
  // Waits up to `timeout` (or until ctx ends) for the client; returns the connected handle.
  // The listening handle stays open; the caller closes it.
  virtual Result<int> acceptClient(int listener, std::chrono::milliseconds timeout) = 0;
  // Opens an existing pipe served by a process of user `serverUid`.
  virtual Result<int> openPipe(const std::string& name, uid_t serverUid) = 0;
  // The process id of the other end of a connected handle, read from the kernel.
  virtual Result<pid_t> peerPid(int fd) = 0;
  // A pidfd for the other end, taken from the socket itself so that it cannot name a later
  // process that reused the id; -1 with an error where the kernel has none.
  virtual Result<int> peerPidfd(int fd) = 0;
};

PipeSystem& systemPipes();

// Removes what is left of a pipe this process created (on Linux its socket file) when the
// process must end before the pipe's client came; async-signal-safe use is not required.
void removePipe(const std::string& name);

// The private folder that holds the pipes served by `uid`.
std::string pipeFolder(uid_t uid);

// The owner of a running process; an error when it cannot be read.
Result<uid_t> processOwner(pid_t pid);

}  // namespace kelvor::platform
