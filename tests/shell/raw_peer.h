// A bare HTTP peer for tests of the bridge's boundary: requests written byte for byte on a
// loopback connection (a header may promise a body that never comes), answers read until the
// server closes or goes quiet, and the same from a child process that runs as another user.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kelvor::testing {

// True once `got` holds a whole answer with a stated length.
inline bool wholeAnswer(const std::string& got) {
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = got.substr(0, end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  return got.size() >= end + 4 + std::strtoull(head.c_str() + at + 17, nullptr, 10);
}

// Sends `request` to 127.0.0.1:`port` and returns what came back: one whole answer of a stated
// length, or else all until the server closed the connection or stayed silent for `quiet`.
// Empty when nothing came at all.
inline std::string rawExchange(int port, const std::string& request,
                               std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (size_t off = 0; off < request.size();) {
      ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (wholeAnswer(got)) break;
    }
  }
  ::close(fd);
  return got;
}

// The status code of a raw answer; 0 when there is none.
inline int rawStatus(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// rawExchange for each request, from a child process that has dropped every id to `uid` and
// `gid` first. The answers in order; an empty vector when the child could not become that
// user. The child takes no lock another thread may hold (the C library's allocator is made
// safe across fork), so a test with threads running may call it.
inline std::vector<std::string> exchangeAs(uid_t uid, gid_t gid, int port,
                                           const std::vector<std::string>& requests) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    for (const auto& r : requests) {
      std::string answer = rawExchange(port, r);
      uint64_t n = answer.size();
      if (::write(out[1], &n, sizeof n) != sizeof n) ::_exit(1);
      for (size_t off = 0; off < answer.size();) {
        ssize_t w = ::write(out[1], answer.data() + off, answer.size() - off);
        if (w <= 0) ::_exit(1);
        off += static_cast<size_t>(w);
      }
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::vector<std::string> answers;
  auto readAll = [&](void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::read(out[0], c, n);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    uint64_t n = 0;
    if (!readAll(&n, sizeof n)) break;
    std::string a(n, '\0');
    if (!readAll(a.data(), n)) break;
    answers.push_back(std::move(a));
  }
  ::close(out[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (pid <= 0 || answers.size() != requests.size()) return {};
  return answers;
}

}  // namespace kelvor::testing
