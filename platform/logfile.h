// The files of the process log: standard error, a log file opened for appending, and moving an
// old log aside. The logger in internal/base sits below everything else, so this facility
// speaks in plain strings and flags rather than in Error values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvor::platform {

// Writes the whole text to standard error; best effort, errors are dropped.
void writeStandardError(std::string_view text);

// A log file open for appending, created owner-only when missing. Only a plain file of this
// user with no other name, in a folder of this user that nobody else may write, is opened, and
// never through a link: a program running as root must not append to a file someone else
// chose. Movable, not copyable; the file closes with the object. Writes are best effort: a full
// disk must not stop the program.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& o) noexcept : native_(o.native_) { o.native_ = -1; }
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens path; on failure the result is not open and *error says why.
  static AppendFile open(const std::string& path, std::string* error);
  bool isOpen() const { return native_ != -1; }
  void write(std::string_view text) const;
  void close();

 private:
  std::intptr_t native_ = -1;  // the system's descriptor or handle
};

// A moment in the local time zone, as the log's line prefix shows it.
struct LocalTime {
  int year, month, day, hour, minute, second;  // month and day from 1
};
LocalTime localTime(long long unixSeconds);

// Size of the file in bytes; -1 when it cannot be read (missing, no access, not a plain file).
long long fileSize(const std::string& path);
// Moves from over to, replacing to; false on failure.
bool moveReplacing(const std::string& from, const std::string& to);

}  // namespace kelvor::platform
