// Entry probing against hosts in namespaces this test creates: a link with a small MTU, a
// router in front of a smaller one, and a target that never answers.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "client/routes/probe.h"
#include "platform/icmp.h"
#include "tests/routes/netns_lab.h"

namespace kelvor::routes {
namespace {

using namespace std::chrono_literals;
using testlab::NetnsLab;

// host (192.0.2.1) --mtu 1280-- router (192.0.2.2, 198.51.100.1) --mtu 1100-- far
// (198.51.100.2); the host also reaches 203.0.113.2 in a namespace that ignores every echo.
class ProbeLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetnsLab::available()) GTEST_SKIP() << "network namespaces need root and ip";
    host = lab.add("h");
    router = lab.add("r");
    far = lab.add("f");
    ASSERT_FALSE(host.empty() || router.empty() || far.empty());
    ASSERT_TRUE(lab.ip(host, "link add ha type veth peer name ra netns " + router));
    ASSERT_TRUE(lab.ip(router, "link add rb type veth peer name fb netns " + far));
    ASSERT_TRUE(lab.ip(host, "link set ha mtu 1280 up"));
    ASSERT_TRUE(lab.ip(router, "link set ra mtu 1280 up"));
    ASSERT_TRUE(lab.ip(router, "link set rb mtu 1100 up"));
    ASSERT_TRUE(lab.ip(far, "link set fb mtu 1100 up"));
    ASSERT_TRUE(lab.ip(host, "addr add 192.0.2.1/24 dev ha"));
    ASSERT_TRUE(lab.ip(router, "addr add 192.0.2.2/24 dev ra"));
    ASSERT_TRUE(lab.ip(router, "addr add 198.51.100.1/24 dev rb"));
    ASSERT_TRUE(lab.ip(far, "addr add 198.51.100.2/24 dev fb"));
    ASSERT_TRUE(lab.ip(host, "route add 198.51.100.0/24 via 192.0.2.2"));
    ASSERT_TRUE(lab.ip(far, "route add 192.0.2.0/24 via 198.51.100.1"));
    ASSERT_TRUE(lab.exec(router, "sysctl -qw net.ipv4.ip_forward=1"));
    silent = lab.add("s");
    ASSERT_FALSE(silent.empty());
    ASSERT_TRUE(lab.exec(silent, "sysctl -qw net.ipv4.icmp_echo_ignore_all=1"));
    ASSERT_TRUE(lab.ip(host, "link add hs type veth peer name sh netns " + silent));
    ASSERT_TRUE(lab.ip(host, "addr add 203.0.113.1/24 dev hs"));
    ASSERT_TRUE(lab.ip(silent, "addr add 203.0.113.2/24 dev sh"));
    ASSERT_TRUE(lab.ip(host, "link set hs up"));
    ASSERT_TRUE(lab.ip(silent, "link set sh up"));
  }

  NetnsLab lab;
  std::string host, router, far, silent;
};

TEST_F(ProbeLab, DontFragmentAgainstTheLinkMTU) {
  struct Case {
    const char* name;
    const char* addr;
    int size;
    bool df;
    const char* err;  // empty: a reply
  } cases[] = {
      {"fits the first link", "192.0.2.2", 1200, true, ""},
      {"larger than the first link", "192.0.2.2", 1300, true, platform::kPacketTooBig},
      {"larger, may fragment", "192.0.2.2", 1300, false, ""},
      {"larger than the far link, told by the router", "198.51.100.2", 1200, true,
       platform::kPacketTooBig},
      {"then refused at once from the learnt path MTU", "198.51.100.2", 1200, true,
       platform::kPacketTooBig},
      {"fits the far link", "198.51.100.2", 1000, true, ""},
      {"silent target", "203.0.113.2", 32, false, "request timed out"},
  };
  bool entered = lab.runIn(host, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = platform::pingSized(c.addr, c.size, c.df, 700ms);
      if (*c.err) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.err);
      } else {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_GE(r->count(), 500);
      }
    }
  });
  EXPECT_TRUE(entered);
}

// What goes on the wire: the router's side of the first link reads the echo requests as they
// arrive and checks time-to-live, the don't-fragment bit and the payload.
TEST_F(ProbeLab, EchoOnTheWire) {
  std::atomic<bool> ready{false};
  std::vector<std::vector<uint8_t>> seen;
  std::thread sniffer = lab.startIn(router, [&](bool entered) {
    if (!entered) return;
    int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return;
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ready = true;
    auto until = std::chrono::steady_clock::now() + 3s;
    while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
      uint8_t buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Echo requests from the host only; the router's own replies are seen here too.
      if (n >= 28 && buf[20] == 8 && buf[12] == 192 && buf[15] == 1)
        seen.emplace_back(buf, buf + n);
    }
    ::close(fd);
  });
  while (!ready) std::this_thread::sleep_for(10ms);
  bool entered = lab.runIn(host, [&] {
    EXPECT_TRUE(platform::pingSized("192.0.2.2", 40, false, 700ms).ok());
    EXPECT_TRUE(platform::pingSized("192.0.2.2", 60, true, 700ms).ok());
  });
  sniffer.join();
  ASSERT_TRUE(entered);
  ASSERT_EQ(seen.size(), 2u);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const auto& p = seen[i];
    size_t ihl = (p[0] & 0x0f) * 4u;
    EXPECT_EQ(p[8], 64);                    // time-to-live
    EXPECT_EQ((p[6] & 0x40) != 0, i == 1);  // don't fragment
    std::string payload(p.begin() + ihl + 8, p.end());
    std::string want;
    while (want.size() < (i == 0 ? 40u : 60u)) want += alphabet;
    want.resize(i == 0 ? 40 : 60);
    EXPECT_EQ(payload, want);
  }
}

// Drops CAP_NET_RAW for the calling thread only (capabilities are per thread), so that the
// thread cannot open raw sockets even as root.
bool dropRawSocketsForThisThread() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_NET_RAW);
  data[0].permitted &= ~(1u << CAP_NET_RAW);
  data[0].inheritable &= ~(1u << CAP_NET_RAW);
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

// Without raw sockets the echo goes through a datagram ICMP socket, which the host namespace
// allows for group 0; the path's answers must still be told apart.
TEST_F(ProbeLab, DatagramSocketsWithoutRawAccess) {
  ASSERT_TRUE(lab.exec(host, "sysctl -qw net.ipv4.ping_group_range='0 0'"));
  struct Case {
    const char* name;
    const char* addr;
    int size;
    bool df;
    const char* err;
  } cases[] = {
      {"small echo", "192.0.2.2", 32, false, ""},
      {"larger than the first link", "192.0.2.2", 1300, true, platform::kPacketTooBig},
      {"larger than the far link, told by the router", "198.51.100.2", 1200, true,
       platform::kPacketTooBig},
      {"fits the far link", "198.51.100.2", 1000, true, ""},
      {"silent target", "203.0.113.2", 32, false, "request timed out"},
  };
  bool dropped = false;
  bool entered = lab.runIn(host, [&] {
    dropped = dropRawSocketsForThisThread();
    if (!dropped) return;
    int rawFd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    EXPECT_LT(rawFd, 0) << "a raw socket is still allowed";
    if (rawFd >= 0) ::close(rawFd);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = platform::pingSized(c.addr, c.size, c.df, 700ms);
      if (*c.err) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.err);
      } else {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_GE(r->count(), 500);
      }
    }
  });
  ASSERT_TRUE(entered);
  ASSERT_TRUE(dropped);
}

TEST_F(ProbeLab, SilentTargetUnderTheConnectDeadline) {
  entryPingTable table;
  std::atomic<int> silentAttempts{0};
  PingFunc counting = [&](std::string_view addr, int size, bool df,
                          std::chrono::milliseconds timeout) {
    if (addr == "203.0.113.2") silentAttempts++;
    return platform::pingSized(addr, size, df, timeout);
  };
  std::chrono::steady_clock::duration took{};
  bool entered = lab.runIn(host, [&] {
    auto [ctx, cancel] = withTimeout(Context(), 3s);
    auto start = std::chrono::steady_clock::now();
    table = pingEntries(ctx, {{"silent", "203.0.113.2", "IR"}, {"near", "192.0.2.2", "IR"}},
                        systemClock(), counting);
    took = std::chrono::steady_clock::now() - start;
    cancel();
  });
  ASSERT_TRUE(entered);
  // Attempts start at 0, 1.1 and 2.2 s; the third ends after the deadline, so no fourth.
  EXPECT_EQ(silentAttempts.load(), 3);
  ASSERT_TRUE(table.count("silent"));
  EXPECT_EQ(table["silent"].RTT, -1);
  EXPECT_EQ(table["silent"].Loss, 1);
  EXPECT_EQ(table["silent"].Jitter, -1);
  EXPECT_GT(table["silent"].At, 0);
  EXPECT_EQ(table["near"].Loss, 0);
  EXPECT_GE(table["near"].RTT, 0.5);
  EXPECT_LT(took, 4s);
}

}  // namespace
}  // namespace kelvor::routes
