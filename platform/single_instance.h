// The single-instance lock of the windowed program. The first process to claim an id holds it
// for as long as it runs and listens for later launches; a later launch hands its arguments and
// working folder over to the first one and is then told to end. On Linux: an exclusive lock on
// "<id>.lock" and a Unix stream socket "<id>.sock" in the user's private runtime folder
// ($XDG_RUNTIME_DIR, else /run/kelvor for root and /tmp/kelvor-<uid> for other users, which
// must be the user's own with mode 0700).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::platform {

// What a later launch hands over.
struct InstanceLaunch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const InstanceLaunch&) const = default;
};

class SingleInstance {
 public:
  // Called on the listener's own thread for every later launch, one at a time.
  using Handler = std::function<void(InstanceLaunch)>;

  // Claims `id`. Answers the holder when this process is the first (keep it alive for as long
  // as the program runs), or null after `self` has been handed to the running instance, which
  // has acknowledged it. An error when neither was possible within a few seconds.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::string& id,
                                                       const InstanceLaunch& self,
                                                       Handler onLaunch);

  // Stops listening (waiting for a handler that runs) and releases the lock.
  virtual ~SingleInstance() = default;

 protected:
  SingleInstance() = default;
};

// The message a later launch sends: one JSON line {"args": [...], "cwd": "..."}.
std::string encodeInstanceLaunch(const InstanceLaunch& launch);
Result<InstanceLaunch> decodeInstanceLaunch(std::string_view line);

// The user's private runtime folder, created (0700) when missing. An error when it exists but
// is a link, belongs to someone else or lets others in.
Result<std::string> privateRuntimeDir();

}  // namespace kelvor::platform
