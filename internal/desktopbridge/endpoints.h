// The two ends of the companion pipe. Listen (the companion's side) creates the pipe for one
// client; acceptParent takes that client only when it is the companion's parent. Connect (the
// main program's side) opens the pipe and accepts it only when it is served by the process id
// the main program started, running the executable it wrote.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/desktopbridge/conn.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace kelvor::desktopbridge {

const Error& kInvalidPipeName();  // "invalid pipe name"
const Error& kPIDMismatch();      // "desktop helper PID mismatch"

// The listening handle; the caller closes it.
Result<int> Listen(const std::string& name, platform::PipeSystem& pipes = platform::systemPipes());

// Waits up to `timeout` for the one client, then requires that the parent is still running and
// that the client is the parent's process. On any failure the listening handle is closed.
Result<std::shared_ptr<Conn>> acceptParent(int listener, const platform::ProcessHandle& parent,
                                           std::chrono::milliseconds timeout,
                                           platform::PipeSystem& pipes = platform::systemPipes());

Result<std::shared_ptr<Conn>> Connect(const std::string& name, const std::string& serverPath,
                                      platform::ProcessId serverPid,
                                      platform::PipeSystem& pipes = platform::systemPipes());

}  // namespace kelvor::desktopbridge
