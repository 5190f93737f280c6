#include "internal/desktopbridge/endpoints.h"

#include "internal/desktopbridge/peer.h"

namespace kelvor::desktopbridge {

const Error& kInvalidPipeName() {
  static const Error err = Error::make("invalid pipe name");
  return err;
}

const Error& kPIDMismatch() {
  static const Error err = Error::make("desktop helper PID mismatch");
  return err;
}

Result<int> Listen(const std::string& name, platform::PipeSystem& pipes) {
  if (!ValidPipeName(name)) return kInvalidPipeName();
  return pipes.createPipe(name);
}

Result<std::shared_ptr<Conn>> acceptParent(int listener, const platform::ProcessHandle& parent,
                                           std::chrono::milliseconds timeout,
                                           platform::PipeSystem& pipes) {
  auto fd = pipes.acceptClient(listener, timeout);
  platform::closePipeHandle(listener);
  if (!fd) return fd.error();
  auto conn = NewConn(*fd);
  auto client = pipes.peerPid(*fd);
  if (parent.waitExit(std::chrono::milliseconds(0)))
    return Error::make("desktop parent has exited");
  if (!client) return client.error();
  if (*client != parent.pid()) return Error::make("desktop pipe client is not the parent");
  return conn;
}

Result<std::shared_ptr<Conn>> Connect(const std::string& name, const std::string& serverPath,
                                      platform::ProcessId serverPid, platform::PipeSystem& pipes) {
  if (!ValidPipeName(name)) return kInvalidPipeName();
  if (serverPid == 0) return Error::wrap("desktop server: ", kPIDMismatch());
  // The pipe lives in the private folder of the user the expected server runs as.
  auto owner = platform::processOwner(serverPid);
  if (!owner) return owner.error();
  auto fd = pipes.openPipe(name, *owner);
  if (!fd) return fd.error();
  auto conn = NewConn(*fd);
  Error cause;
  auto server = pipes.peerPid(*fd);
  if (!server) {
    cause = server.error();
  } else if (serverPid == 0 || *server != serverPid) {
    cause = kPIDMismatch();
  } else {
    // The socket's own pidfd where the kernel has one: it names the process that served the
    // pipe even if that process has since ended and its id was reused.
    auto pidfd = pipes.peerPidfd(*fd);
    cause = VerifyPeer(*server, serverPath, pidfd ? *pidfd : -1);
  }
  if (cause) {
    (void)conn->Close();
    return Error::wrap("desktop server: ", cause);
  }
  return conn;
}

}  // namespace kelvor::desktopbridge
