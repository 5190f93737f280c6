/*
 * Runs the flow-owner lookup and the destroy watch against real loopback UDP sockets of this test
 * process. A socket's kernel-reported inode and cookie are compared with what the lookups return.
 */
#include "engine/procfind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace kelvor::engine {
namespace {

// A UDP socket bound on loopback, with its inode and its address as a flow key (src local).
struct UdpSocket {
  int fd = -1;
  uint64_t inode = 0;
  uint64_t cookie = 0;
  FlowKey key;
  UdpSocket() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick one, read back by getsockname; connecting to port 9 fixes the
    // remote end, so the key names both ends for the exact lookup.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in to = a;
    to.sin_port = htons(9);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    struct stat st {};
    fstat(fd, &st);
    // The fstat inode and the SO_COOKIE value are what socket diagnostics report for this socket.
    inode = st.st_ino;
    socklen_t clen = sizeof cookie;
    getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &clen);
    key.proto = kProtoUDP;
    std::memcpy(key.src.b, &a.sin_addr, 4);
    std::memcpy(key.dst.b, &to.sin_addr, 4);
    key.sport = ntohs(a.sin_port);
    key.dport = 9;
  }
  ~UdpSocket() {
    if (fd >= 0) close(fd);
  }
};

TEST(EngineProcessFinder, FindsTheOwnerOfAUdpSocket) {
  UdpSocket s;
  auto found = findSocket(s.key);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->inode, s.inode);
  EXPECT_EQ(found->cookie, s.cookie);
  ProcessFinder finder;
  auto owner = finder.find(s.key);
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  // This test process holds the socket itself, so the owner found must be its own pid.
  EXPECT_EQ(owner->pid, getpid());
  EXPECT_EQ(owner->inode, s.inode);
  EXPECT_EQ(owner->cookie, s.cookie);
}

// A closed socket is reported by its cookie, so a flow can drop the owner it remembered; an
// open one is not.
TEST(EngineProcessFinder, WatchReportsDestroyedSockets) {
  SocketDestroyWatch watch;
  // Subscribing needs the right to administer the network; without it the test is skipped, not
  // failed.
  if (Error e = watch.open()) GTEST_SKIP() << e.message();
  auto closed = std::make_unique<UdpSocket>();
  UdpSocket open;
  uint64_t gone = closed->cookie;
  // Closing this socket should produce a destroy notice with its cookie; the socket still open
  // must never appear.
  closed.reset();
  std::vector<uint64_t> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::find(seen.begin(), seen.end(), gone) == seen.end() &&
         std::chrono::steady_clock::now() < deadline) {
    bool lost = false;
    auto got = watch.wait(100, lost);
    EXPECT_FALSE(lost);
    seen.insert(seen.end(), got.begin(), got.end());
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), gone), seen.end());
  EXPECT_NE(gone, 0u);
  EXPECT_EQ(std::find(seen.begin(), seen.end(), open.cookie), seen.end());
}

}  // namespace
}  // namespace kelvor::engine
