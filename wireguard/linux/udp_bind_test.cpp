// The UDP bind contract the device and the path probe rely on: errors after close, "bind is
// already open", IPv4-only endpoints, and close waking blocked calls.
#include <gtest/gtest.h>

#include <linux/udp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "wireguard/linux/udp_bind.h"
#include "wireguard/memory_device.h"

namespace kelvor::wg {
namespace {

using namespace std::chrono_literals;

// A plain UDP socket and the loopback address of port: how a peer's device sends to the bind.
int plainSender(uint16_t port, sockaddr_in& to) {
  to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

TEST(UdpBindTest, OpenSendReceiveClose) {
  // Both receive paths: coalesced where the system offers it, and datagram by datagram.
  for (bool coalesce : {true, false}) {
    SCOPED_TRACE(coalesce);
    UdpBind a(true, {}, coalesce), b(true, {}, coalesce);
    auto oa = a.open(0);
    ASSERT_TRUE(oa.ok()) << oa.error().message();
    auto again = a.open(0);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(isError(again.error(), kBindAlreadyOpen()));
    EXPECT_EQ(again.error().message(), "bind is already open");
    auto ob = b.open(0);
    ASSERT_TRUE(ob.ok());
    ASSERT_NE(oa->port, 0);

    Endpoint to = b.parseEndpoint("127.0.0.1:" + std::to_string(ob->port)).value();
    Bytes one = {1, 2, 3}, two = {4, 5};
    std::span<const uint8_t> bufs[] = {one, two};
    ASSERT_FALSE(a.send(bufs, to));
    Bytes r1(100), r2(100);
    std::span<uint8_t> rb[] = {r1, r2};
    size_t sizes[2];
    Endpoint from[2];
    size_t got = 0;
    while (got < 2) {
      auto n = ob->receivers[0](std::span<std::span<uint8_t>>(rb + got, 2 - got),
                                std::span<size_t>(sizes + got, 2 - got),
                                std::span<Endpoint>(from + got, 2 - got));
      ASSERT_TRUE(n.ok());
      got += *n;
    }
    EXPECT_EQ(Bytes(rb[0].begin(), rb[0].begin() + sizes[0]), one);
    EXPECT_EQ(Bytes(rb[1].begin(), rb[1].begin() + sizes[1]), two);
    EXPECT_EQ(from[0].toString(), "127.0.0.1:" + std::to_string(oa->port));

    // A blocked receive wakes with the closed-connection error.
    auto blocked = std::async(std::launch::async, [&] {
      return ob->receivers[0](std::span<std::span<uint8_t>>(rb, 1), std::span<size_t>(sizes, 1),
                              std::span<Endpoint>(from, 1));
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(b.close());
    EXPECT_FALSE(b.close());  // closing twice is fine
    auto res = blocked.get();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(isError(res.error(), kNetClosed()));
    EXPECT_TRUE(isError(b.send(bufs, to), kNetClosed()));
    EXPECT_TRUE(b.open(0).ok());  // and it can open again
  }
}

TEST(UdpBindTest, CoalescedReceivesCutIntoDatagrams) {
  struct Case {
    size_t len;
    int seg;
    bool truncated;
    size_t wantSeg, wantCount;
  } cases[] = {
      {0, 0, false, 0, 0},       {100, 0, false, 100, 1},    {100, -5, false, 100, 1},
      {100, 100, false, 100, 1}, {100, 4000, false, 100, 1}, {100, 30, false, 30, 4},
      {90, 30, false, 30, 3},    {1, 1, false, 1, 1},        {65535, 1, false, 1, 65535},
      {100, 30, true, 30, 3},    {90, 30, true, 30, 3},      {100, 0, true, 0, 0},
      {100, 4000, true, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << "/" << c.seg << (c.truncated ? " cut off" : ""));
    DatagramCut cut = cutCoalesced(c.len, c.seg, c.truncated);
    EXPECT_EQ(cut.segSize, c.wantSeg);
    EXPECT_EQ(cut.count, c.wantCount);
  }
}

// Segmented sends from a plain socket (as a peer's device sends them) come out of the bind one
// datagram per buffer, in order, also when they are handed out over batches smaller than one
// coalesced message; with coalescing off the result is the same.
TEST(UdpBindTest, SegmentedSendsArriveAsSingleDatagrams) {
  struct Send {
    uint16_t seg;  // 0: a plain datagram
    size_t total;
  } sends[] = {{0, 50}, {1400, 1400 * 40 + 37}, {100, 500}, {0, 1}, {1200, 1200 * 3}, {0, 1500}};
  for (bool coalesce : {true, false}) {
    SCOPED_TRACE(coalesce ? "coalescing" : "plain");
    UdpBind b(true, "127.0.0.1", coalesce);
    auto ob = b.open(0);
    ASSERT_TRUE(ob.ok()) << ob.error().message();
    // A system without coalesced receives falls back to single datagrams; so must we.
    if (!coalesce) {
      EXPECT_FALSE(b.coalescing());
    }
    if (coalesce && !b.coalescing()) std::printf("coalesced receives unsupported here\n");
    sockaddr_in to;
    int fd = plainSender(ob->port, to);
    ASSERT_GE(fd, 0);
    std::vector<Bytes> want;
    uint8_t fill = 0;
    for (auto& s : sends) {
      Bytes msg(s.total);
      for (size_t i = 0; i < msg.size(); i++) {
        size_t seg = s.seg ? s.seg : s.total;
        if (i % seg == 0) want.emplace_back(), fill++;
        msg[i] = static_cast<uint8_t>(fill + i);
        want.back().push_back(msg[i]);
      }
      iovec iov{msg.data(), msg.size()};
      msghdr h{};
      h.msg_name = &to;
      h.msg_namelen = sizeof to;
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))];
      if (s.seg) {
        h.msg_control = ctrl;
        h.msg_controllen = sizeof ctrl;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        std::memcpy(CMSG_DATA(c), &s.seg, sizeof s.seg);
      }
      ASSERT_EQ(sendmsg(fd, &h, 0), static_cast<ssize_t>(msg.size())) << strerror(errno);
    }
    // A last datagram ends the reading, so a lost one fails the comparison instead of blocking.
    uint8_t end[2] = {0xee, 0xee};
    ASSERT_EQ(sendto(fd, end, sizeof end, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
    ::close(fd);
    std::vector<Bytes> got;
    Bytes storage(3 * 2048);
    std::span<uint8_t> bufs[3];
    for (int i = 0; i < 3; i++) bufs[i] = std::span<uint8_t>(storage).subspan(i * 2048, 2048);
    size_t sizes[3];
    Endpoint from[3];
    bool ended = false;
    while (!ended) {
      // The receiver may hand datagrams out where they lie; each call gets our buffers again.
      for (int i = 0; i < 3; i++) bufs[i] = std::span<uint8_t>(storage).subspan(i * 2048, 2048);
      auto n = ob->receivers[0](bufs, sizes, from);
      ASSERT_TRUE(n.ok()) << n.error().message();
      ASSERT_GT(*n, 0u);
      ASSERT_LE(*n, 3u);
      for (size_t i = 0; i < *n && !ended; i++) {
        got.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
        ended = got.back() == Bytes{0xee, 0xee};
        EXPECT_EQ(from[i].ip[0], 127);
      }
    }
    want.push_back({0xee, 0xee});
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << "datagram " << i;
  }
}

// With a short queue, datagrams below the limit come from the second receiver and the rest from
// the first, on one port that no other bind can take as well; close wakes both receivers.
TEST(UdpBindTest, ShortDatagramsHaveTheirOwnReceiver) {
  UdpBind b(true, "127.0.0.1", true, true);
  auto ob = b.open(0);
  ASSERT_TRUE(ob.ok()) << ob.error().message();
  ASSERT_TRUE(b.shortQueueOpen());
  ASSERT_EQ(ob->receivers.size(), 2u);
  EXPECT_EQ(ob->receiveLimits, (std::vector<size_t>{0, UdpBind::kShortDatagram}));
  // The port stays ours alone: another device's bind, short queue or not, finds it in use.
  for (bool shortQueue : {true, false}) {
    UdpBind other(true, "127.0.0.1", true, shortQueue);
    auto again = other.open(ob->port);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message().find("in use"), std::string::npos);
  }
  sockaddr_in to;
  int fd = plainSender(ob->port, to);
  ASSERT_GE(fd, 0);
  const size_t limit = UdpBind::kShortDatagram;
  std::vector<size_t> lengths = {100, limit - 1, limit, 1500, 32, 3000};
  for (size_t len : lengths) {
    Bytes msg(len, static_cast<uint8_t>(len));
    ASSERT_EQ(sendto(fd, msg.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(len));
  }
  ::close(fd);
  auto receiveLengths = [&](size_t which, size_t want) {
    std::vector<size_t> got;
    Bytes storage(4 * 4096);
    while (got.size() < want) {
      std::span<uint8_t> bufs[4];
      for (int i = 0; i < 4; i++) bufs[i] = std::span<uint8_t>(storage).subspan(i * 4096, 4096);
      size_t sizes[4];
      Endpoint from[4];
      auto n = ob->receivers[which](bufs, sizes, from);
      EXPECT_TRUE(n.ok());
      if (!n.ok()) break;
      for (size_t i = 0; i < *n; i++) {
        EXPECT_EQ(bufs[i][0], static_cast<uint8_t>(sizes[i]));
        got.push_back(sizes[i]);
      }
    }
    return got;
  };
  EXPECT_EQ(receiveLengths(1, 3), (std::vector<size_t>{100, limit - 1, 32}));
  EXPECT_EQ(receiveLengths(0, 3), (std::vector<size_t>{limit, 1500, 3000}));

  // A nudge makes the bulk receiver return at once with what is queued: nothing here.
  b.nudge();
  {
    Bytes one(64);
    std::span<uint8_t> bufs[] = {one};
    size_t size;
    Endpoint from;
    auto r = ob->receivers[0](bufs, std::span<size_t>(&size, 1), std::span<Endpoint>(&from, 1));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);
  }

  // Both receivers blocked; close wakes both.
  auto blocked = [&](size_t which) {
    return std::async(std::launch::async, [&, which] {
      Bytes one(64);
      std::span<uint8_t> bufs[] = {one};
      size_t size;
      Endpoint from;
      return ob->receivers[which](bufs, std::span<size_t>(&size, 1), std::span<Endpoint>(&from, 1));
    });
  };
  auto bulkWait = blocked(0), quickWait = blocked(1);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(b.close());
  for (auto* w : {&bulkWait, &quickWait}) {
    auto r = w->get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isError(r.error(), kNetClosed()));
  }
  EXPECT_FALSE(b.shortQueueOpen());
  // The port is free again once closed and the receivers are let go.
  ob->receivers.clear();
  UdpBind next(true, "127.0.0.1");
  EXPECT_TRUE(next.open(ob->port).ok());
}

TEST(UdpBindTest, EndpointParsing) {
  UdpBind v4only(true), dual(false);
  struct Case {
    const char* text;
    bool v4ok, dualOk;
  } cases[] = {{"127.0.0.1:51820", true, true},
               {"[::1]:51820", false, true},
               {"127.0.0.1", false, false},
               {"127.0.0.1:70000", false, false},
               {"host.example:1", false, false},
               {"[::1]51820", false, false},
               {"", false, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = v4only.parseEndpoint(c.text);
    EXPECT_EQ(a.ok(), c.v4ok);
    EXPECT_EQ(dual.parseEndpoint(c.text).ok(), c.dualOk);
    if (c.dualOk && !c.v4ok) {
      EXPECT_EQ(a.error().message(), "IPv4 entry required");
    }
    if (c.v4ok) {
      EXPECT_EQ(a->toString(), c.text);
    }
  }
}

}  // namespace
}  // namespace kelvor::wg
