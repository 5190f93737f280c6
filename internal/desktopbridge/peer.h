// The pipe name rule and the process checks with which each end of the companion pipe makes
// sure the other end is the process it started or was started by: same session, and an image
// that is the expected file (by path and, on Linux, by the file's identity, so a file put in
// its place does not pass). The checks hold a pidfd, so a freed and reused process id cannot
// pass for the process that was checked.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "platform/process.h"

namespace kelvor::desktopbridge {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\Kelvor.Desktop.";
inline constexpr size_t kMaxPipeName = 180;

bool ValidPipeName(std::string_view name);
// The name of a fresh pipe of this main program: the prefix, its process id, "." and 32
// lower-case hex digits of 16 random bytes.
std::string newPipeName(platform::ProcessId ownPid);

const Error& kSessionMismatch();     // "desktop peer session mismatch"
const Error& kExecutableMismatch();  // "desktop peer executable mismatch"

// The full image path of a process.
Result<std::string> ProcessPath(platform::ProcessId pid);
// True when the process runs in the caller's session; false when either cannot be read.
bool SameSession(platform::ProcessId pid);

// Checks the process and returns a handle to it that the caller owns. `pidfd`, when given
// (>= 0), is the caller's handle for that process and is taken over; else one is opened here.
Result<platform::ProcessHandle> OpenVerifiedProcess(platform::ProcessId pid,
                                                    const std::string& expectedPath,
                                                    int pidfd = -1);
Error VerifyPeer(platform::ProcessId pid, const std::string& expectedPath, int pidfd = -1);

// Both paths lexically cleaned and compared without regard to case.
bool samePath(std::string_view a, std::string_view b);

}  // namespace kelvor::desktopbridge
