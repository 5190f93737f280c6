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
