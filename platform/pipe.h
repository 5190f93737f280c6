// Local named pipes between the main program and the desktop companion. A pipe is named like
// a Windows pipe ("\\.\pipe\..."); on Linux it is a Unix stream socket in a private folder
// that belongs to the serving user alone (mode 0700), so only that user and root can open it.
// Handles are plain file descriptors in non-blocking mode, close-on-exec; the caller owns them.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "platform/process.h"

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
  virtual Result<int> openPipe(const std::string& name, UserId serverUid) = 0;
  // The process id of the other end of a connected handle, read from the kernel.
  virtual Result<ProcessId> peerPid(int fd) = 0;
  // A pidfd for the other end, taken from the socket itself so that it cannot name a later
  // process that reused the id; -1 with an error where the kernel has none.
  virtual Result<int> peerPidfd(int fd) = 0;
};

PipeSystem& systemPipes();

// Removes what is left of a pipe this process created (on Linux its socket file) when the
// process must end before the pipe's client came; async-signal-safe use is not required.
void removePipe(const std::string& name);

// Input and output on a connected pipe handle, which is in non-blocking mode. A write returns
// the bytes taken, 0 when the pipe is full; a read returns the bytes read, 0 at the end of the
// stream, kPipeWouldBlock when nothing is there yet. Errors carry the system's own text.
inline constexpr long kPipeWouldBlock = -1;
Result<size_t> pipeWrite(int fd, const void* data, size_t n);
Result<long> pipeRead(int fd, void* buf, size_t n);
// Waits until the handle can be read (or written, with `forWrite`), at most `timeout`; a
// negative timeout waits without limit.
void pipeWait(int fd, bool forWrite, std::chrono::milliseconds timeout);
// Ends both directions of a connection: a blocked read or write on it returns at once, while
// the handle itself stays open until closePipeHandle.
void shutdownPipe(int fd);
void closePipeHandle(int fd);
// A connected pair of pipe handles within this process (tests and fuzzing).
Result<std::pair<int, int>> pipePair();

// The private folder that holds the pipes served by `uid`.
std::string pipeFolder(UserId uid);

// The owner of a running process; an error when it cannot be read.
Result<UserId> processOwner(ProcessId pid);

}  // namespace kelvor::platform
