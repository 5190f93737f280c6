/*
 * Turns SIGTERM and SIGINT into callback calls on a thread of its own. The signal handler writes
 * the signal number into a non-blocking pipe, and a watcher thread polls the read end and calls
 * onRequest once for each nonzero byte. start claims the process-wide slot gSignalPipe, so only
 * one watch runs at a time. The destructor restores the earlier handlers, wakes the thread with a
 * zero byte and frees the slot.
 */
#include "platform/termination.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kelvor::platform {

namespace {

// The write end of the running watch's pipe, for the signal handler (-1 when none runs).
std::atomic<int> gSignalPipe{-1};

// Only an atomic load and a write happen here; errno is restored so that the interrupted code sees
// its own value.
void onSignal(int sig) {
  int saved = errno;
  int fd = gSignalPipe.load();
  unsigned char b = static_cast<unsigned char>(sig);
  if (fd >= 0 && ::write(fd, &b, 1) < 0) {
    // A full pipe already holds a request; nothing is lost.
  }
  errno = saved;
}

class PipeWatch final : public TerminationWatch {
 public:
  PipeWatch(int readFd, int writeFd, std::function<void()> onRequest)
      : readFd_(readFd), writeFd_(writeFd), onRequest_(std::move(onRequest)) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls the signal interrupts elsewhere resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGINT, &sa, &oldInt_);
    thread_ = std::thread([this] { loop(); });
  }

  ~PipeWatch() override {
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    // The flag is set before the wake byte, so the thread returns on its next read and makes no
    // further calls for bytes still queued.
    stopping_ = true;
    unsigned char b = 0;
    if (::write(writeFd_, &b, 1) < 0) {
      // The pipe only fills with unread requests, and the reader wakes for those as well.
    }
    thread_.join();
    // The slot is freed only after the handlers are restored and the thread has joined, so a later
    // start can claim it.
    gSignalPipe.store(-1);
    ::close(readFd_);
    ::close(writeFd_);
  }

 private:
  void loop() {
    for (;;) {
      pollfd p{readFd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      unsigned char buf[64];
      // The read end is non-blocking; when nothing is there, n is -1 and the loop below does
      // nothing.
      ssize_t n = ::read(readFd_, buf, sizeof buf);
      if (stopping_) return;
      for (ssize_t i = 0; i < n; ++i) {
        // A zero byte is the destructor's wake-up; the numbers of SIGTERM and SIGINT are nonzero.
        if (buf[i] != 0) onRequest_();
      }
    }
  }

  int readFd_;
  int writeFd_;
  std::function<void()> onRequest_;
  std::atomic<bool> stopping_{false};
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<TerminationWatch>> TerminationWatch::start(std::function<void()> onRequest) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Error::format("termination watch: %s", std::strerror(errno));
  }
  int expected = -1;
  // The slot is taken only while it still holds -1; a second start closes its new pipe and fails.
  if (!gSignalPipe.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Error::make("termination watch: already watching");
  }
  return std::unique_ptr<TerminationWatch>(new PipeWatch(fds[0], fds[1], std::move(onRequest)));
}

}  // namespace kelvor::platform
