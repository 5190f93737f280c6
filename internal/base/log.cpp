/*
 * Writes the process log. logLine stamps each message with the local time, flattens it to one line
 * with oneLogLine, and under gMu writes it to standard error (unless that is switched off) and to
 * the attached file. The file object is replaced or closed under the same lock, so a line never
 * meets a half-swapped file.
 */
#include "internal/base/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/logfile.h"

namespace kelvor {

namespace {
std::mutex gMu;
std::atomic<bool> gStderr{true};

// The attached log file; guarded by gMu. Never destroyed, so threads that log while the
// process exits find it still there.
platform::AppendFile& logFile() {
  static auto* f = new platform::AppendFile();
  return *f;
}
}  // namespace

std::string logPrefix(long long unixSeconds) {
  platform::LocalTime t = platform::localTime(unixSeconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  // The fixed-width fields and the trailing blank make the prefix twenty characters long, which
  // the tests rely on.
  return buf;
}

std::string oneLogLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable; only C0 controls
    // and DEL are escaped.
    if (u >= 0x20 && u != 0x7f) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", u);
        out += hex;
      }
    }
  }
  return out;
}

void logLine(std::string_view text) {
  // The line is built before the lock is taken, so only the writes happen under it.
  std::string line = logPrefix(static_cast<long long>(std::time(nullptr)));
  line.append(oneLogLine(text));
  line.push_back('\n');
  std::lock_guard lk(gMu);
  if (gStderr.load()) platform::writeStandardError(line);
  logFile().write(line);
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrformat(fmt, ap);
  va_end(ap);
  logLine(s);
}

bool rotateLogFile(const std::string& path, long long maxBytes) {
  long long size = platform::fileSize(path);
  // A negative size, or one within the limit, leaves the file where it is.
  if (size < 0 || size <= maxBytes) return false;
  return platform::moveReplacing(path, path + ".old");
}

Error attachLogFile(const std::string& path) {
  std::string why;
  platform::AppendFile f = platform::AppendFile::open(path, &why);
  if (!f.isOpen()) return Error::make(why);
  std::lock_guard lk(gMu);
  logFile() = std::move(f);
  return Error();
}

void detachLogFile() {
  std::lock_guard lk(gMu);
  logFile().close();
}

void setLogToStderr(bool on) {
  gStderr.store(on);
}

}  // namespace kelvor
