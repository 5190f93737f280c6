// Conn: one end of an open companion pipe. Send writes one message per line under a send lock
// with a two-second write deadline; Receive reads the next line and decodes it. Close may be
// called from any thread and makes a waiting Send or Receive fail; the handle itself is released
// when the last holder lets go of the Conn, so no other thread can ever see it reused.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/result.h"
#include "internal/desktopbridge/message.h"

namespace kelvor::desktopbridge {

// The label of the pipe in read and write errors.
inline constexpr const char* kPipeLabel = "kelvor-desktop-pipe";

// "file already closed": end of stream on Receive, and any use after Close.
const Error& kFileClosed();
// "token too long": a received line of kMaxLine bytes or more before its line feed.
const Error& kTokenTooLong();
// "i/o timeout": a write that did not finish within its deadline.
const Error& kTimeout();

// The invalid handle value.
inline constexpr int kInvalidHandle = -1;

class Conn {
 public:
  // Takes ownership of the handle (a connected stream socket). kInvalidHandle gives a
  // connection without a file, whose every use fails.
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Safe from several threads at once; each message goes out whole.
  Error Send(const Message& m);
  // From one reader thread. Waits without a time-out for the next line or the end.
  Result<Message> Receive();
  // Makes the file unusable and wakes a waiting Receive or Send. A second Close fails with
  // kFileClosed(); a connection without a file fails with an invalid-argument error.
  Error Close();

  bool hasFile() const { return fd_ >= 0; }
  // The write deadline, shortened by tests.
  void setWriteTimeout(std::chrono::milliseconds t) { writeTimeout_ = t; }

 private:
  Result<std::string> readLine();
  Error ioError(const char* op, const Error& err) const;

  const int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // the send lock
  std::chrono::milliseconds writeTimeout_{2000};
  // Reader state; touched only by the one reader thread.
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

std::shared_ptr<Conn> NewConn(int fd);

}  // namespace kelvor::desktopbridge
