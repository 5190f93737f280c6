// The process log: one logger, every line starts with the local "YYYY/MM/DD HH:MM:SS " and goes
// to standard error and, once a log file is attached, to that file too.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvor {

// printf-style log line. Every call writes exactly one line: a trailing line feed is dropped,
// and line breaks and other control characters inside the text (which may come from another
// program, such as the companion) are written as escapes ("\n", "\r", "\t", "\x1b"), so a
// message cannot start lines of its own in the log.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(std::string_view text);

// The text as logLine writes it after the prefix, without the line feed.
std::string oneLogLine(std::string_view text);

// Formats a line as the logger writes it, for the given Unix time (local time zone).
std::string logPrefix(long long unixSeconds);

// Moves `path` aside to path + ".old" (replacing an older one) when it is larger than
// maxBytes. Returns true when it moved the file.
bool rotateLogFile(const std::string& path, long long maxBytes);

// Attaches the log file (opened for appending, created owner-only). Returns the open error.
Error attachLogFile(const std::string& path);
// Detaches and closes the log file (tests).
void detachLogFile();

// Silences standard error output of the logger (benchmarks); the file still gets every line.
void setLogToStderr(bool on);

}  // namespace kelvor
