#include "engine/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace kelvor::engine {
namespace {

// A connected pair of TCP sockets over loopback: splice only moves data between real sockets.
std::pair<int, int> tcpPair() {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(listen(l, 1), 0);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), len), 0);
  int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  return {c, s};
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Sends everything, then ends the direction.
void sendAll(int fd, const std::vector<uint8_t>& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += size_t(n);
  }
  shutdown(fd, SHUT_WR);
}

// Reads until the other side's end.
std::vector<uint8_t> recvAll(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// The lowest descriptor number not in use: with the limit there, nothing new can be opened.
int lowestFreeDescriptor() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

enum class Case { kSplice, kCopySwitch, kNoPipeLeft };

class EngineRelay : public testing::TestWithParam<Case> {};

// An app and a server exchange a few megabytes both ways at once through the relay; both
// sides get exactly what the other sent, each end is passed on, and the counts add up.
TEST_P(EngineRelay, MovesBothWaysByteExact) {
  auto [app, appSide] = tcpPair();  // the app's connection as the engine accepted it
  auto [out, server] = tcpPair();   // the outbound connection and its server
  const auto up = randomBytes(3 << 20, 1), down = randomBytes(2 << 20, 2);
  RelayMode mode = GetParam() == Case::kCopySwitch ? RelayMode::kCopy : RelayMode::kSplice;

  // Each direction runs in a process of its own, so a descriptor limit holds for the relay
  // alone; the counts come back through shared memory.
  auto* counts = static_cast<std::atomic<uint64_t>*>(mmap(
      nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counts, MAP_FAILED);
  new (&counts[0]) std::atomic<uint64_t>(0);
  new (&counts[1]) std::atomic<uint64_t>(0);
  auto relay = [&](int from, int to, std::atomic<uint64_t>& count) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (GetParam() == Case::kNoPipeLeft) {
      // The descriptor limit reached: the relay must fall back to copying.
      rlimit low{rlim_t(lowestFreeDescriptor()), rlim_t(lowestFreeDescriptor())};
      int p[2];
      if (setrlimit(RLIMIT_NOFILE, &low) != 0 || pipe2(p, O_CLOEXEC) == 0) _exit(3);
    }
    _exit(relayOneWay(from, to, count, mode) ? 0 : 1);
  };
  pid_t upRelay = relay(appSide, out, counts[0]);
  pid_t downRelay = relay(out, appSide, counts[1]);
  // A relay that stops moving data fails the test instead of hanging it.
  timeval limit{5, 0};
  for (int fd : {app, server}) {
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  std::vector<uint8_t> gotUp, gotDown;
  std::thread serverReads([&] { gotUp = recvAll(server); });
  std::thread appReads([&] { gotDown = recvAll(app); });
  std::thread serverSends([&] { sendAll(server, down); });
  sendAll(app, up);
  for (auto* t : {&serverReads, &appReads, &serverSends}) t->join();
  // Both ends arrived, so both relays are ending; one still there after five seconds never
  // will, and is ended so the test reports instead of hanging.
  for (pid_t pid : {upRelay, downRelay}) {
    int status = -1;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(10000);
    if (status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "relay process status " << status << " (3: a pipe could still be made)";
  }
  EXPECT_EQ(counts[0].load(), up.size());
  EXPECT_EQ(counts[1].load(), down.size());
  munmap(counts, 2 * sizeof(uint64_t));
  EXPECT_TRUE(gotUp == up) << "server got " << gotUp.size() << " of " << up.size() << " bytes";
  EXPECT_TRUE(gotDown == down) << "app got " << gotDown.size() << " of " << down.size() << " bytes";
  for (int fd : {app, appSide, out, server}) close(fd);
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
  switch (info.param) {
    case Case::kSplice:
      return "Splice";
    case Case::kCopySwitch:
      return "CopySwitch";
    case Case::kNoPipeLeft:
      return "NoPipeLeft";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineRelay,
                         testing::Values(Case::kSplice, Case::kCopySwitch, Case::kNoPipeLeft),
                         caseName);

}  // namespace
}  // namespace kelvor::engine
