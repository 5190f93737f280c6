// The adapter's framing with virtio headers, against a socket pair standing in for the system:
// super-packets come out as segments across reads, malformed frames are dropped and counted,
// and written batches leave as merged frames that cut back into the same packets.
#include "wireguard/linux/tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wireguard/test_packets.h"

namespace kelvor::wg {
namespace {

using namespace kelvor::wg::testing;

struct Pair {
  std::unique_ptr<LinuxTun> tun;
  int system = -1;  // our end of the "kernel"
  ~Pair() {
    if (system >= 0) ::close(system);
  }
};

void makePair(Pair& p, bool vnet) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  auto tun = LinuxTun::adopt(sv[0], "kvt-test", vnet, true);
  ASSERT_TRUE(tun.ok());
  p.tun = std::move(*tun);
  p.system = sv[1];
}

std::vector<Bytes> readAll(LinuxTun& tun, size_t want, size_t batch) {
  std::vector<Bytes> out;
  std::vector<Bytes> storage(batch, Bytes(16 + 65536));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(batch);
  while (out.size() < want) {
    auto n = tun.read(bufs, sizes, 16);
    EXPECT_TRUE(n.ok());
    if (!n.ok()) break;
    EXPECT_LE(*n, batch);
    for (size_t i = 0; i < *n; i++)
      out.emplace_back(storage[i].begin() + 16, storage[i].begin() + 16 + long(sizes[i]));
  }
  return out;
}

TEST(TunFramingTest, SuperPacketsSplitAcrossReadsAndMalformedFramesAreCounted) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p, true));
  Spec s;
  s.payload = 10 * 1380 + 7;
  Bytes frame = superFrame(s, 1380);
  Bytes bad = frame;
  bad[1] = VirtioHeader::kGsoTcp6;  // IPv6 segmentation of an IPv4 packet
  Bytes plain(VirtioHeader::kSize, 0);
  Bytes small = makePacket(Spec{.proto = 17, .payload = 20});
  plain.insert(plain.end(), small.begin(), small.end());
  for (const Bytes* f : {&bad, &frame, &plain})
    ASSERT_EQ(send(p.system, f->data(), f->size(), 0), ssize_t(f->size()));

  // Four buffers a read: the eleven segments need three reads, then the plain packet follows.
  auto got = readAll(*p.tun, 12, 4);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(p.tun->malformedFrames(), 1u);
  uint32_t seq = s.seq;
  for (size_t i = 0; i < 11; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].size(), 20u + 32 + (i < 10 ? 1380 : 7));
    EXPECT_TRUE(checksumsValid(got[i]));
    EXPECT_EQ(get32(got[i].data() + 24), seq);
    seq += 1380;
  }
  EXPECT_EQ(got[11], small);
}

TEST(TunFramingTest, WrittenBatchesLeaveMergedOrWhole) {
  for (bool vnet : {true, false}) {
    SCOPED_TRACE(vnet ? "virtio headers" : "plain");
    Pair p;
    ASSERT_NO_FATAL_FAILURE(makePair(p, vnet));
    std::vector<Bytes> pkts;
    Spec s;
    s.payload = 1000;
    for (int i = 0; i < 6; i++) {
      pkts.push_back(makePacket(s));
      s.seq += 1000;
      s.id++;
    }
    pkts.push_back(makePacket(Spec{.proto = 17, .payload = 30}));
    // Written from offset 4, as the device leaves room in front.
    std::vector<Bytes> withRoom;
    for (auto& pk : pkts) {
      withRoom.emplace_back(4, 0xee);
      withRoom.back().insert(withRoom.back().end(), pk.begin(), pk.end());
    }
    std::vector<std::span<const uint8_t>> spans(withRoom.begin(), withRoom.end());
    auto w = p.tun->write(spans, 4);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, pkts.size());
    std::vector<Bytes> back;
    size_t messages = 0;
    Bytes buf(70000);
    for (;;) {
      ssize_t n = recv(p.system, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      messages++;
      Bytes msg(buf.begin(), buf.begin() + n);
      if (!vnet) {
        back.push_back(msg);
        continue;
      }
      auto plan = planSplit(msg);
      ASSERT_TRUE(plan.ok());
      for (size_t i = 0; i < plan->count; i++) {
        Bytes seg(70000);
        seg.resize(writeSegment(*plan, i, seg));
        back.push_back(seg);
      }
    }
    EXPECT_EQ(messages, vnet ? 2u : pkts.size());
    EXPECT_EQ(back, pkts);
  }
}

// The queue the steering program picks for an IP packet, run by the system on a copy of it.
// The test run reads a link header first; with `linkType` 0 it names the packet's IP version,
// another one keeps the system from checking the packet before the program sees it.
int steeredQueue(int prog, const Bytes& ipPacket, uint16_t linkType = 0) {
  if (linkType == 0) linkType = (ipPacket[0] >> 4) == 6 ? 0x86dd : 0x0800;
  Bytes frame(14, 0);
  frame[12] = static_cast<uint8_t>(linkType >> 8);
  frame[13] = static_cast<uint8_t>(linkType);
  frame.insert(frame.end(), ipPacket.begin(), ipPacket.end());
  bpf_attr attr{};
  attr.test.prog_fd = static_cast<uint32_t>(prog);
  attr.test.data_in = reinterpret_cast<uintptr_t>(frame.data());
  attr.test.data_size_in = static_cast<uint32_t>(frame.size());
  attr.test.repeat = 1;
  if (syscall(SYS_bpf, BPF_PROG_TEST_RUN, &attr, sizeof attr) != 0) return -1;
  return static_cast<int>(attr.test.retval);
}

TEST(TunShortQueueTest, SteeringSendsShortPacketsOtherThanTcpToTheirQueue) {
  int prog = loadShortPacketSteering();
  if (prog < 0 && (errno == EPERM || errno == EACCES)) GTEST_SKIP() << "needs root";
  ASSERT_GE(prog, 0) << strerror(errno);
  // A UDP packet of `payload` bytes is 28 (IPv4) or 48 (IPv6) bytes longer.
  struct Case {
    const char* what;
    Spec spec;
    int queue;
  } cases[] = {
      {"small UDP", Spec{.proto = 17, .payload = 40}, 1},
      {"UDP just short", Spec{.proto = 17, .payload = 511 - 28}, 1},
      {"UDP at the limit", Spec{.proto = 17, .payload = 512 - 28}, 0},
      {"large UDP", Spec{.proto = 17, .payload = 1200}, 0},
      {"ICMP-sized other protocol", Spec{.proto = 1, .payload = 56}, 1},
      {"TCP acknowledgement", Spec{.proto = 6, .payload = 0}, 0},
      {"TCP short data", Spec{.proto = 6, .payload = 20}, 0},
      {"IPv6 small UDP", Spec{.family = 6, .proto = 17, .payload = 40}, 1},
      {"IPv6 UDP just short", Spec{.family = 6, .proto = 17, .payload = 511 - 48}, 1},
      {"IPv6 large UDP", Spec{.family = 6, .proto = 17, .payload = 1000}, 0},
      {"IPv6 TCP acknowledgement", Spec{.family = 6, .proto = 6, .payload = 0}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(steeredQueue(prog, makePacket(c.spec)), c.queue);
  }
  // Too short to hold the protocol field: bulk, where nothing is assumed about it. (An IPv4
  // header this short would be refused before the program runs, so it comes as another type.)
  EXPECT_EQ(steeredQueue(prog, Bytes{0x45, 0, 0, 8, 0, 0, 0, 0}, 0x88b5), 0);
  EXPECT_EQ(steeredQueue(prog, Bytes(16, 0x45), 0x88b5), 1);
  ::close(prog);
}

// In a network namespace of its own (a child process), an adapter with a short packet queue
// gets the system's short datagrams there, and long ones and TCP on the first queue. The child
// reports the first failure as its exit status.
TEST(TunShortQueueTest, ShortPacketsComeOnTheirOwnQueue) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(10);
    auto tun = LinuxTun::create("kvq0", 1420, true, true);
    if (!tun.ok()) _exit(11);
    if (!(*tun)->hasShortQueue()) _exit(12);
    std::vector<Bytes> storage(4, Bytes(16 + 65536));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(4);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "kvq0", IFNAMSIZ - 1);
    auto& a = reinterpret_cast<sockaddr_in&>(ifr.ifr_addr);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "10.97.0.1", &a.sin_addr);
    if (ioctl(s, SIOCSIFADDR, &ifr) != 0) _exit(13);
    inet_pton(AF_INET, "255.255.255.0", &a.sin_addr);
    if (ioctl(s, SIOCSIFNETMASK, &ifr) != 0) _exit(14);
    // Taking from the short queue never waits: down, nothing can be queued, nothing is taken.
    auto none = (*tun)->takeShort(bufs, sizes, 16);
    if (!none.ok() || *none != 0) _exit(21);
    ifr.ifr_flags = IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(15);
    // Into the adapter: a short and a long datagram, then a connection request.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.97.0.2", &to.sin_addr);
    Bytes shortMsg(30, 1), longMsg(1000, 2);
    // A datagram the system sends into the adapter is on its queue by the time the send
    // returns, so a take right after finds it.
    auto sendShort = [&] {
      return sendto(s, shortMsg.data(), shortMsg.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == ssize_t(shortMsg.size());
    };
    if (!sendShort()) _exit(16);
    // What the system queued besides (IPv6 neighbour messages at link-up) is passed over.
    bool found = false;
    for (;;) {
      auto taken = (*tun)->takeShort(bufs, sizes, 16);
      if (!taken.ok()) _exit(22);
      if (*taken == 0) break;
      for (size_t i = 0; i < *taken; i++)
        found |= (storage[i][16] >> 4) == 4 && sizes[i] == 28 + 30;
    }
    if (!found) _exit(22);
    if (!sendShort() ||
        sendto(s, longMsg.data(), longMsg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            ssize_t(longMsg.size()))
      _exit(16);
    int t = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)connect(t, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The IPv4 packets of each queue (protocol, length), until the count expected there came;
    // the alarm ends a child that waits for a packet that went elsewhere.
    alarm(20);
    auto collect = [&](bool shortQueue, size_t want) {
      std::vector<std::pair<int, size_t>> got;
      while (got.size() < want) {
        auto n = shortQueue ? (*tun)->readShort(bufs, sizes, 16) : (*tun)->read(bufs, sizes, 16);
        if (!n.ok()) _exit(17);
        for (size_t i = 0; i < *n; i++) {
          const uint8_t* ip = storage[i].data() + 16;
          if ((ip[0] >> 4) == 4) got.emplace_back(ip[9], sizes[i]);
        }
      }
      return got;
    };
    auto quick = collect(true, 1);
    if (quick[0] != std::pair<int, size_t>(17, 28 + 30)) _exit(18);
    auto bulk = collect(false, 2);
    if (bulk[0] != std::pair<int, size_t>(17, 28 + 1000)) _exit(19);
    if (bulk[1].first != 6) _exit(20);  // the connection request, TCP like all of its flow
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace kelvor::wg
