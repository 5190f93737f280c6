#include "engine/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kelvor::engine {
namespace {

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Copies one direction until its end, then passes the end on. False when it ended in an
// error, which the caller turns into closing both directions.
bool copyPump(int from, int to, std::atomic<uint64_t>& counter) {
  // Each open flow holds two of these; 16 KiB keeps a thousand flows small and copies at speed.
  std::vector<char> buf(16 * 1024);
  for (;;) {
    ssize_t n = recv(from, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      shutdown(to, SHUT_WR);
      return true;
    }
    if (n < 0) return false;
    if (!writeAll(to, buf.data(), size_t(n))) return false;
    counter += uint64_t(n);
  }
}

// The same through a pipe: the data moves between the two sockets as page references and is
// never copied into this process, which at bulk rates is most of the work of a relay.
bool splicePump(int from, int to, std::atomic<uint64_t>& counter) {
  int p[2];
  // Without a pipe to spare (descriptor limit), the copying relay still does the job.
  if (pipe2(p, O_CLOEXEC) < 0) return copyPump(from, to, counter);
  constexpr size_t kChunk = 256 * 1024;
  fcntl(p[1], F_SETPIPE_SZ, int(kChunk));
  bool ok = true;
  for (;;) {
    ssize_t n = splice(from, nullptr, p[1], nullptr, kChunk, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      shutdown(to, SHUT_WR);
      break;
    }
    if (n < 0) {
      ok = false;
      break;
    }
    size_t left = size_t(n);
    while (left > 0) {
      ssize_t m = splice(p[0], nullptr, to, nullptr, left, SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) break;
      left -= size_t(m);
    }
    if (left > 0) {
      ok = false;
      break;
    }
    counter += uint64_t(n);
  }
  close(p[0]);
  close(p[1]);
  return ok;
}

}  // namespace

bool relayOneWay(int from, int to, std::atomic<uint64_t>& counter, RelayMode mode) {
  return mode == RelayMode::kCopy ? copyPump(from, to, counter) : splicePump(from, to, counter);
}

}  // namespace kelvor::engine
