/*
 * Moves newline-delimited messages over a connected socket. Send encodes a Message, adds a line
 * feed and writes it whole under mu_ before writeTimeout_ runs out. Receive takes the next line
 * from readLine, which buffers reads in buf_ from start_, and decodes it. Close only sets closed_
 * and shuts the socket down, which wakes both sides; the handle is closed in the destructor.
 */
#include "internal/desktopbridge/conn.h"

#include <cerrno>
#include <cstring>

#include "platform/pipe.h"

namespace kelvor::desktopbridge {

namespace {
constexpr size_t kFirstBuffer = 1024;
}

const Error& kFileClosed() {
  static const Error err = Error::make("file already closed");
  return err;
}

const Error& kTokenTooLong() {
  static const Error err = Error::make("token too long");
  return err;
}

const Error& kTimeout() {
  static const Error err = Error::make("i/o timeout");
  return err;
}

std::shared_ptr<Conn> NewConn(int fd) {
  return std::make_shared<Conn>(fd);
}

Conn::Conn(int fd) : fd_(fd < 0 ? -1 : fd) {
  buf_.reserve(kFirstBuffer);
}

Conn::~Conn() {
  platform::closePipeHandle(fd_);
}

Error Conn::ioError(const char* op, const Error& err) const {
  return Error::format("%s %s: %s", op, kPipeLabel, err.message().c_str());
}

Error Conn::Close() {
  if (fd_ < 0) return Error::make("close: invalid argument");
  // exchange lets exactly one Close succeed, even when several threads race.
  if (closed_.exchange(true))
    return Error::wrap(std::string("close ") + kPipeLabel + ": ", kFileClosed());
  // Shutting the socket down wakes both a blocked read and a blocked write; the number itself
  // stays ours until the destructor, so a racing reader never touches someone else's file.
  platform::shutdownPipe(fd_);
  return {};
}

Error Conn::Send(const Message& m) {
  auto line = encodeMessage(m);
  if (!line) return line.error();
  std::string out = std::move(*line);
  out.push_back('\n');
  if (fd_ < 0 || closed_.load()) {
    return Error::wrap(std::string("write ") + kPipeLabel + ": ", kFileClosed());
  }
  std::lock_guard lk(mu_);
  // The deadline starts once the lock is held, so time spent waiting behind another sender is not
  // counted.
  auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
  size_t done = 0;
  while (done < out.size()) {
    if (closed_.load())
      return Error::wrap(std::string("write ") + kPipeLabel + ": ", kFileClosed());
    auto n = platform::pipeWrite(fd_, out.data() + done, out.size() - done);
    if (!n) return ioError("write", n.error());
    if (*n > 0) {
      done += *n;
      continue;
    }
    // A zero count means nothing could be written yet, so the send waits for the socket until the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return Error::wrap(std::string("write ") + kPipeLabel + ": ", kTimeout());
    // The extra millisecond lets the wait reach the deadline, so after a timed-out wait the check
    // above ends the send.
    platform::pipeWait(fd_, true, left + std::chrono::milliseconds(1));
  }
  return {};
}

Result<std::string> Conn::readLine() {
  for (;;) {
    size_t nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
      // A line plus its line feed must fit in kMaxLine bytes; a longer line is refused even when
      // it is fully buffered.
      if (nl - start_ + 1 > kMaxLine) return kTokenTooLong();
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // With no line feed yet, kMaxLine unread bytes can never become a valid line, so reading stops
    // here.
    if (buf_.size() - start_ >= kMaxLine) return kTokenTooLong();
    if (eof_) {
      if (buf_.size() == start_) return kFileClosed();
      // A last line without its line feed still counts.
      std::string line = buf_.substr(start_);
      start_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (start_ > 0) {
      // Consumed bytes are dropped before reading, so want below is always positive.
      buf_.erase(0, start_);
      start_ = 0;
    }
    if (fd_ < 0 || closed_.load()) return kFileClosed();
    char chunk[4096];
    size_t want = std::min(sizeof chunk, kMaxLine - buf_.size());
    auto n = platform::pipeRead(fd_, chunk, want);
    if (!n) {
      if (closed_.load()) return kFileClosed();
      return ioError("read", n.error());
    }
    if (*n > 0) {
      buf_.append(chunk, static_cast<size_t>(*n));
    } else if (*n == 0) {
      if (closed_.load()) return kFileClosed();
      eof_ = true;
    } else {
      // A negative count means no data yet; the wait has no time-out, and the shutdown done by
      // Close also ends it.
      platform::pipeWait(fd_, false, std::chrono::milliseconds(-1));
    }
  }
}

Result<Message> Conn::Receive() {
  auto line = readLine();
  if (!line) return line.error();
  return decodeMessage(*line);
}

}  // namespace kelvor::desktopbridge
