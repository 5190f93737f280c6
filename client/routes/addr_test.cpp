/*
 * Table tests for the address parser and the public-IPv4 check. Each case gives the input text and
 * the expected outcome, and SCOPED_TRACE names the input when a check fails. Rejected inputs are
 * checked only for having no value.
 */
#include "client/routes/addr.h"

#include <gtest/gtest.h>

namespace kelvor::routes {
namespace {

TEST(Addr, ParseIP) {
  struct Case {
    const char* text;
    bool ok;
    bool v4;
    const char* str;
  } cases[] = {
      {"192.0.2.1", true, true, "192.0.2.1"},
      {"0.0.0.0", true, true, "0.0.0.0"},
      {"255.255.255.255", true, true, "255.255.255.255"},
      {"192.0.2.01", false, false, ""},
      {"256.1.1.1", false, false, ""},
      {"1.2.3", false, false, ""},
      {"1.2.3.4.5", false, false, ""},
      {"1.2.3.4 ", false, false, ""},
      {"", false, false, ""},
      {"::1", true, false, "0:0:0:0:0:0:0:1"},
      {"::", true, false, "0:0:0:0:0:0:0:0"},
      {"2001:db8::5", true, false, "2001:db8:0:0:0:0:0:5"},
      {"::ffff:192.0.2.1", true, false, "0:0:0:0:0:ffff:c000:201"},
      {"fe80::1%eth0", true, false, "fe80:0:0:0:0:0:0:1%eth0"},
      {"1:2:3:4:5:6:7:8", true, false, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", false, false, ""},
      {"1::2::3", false, false, ""},
      {"1:2:", false, false, ""},
      {":1:2", false, false, ""},
      {"12345::", false, false, ""},
      {"example.com", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parseIP(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->v4, c.v4);
    EXPECT_EQ(a->str(), c.str);
  }
}

TEST(Addr, ParseEndpointAndPublic) {
  struct Case {
    const char* text;
    bool parses;
    int port;
    bool isPublic;
  } cases[] = {
      {"198.51.100.7:51820", true, 51820, true},
      {"198.51.100.7:0", true, 0, true},
      {"198.51.100.7:65536", false, 0, false},
      {"198.51.100.7", false, 0, false},
      {"198.51.100.7:", false, 0, false},
      {"198.51.100.7:+5", false, 0, false},
      {"[2001:db8::1]:51820", true, 51820, false},
      {"2001:db8::1:51820", false, 0, false},
      {"[198.51.100.7]:5", false, 0, false},
      {"10.0.0.5:35100", true, 35100, false},
      {"172.16.0.1:1", true, 1, false},
      {"172.32.0.1:1", true, 1, true},
      {"192.168.1.1:1", true, 1, false},
      {"127.0.0.1:1", true, 1, false},
      {"169.254.1.1:1", true, 1, false},
      {"224.0.0.1:1", true, 1, false},
      {"0.0.0.0:1", true, 1, false},
      {"255.255.255.255:1", true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = parseEndpoint(c.text);
    ASSERT_EQ(ep.has_value(), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(isPublicIPv4(ep->addr), c.isPublic);
  }
}

}  // namespace
}  // namespace kelvor::routes
