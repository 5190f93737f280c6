// The UDP bind contract the device and the path probe rely on: errors after close, "bind is
// already open", IPv4-only endpoints, and close waking blocked calls.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "wireguard/linux/udp_bind.h"
#include "wireguard/memory_device.h"

namespace kelvor::wg {
namespace {

using namespace std::chrono_literals;

TEST(UdpBindTest, OpenSendReceiveClose) {
  UdpBind a(true), b(true);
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
    auto n = ob->receivers[0](std::span<const std::span<uint8_t>>(rb + got, 2 - got),
                              std::span<size_t>(sizes + got, 2 - got),
                              std::span<Endpoint>(from + got, 2 - got));
    ASSERT_TRUE(n.ok());
    got += *n;
  }
  EXPECT_EQ(Bytes(r1.begin(), r1.begin() + sizes[0]), one);
  EXPECT_EQ(Bytes(r2.begin(), r2.begin() + sizes[1]), two);
  EXPECT_EQ(from[0].toString(), "127.0.0.1:" + std::to_string(oa->port));

  // A blocked receive wakes with the closed-connection error.
  auto blocked = std::async(std::launch::async, [&] {
    return ob->receivers[0](std::span<const std::span<uint8_t>>(rb, 1), std::span<size_t>(sizes, 1),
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
