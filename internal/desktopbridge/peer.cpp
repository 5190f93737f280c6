#include "internal/desktopbridge/peer.h"

#include <algorithm>
#include <cctype>

#include "internal/base/encoding.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/session.h"

namespace kelvor::desktopbridge {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The image check. Our own parent may run as another (more privileged) user whose image the
// kernel does not show us; it is accepted only as the process that really started us, which
// no other process can claim.
Error checkImage(platform::ProcessId pid, const std::string& expectedPath) {
  auto exe = platform::processExecutable(pid);
  if (!exe) {
    if (isError(exe.error(), platform::kAccessDenied()) && pid == platform::parentProcessId())
      return {};
    return exe.error();
  }
  std::string_view path = exe->path;
  // An image replaced or removed since the process started is not the expected file any more.
  if (path.size() >= kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    return kExecutableMismatch();
  }
  if (!samePath(path, expectedPath)) return kExecutableMismatch();
  auto file = platform::fileInfo(expectedPath);
  if (!file || file->volume != exe->volume || file->index != exe->index) {
    return kExecutableMismatch();
  }
  return {};
}

}  // namespace

bool ValidPipeName(std::string_view name) {
  if (name.size() > kMaxPipeName || name.substr(0, kPipePrefix.size()) != kPipePrefix) {
    return false;
  }
  for (char c : name.substr(kPipePrefix.size())) {
    if (c != '.' && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

std::string newPipeName(platform::ProcessId ownPid) {
  return std::string(kPipePrefix) + std::to_string(ownPid) + "." + hexEncode(randomBytes(16));
}

const Error& kSessionMismatch() {
  static const Error err = Error::make("desktop peer session mismatch");
  return err;
}

const Error& kExecutableMismatch() {
  static const Error err = Error::make("desktop peer executable mismatch");
  return err;
}

Result<std::string> ProcessPath(platform::ProcessId pid) {
  auto exe = platform::processExecutable(pid);
  if (!exe) return exe.error();
  return exe->path;
}

bool SameSession(platform::ProcessId pid) {
  return platform::sameSession(pid);
}

bool samePath(std::string_view a, std::string_view b) {
  return lowered(platform::cleanPath(a)) == lowered(platform::cleanPath(b));
}

Result<platform::ProcessHandle> OpenVerifiedProcess(platform::ProcessId pid,
                                                    const std::string& expectedPath, int pidfd) {
  platform::ProcessHandle handle;
  if (pidfd >= 0) handle = platform::ProcessHandle(pidfd, pid);
  if (!SameSession(pid)) return kSessionMismatch();
  if (!handle.valid()) {
    auto fd = platform::openProcess(pid);
    if (!fd) return fd.error();
    handle = platform::ProcessHandle(*fd, pid);
  }
  if (Error err = checkImage(pid, expectedPath)) return err;
  // Still running means the id still names the process the handle holds, so what /proc
  // showed above was that process and not a later one under the same id.
  if (handle.waitExit(std::chrono::milliseconds(0))) return kExecutableMismatch();
  return handle;
}

Error VerifyPeer(platform::ProcessId pid, const std::string& expectedPath, int pidfd) {
  auto h = OpenVerifiedProcess(pid, expectedPath, pidfd);
  return h ? Error() : h.error();
}

}  // namespace kelvor::desktopbridge
