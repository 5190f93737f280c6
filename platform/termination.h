// Requests from outside to end the program (SIGTERM and SIGINT here; console close events on
// Windows), delivered to a callback on a thread of the watch's own instead of inside a signal
// handler, so the callback may take locks and log.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/result.h"

namespace kelvor::platform {

class TerminationWatch {
 public:
  // Starts watching; `onRequest` runs once per request. One watch at a time: a second start
  // while one lives is an error. The previous handlers come back when the watch is destroyed.
  static Result<std::unique_ptr<TerminationWatch>> start(std::function<void()> onRequest);
  virtual ~TerminationWatch() = default;

 protected:
  TerminationWatch() = default;
};

}  // namespace kelvor::platform
