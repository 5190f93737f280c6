/*
 * Tests the DNS helpers against hand-built packets: a well-formed question must parse and get an
 * empty reply that mirrors it, broken packets must be refused, and resolv.conf text must yield
 * only usable upstream servers.
 */
#include "engine/dns.h"

#include <gtest/gtest.h>

namespace kelvor::engine {
namespace {

// Builds a query: a 12-byte header with id 0xabcd, recursion desired and one question, then the
// name as length-prefixed labels, a zero byte, the type big-endian and class 1. For "a.test" the
// name becomes 1 'a' 4 't' 'e' 's' 't' 0.
std::vector<uint8_t> query(const char* name, uint16_t type) {
  std::vector<uint8_t> q = {0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string n(name);
  size_t start = 0;
  // Runs once per dot plus once more; the last pass takes the label after the final dot and moves
  // start past the end.
  while (start <= n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), n.begin() + long(start), n.begin() + long(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, uint8_t(type >> 8), uint8_t(type), 0, 1});
  return q;
}

TEST(EngineDns, ParsesTheQuestionAndAnswersEmpty) {
  auto q = query("voice.discord.test", kDnsTypeAAAA);
  auto parsed = parseDnsQuery(q.data(), q.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "voice.discord.test");
  EXPECT_EQ(parsed->type, kDnsTypeAAAA);
  EXPECT_EQ(parsed->end, q.size());

  auto a = emptyDnsAnswer(q.data(), *parsed);
  ASSERT_EQ(a.size(), q.size());
  EXPECT_EQ(a[0], 0xab);         // same id
  EXPECT_EQ(a[2] & 0x80, 0x80);  // a response
  EXPECT_EQ(a[2] & 0x01, 0x01);  // recursion desired kept
  EXPECT_EQ(a[3] & 0x0f, 0);     // NOERROR
  EXPECT_EQ(a[7], 0);            // no answers
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 12, a.end()),
            std::vector<uint8_t>(q.begin() + 12, q.end()));

  EXPECT_TRUE(strategyExcludes("ipv4_only", kDnsTypeAAAA));
  EXPECT_FALSE(strategyExcludes("ipv4_only", kDnsTypeA));
  EXPECT_TRUE(strategyExcludes("ipv6_only", kDnsTypeA));
  EXPECT_FALSE(strategyExcludes("", kDnsTypeAAAA));
}

TEST(EngineDns, RefusesWhatIsNotAQuery) {
  auto good = query("a.test", kDnsTypeA);
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // Each case overwrites one byte of a good query: the flags byte at offset 2, the low byte of the
  // question count at 5, or the first label's length at 12.
  const Case cases[] = {
      {"a response", 2, 0x81},        {"another opcode", 2, 0x11},   {"no question", 5, 0},
      {"label past the end", 12, 60}, {"compressed name", 12, 0xc0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = good;
    q[c.at] = c.value;
    EXPECT_FALSE(parseDnsQuery(q.data(), q.size()));
  }
  // One byte short leaves the question's class cut in half.
  EXPECT_FALSE(parseDnsQuery(good.data(), good.size() - 1));
}

TEST(EngineDns, ResolvConfServers) {
  // Comment lines, search lines, unparsable addresses and the address passed as the second
  // argument are all dropped; IPv6 servers are kept.
  EXPECT_EQ(resolvConfServers("# x\nnameserver 127.77.0.53\nsearch lan\nnameserver 10.1.0.1\n"
                              "nameserver fd00::1\nnameserver bad\n",
                              "127.77.0.53"),
            (std::vector<std::string>{"10.1.0.1", "fd00::1"}));
}

}  // namespace
}  // namespace kelvor::engine
