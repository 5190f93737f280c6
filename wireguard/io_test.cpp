// The in-memory adapter contract the device and the path probe rely on: truncation, errors
// after close, and close waking blocked calls.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "wireguard/memory_device.h"

namespace kelvor::wg {
namespace {

using namespace std::chrono_literals;

TEST(MemoryPacketDeviceTest, QueuesAndClose) {
  MemoryPacketDevice dev("kelvor-data-test", 1360, 2);
  EXPECT_EQ(dev.name().value(), "kelvor-data-test");
  EXPECT_EQ(dev.mtu().value(), 1360);
  EXPECT_EQ(dev.batchSize(), 1u);
  ASSERT_TRUE(dev.send({1, 2, 3, 4, 5}));
  Bytes buf(4 + 3);
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  auto n = dev.read(bufs, sizes, 4);  // truncated to the room after the offset
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(sizes[0], 3u);
  EXPECT_EQ(Bytes(buf.begin() + 4, buf.end()), (Bytes{1, 2, 3}));

  Bytes p = {0, 0, 9, 9};
  std::span<const uint8_t> out[] = {p, p};
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(dev.write(out, 2).value(), 2u);
  auto after = std::chrono::steady_clock::now();
  EXPECT_EQ(*dev.receive(1s), (Bytes{9, 9}));
  // Taken later, a packet still tells when it was written.
  auto written = dev.receiveWritten(1s);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->packet, (Bytes{9, 9}));
  EXPECT_GE(written->at, before);
  EXPECT_LE(written->at, after);
  EXPECT_EQ(dev.write(out, 2).value(), 2u);
  EXPECT_EQ(*dev.receive(1s), (Bytes{9, 9}));
  // A full queue makes the writer wait; close releases it with the closed error.
  auto blocked = std::async(std::launch::async, [&] {
    std::span<const uint8_t> three[] = {p, p, p};
    return dev.write(three, 0);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dev.close());
  auto w = blocked.get();
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(isError(w.error(), kFileClosed()));
  EXPECT_TRUE(isError(dev.read(bufs, sizes, 0).error(), kFileClosed()));
  EXPECT_TRUE(isError(dev.nextEvent().error(), kFileClosed()));
  EXPECT_FALSE(dev.send({1}));
}

}  // namespace
}  // namespace kelvor::wg
