// The probe's adapter and UDP bind as the WireGuard device uses them: their contracts when
// open, closed, and given what they must refuse.
#include <gtest/gtest.h>

#include "client/routetest/packet_tun.h"
#include "client/routetest/path_bind.h"

namespace kelvor::routetest {
namespace {

TEST(PathBindTest, Contract) {
  pathBind b;
  auto o = b.open(0);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_NE(o->port, 0);
  EXPECT_EQ(o->receivers.size(), 1u);
  EXPECT_TRUE(b.open(0).error().is(wg::kBindAlreadyOpen()));
  EXPECT_EQ(b.batchSize(), 1u);
  EXPECT_FALSE(b.setMark(7));
  for (const char* bad : {"[::1]:51820", "127.0.0.1", "host:1", ""}) {
    SCOPED_TRACE(bad);
    auto ep = b.parseEndpoint(bad);
    ASSERT_FALSE(ep.ok());
    EXPECT_EQ(ep.error().message(), "IPv4 entry required");
  }
  // A datagram to ourselves arrives with its IPv4 source.
  auto self = b.parseEndpoint("127.0.0.1:" + std::to_string(o->port));
  ASSERT_TRUE(self.ok());
  const uint8_t msg[] = {1, 2, 3};
  std::span<const uint8_t> out[] = {msg};
  ASSERT_FALSE(b.send(out, *self));
  uint8_t buf[64];
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  wg::Endpoint eps[1];
  auto n = o->receivers[0](bufs, sizes, eps);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(sizes[0], 3u);
  EXPECT_TRUE(eps[0].isV4());
  EXPECT_EQ(eps[0].port(), o->port);

  EXPECT_FALSE(b.close());
  EXPECT_FALSE(b.close());  // closing twice is fine
  EXPECT_TRUE(b.send(out, *self).is(wg::kNetClosed()));
  EXPECT_TRUE(o->receivers[0](bufs, sizes, eps).error().is(wg::kNetClosed()));
  EXPECT_TRUE(b.open(0).ok());  // and it opens again
}

TEST(PacketTUNTest, Contract) {
  packetTUN t;
  EXPECT_EQ(*t.mtu(), 1360);
  EXPECT_EQ(*t.name(), "kelvor-data-test");
  EXPECT_EQ(t.batchSize(), 1u);
  // A packet longer than the room left after the offset is cut to fit.
  ASSERT_TRUE(t.send(Bytes(10, 0xab)));
  uint8_t buf[8] = {};
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  auto n = t.read(bufs, sizes, 2);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(sizes[0], 6u);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[2], 0xab);
  const uint8_t pkt[] = {0, 0, 9, 9};
  std::span<const uint8_t> in[] = {pkt};
  EXPECT_EQ(*t.write(in, 2), 1u);
  auto got = t.receive(std::chrono::milliseconds(100));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{9, 9}));
  EXPECT_FALSE(t.close());
  EXPECT_FALSE(t.close());
  EXPECT_TRUE(t.read(bufs, sizes, 0).error().is(wg::kFileClosed()));
  EXPECT_TRUE(t.write(in, 0).error().is(wg::kFileClosed()));
  EXPECT_TRUE(t.nextEvent().error().is(wg::kFileClosed()));
}

}  // namespace
}  // namespace kelvor::routetest
