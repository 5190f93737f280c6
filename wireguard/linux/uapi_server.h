// Serves the configuration protocol on a Unix socket ("/var/run/wireguard/<name>.sock"), the
// way wireguard-tools expect: each connection carries one or more get/set exchanges. The socket
// is owner-only (root) and is removed when the server stops.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::wg {

class Device;

class UapiServer {
 public:
  // Binds path (replacing a stale socket left by a dead process) and starts accepting.
  static Result<std::unique_ptr<UapiServer>> start(Device& device, const std::string& path);
  ~UapiServer();
  // Stops accepting, ends open connections, removes the socket file. Idempotent.
  void stop();

 private:
  UapiServer(Device& device, std::string path, int fd, int wake);
  void acceptLoop();
  void serve(int conn);

  Device& device_;
  const std::string path_;
  const int fd_;
  const int wake_;
  std::atomic<bool> stopped_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;  // guarded by mu_: connections being served (their threads are detached)
};

}  // namespace kelvor::wg
