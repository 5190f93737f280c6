// A pipe system for tests that wraps the real one and can be told to lie about the peer or to
// fail reading it, for the cases a real kernel never produces on demand.
#pragma once

#include <atomic>

#include "platform/pipe.h"

namespace kelvor::platform::fake {

class SteeredPipes : public PipeSystem {
 public:
  Result<int> createPipe(const std::string& name) override { return real().createPipe(name); }
  Result<int> acceptClient(int listener, std::chrono::milliseconds timeout) override {
    return real().acceptClient(listener, timeout);
  }
  Result<int> openPipe(const std::string& name, UserId serverUid) override {
    return real().openPipe(name, serverUid);
  }
  Result<ProcessId> peerPid(int fd) override {
    if (failPeerRead) return Error::make("read pipe peer: refused");
    if (peerPidOverride != 0) return static_cast<ProcessId>(peerPidOverride);
    return real().peerPid(fd);
  }
  Result<int> peerPidfd(int fd) override {
    if (failPeerRead) return Error::make("read pipe peer: refused");
    return real().peerPidfd(fd);
  }

  std::atomic<bool> failPeerRead{false};
  std::atomic<int> peerPidOverride{0};  // 0: the kernel's answer

 private:
  static PipeSystem& real() { return systemPipes(); }
};

}  // namespace kelvor::platform::fake
