// The adapter's framing with virtio headers, against a socket pair standing in for the system:
// super-packets come out as segments across reads, malformed frames are dropped and counted,
// and written batches leave as merged frames that cut back into the same packets.
#include "wireguard/linux/tun.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace kelvor::wg
