#include "internal/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace kelvor {

namespace {
std::mutex gMu;
int gFile = -1;  // guarded by gMu
std::atomic<bool> gStderr{true};

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
}  // namespace

std::string logPrefix(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void logLine(std::string_view text) {
  std::string line = logPrefix(static_cast<long long>(::time(nullptr)));
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(gMu);
  if (gStderr.load()) writeAll(2, line);
  if (gFile >= 0) writeAll(gFile, line);
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrformat(fmt, ap);
  va_end(ap);
  logLine(s);
}

bool rotateLogFile(const std::string& path, long long maxBytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (st.st_size <= maxBytes) return false;
  return ::rename(path.c_str(), (path + ".old").c_str()) == 0;
}

Error attachLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::format("open %s: %s", path.c_str(), std::strerror(errno));
  std::lock_guard lk(gMu);
  if (gFile >= 0) ::close(gFile);
  gFile = fd;
  return Error();
}

void detachLogFile() {
  std::lock_guard lk(gMu);
  if (gFile >= 0) ::close(gFile);
  gFile = -1;
}

void setLogToStderr(bool on) {
  gStderr.store(on);
}

}  // namespace kelvor
