/*
 * Checks the document parser against a sample configuration file: the sample must parse into the
 * expected values, and each single change in a table of broken variants must fail with an error
 * naming the changed place. Every case starts from a fresh copy of the sample, edits it as JSON,
 * serialises it with dump() and parses the text, so the tests go through the same text entry point
 * as the engine.
 */
#include "engine/document.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kelvor::engine {
namespace {

using nlohmann::json;

// Reads the sample from the source tree, so tests need KELVOR_SOURCE_DIR set at build time;
// json::parse throws if the file is missing or unreadable.
json sample() {
  std::ifstream in(KELVOR_SOURCE_DIR "/engine/testdata/document.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

TEST(EngineDocument, ParsesTheWholeDocument) {
  // The sample is round-tripped through dump(), so the parser sees compact JSON rather than the
  // file's own layout.
  auto d = parseDocument(sample().dump());
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->log.level, "warn");
  ASSERT_EQ(d->dns.servers.size(), 2u);
  EXPECT_EQ(d->dns.servers[1].detour, "games");
  EXPECT_EQ(d->dns.rules[0].strategy, "ipv4_only");
  ASSERT_EQ(d->inbounds.size(), 2u);
  const Inbound& tun = d->inbounds[1];
  EXPECT_EQ(tun.interfaceName, "KelvorApps");
  EXPECT_EQ(tun.mtu, 1360u);
  ASSERT_EQ(tun.address.size(), 1u);
  EXPECT_EQ(tun.address[0].bits, 30);
  ASSERT_EQ(tun.routeExcludeAddress.size(), 2u);
  EXPECT_EQ(d->inbounds[0].listenPort, 53);
  // Looked up by tag rather than by index, which also exercises Document::outbound.
  const Outbound* sel = d->outbound("download:launcher1");
  ASSERT_NE(sel, nullptr);
  EXPECT_TRUE(sel->interruptExistConnections);
  EXPECT_EQ(sel->defaultTag, "normal");
  ASSERT_EQ(d->route.rules.size(), 8u);
  EXPECT_EQ(d->route.rules[4].timeoutMs, 100);
  EXPECT_EQ(d->route.rules[7].network, std::vector<std::string>{"udp"});
  EXPECT_TRUE(d->route.findProcess);
  EXPECT_EQ(d->controller.externalController, "127.0.0.1:9090");
}

// Each case breaks the sample in one place; the error must name that place.
TEST(EngineDocument, RejectsBadDocumentsNamingThePlace) {
  struct Case {
    // Setting replaces the member's value or adds it when absent; a null value erases the member
    // instead.
    const char* pointer;  // JSON pointer of the member to set (or remove when value is null)
    json value;
    const char* wantInError;
  };
  // Each expected text is a prefix of the full message, matched anywhere in the error, so a case
  // pins both the path and the kind of fault.
  const Case cases[] = {
      {"/log/colour", true, "log.colour: unknown key"},
      {"/inbounds/1/mtu", "1360", "inbounds[1].mtu: expected a whole number"},
      {"/inbounds/1/mtu", 70000, "inbounds[1].mtu: out of range"},
      {"/inbounds/1/stack", "gvisor", "inbounds[1].stack: unknown value \"gvisor\""},
      {"/inbounds/1/address/0", "172.30.255.1/31", "inbounds[1].address[0]: the subnet"},
      {"/inbounds/1/route_exclude_address/1", "10.8.0.1/33",
       "inbounds[1].route_exclude_address[1]: not an address"},
      {"/inbounds/1/interface_name", "../x", "inbounds[1].interface_name: not a valid"},
      {"/inbounds/0/listen", "localhost", "inbounds[0].listen: not an IP address"},
      {"/outbounds/1/inet4_bind_address", "10.8.0.300", "outbounds[1].inet4_bind_address"},
      {"/outbounds/2/default", "proxy", "outbounds[2].default: not one of"},
      {"/outbounds/3/outbounds/1", "nowhere", "outbounds[3].outbounds[1]: unknown outbound"},
      {"/outbounds/4/tag", "app:game1", "outbounds[4].tag: duplicate tag"},
      {"/route/rules/3/outbound", "app:nobody", "route.rules[3].outbound: unknown outbound"},
      {"/route/rules/3/process_path_regex/0", "(", "route.rules[3].process_path_regex[0]: bad"},
      {"/route/rules/7/network", "icmp", "route.rules[7].network[0]: unknown value"},
      {"/route/rules/4/timeout", "soon", "route.rules[4].timeout: not a duration"},
      {"/route/rules/0/action", "bypass", "route.rules[0].action: unknown value"},
      {"/route/rules/0/inbound/0", "dns", "route.rules[0].inbound[0]: unknown inbound"},
      {"/route/final", "elsewhere", "route.final: unknown outbound"},
      {"/route/find_process", 1, "route.find_process: expected true or false"},
      {"/dns/servers/1/detour", "tunnel", "dns.servers[1].detour: unknown outbound"},
      {"/dns/rules/0/server", "x", "dns.rules[0].server: unknown DNS server"},
      {"/dns/final", "upstream", "dns.final: unknown DNS server"},
      {"/experimental/clash_api/external_controller", "localhost:9090",
       "experimental.clash_api.external_controller"},
      {"/experimental/clash_api/external_controller", "10.0.0.1:9090",
       "experimental.clash_api.external_controller: not a loopback address"},
      {"/experimental/clash_api/external_controller", "0.0.0.0:9090",
       "experimental.clash_api.external_controller: not a loopback address"},
      {"/experimental/clash_api/external_controller", "[::]:9090",
       "experimental.clash_api.external_controller: not a loopback address"},
      {"/experimental/clash_api/secret", "", "experimental.clash_api.secret: not 64 hexadecimal"},
      {"/experimental/clash_api/secret", "0011223344556677",
       "experimental.clash_api.secret: not 64 hexadecimal"},
      {"/experimental/clash_api/secret",
       "00112233445566778899aabbccddeeff00112233445566778899aabbccddeefg",
       "experimental.clash_api.secret: not 64 hexadecimal"},
      {"/experimental/clash_api/extra", 1, "experimental.clash_api.extra: unknown key"},
      {"/outbounds/0/type", "socks", "outbounds[0].type: unknown value"},
      {"/outbounds/0/tag", nullptr, "outbounds[0].tag: missing"},
      {"/ntp", json::object(), "ntp: unknown key"},
  };
  // Each case gets its own copy of the sample, so one change never leaks into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    json doc = sample();
    json::json_pointer ptr(c.pointer);
    // Erasing goes through the parent, since a pointer like "/outbounds/0/tag" names the member to
    // remove from the object "/outbounds/0".
    if (c.value.is_null()) {
      doc[ptr.parent_pointer()].erase(ptr.back());
    } else {
      // Assigning through a pointer creates the member when it does not exist, as for
      // "/log/colour" or "/ntp".
      doc[ptr] = c.value;
    }
    auto d = parseDocument(doc.dump());
    ASSERT_FALSE(d.ok());
    // The full message is printed on failure, so a wrong place is visible in the test output.
    EXPECT_NE(d.error().message().find(c.wantInError), std::string::npos) << d.error().message();
  }
}

TEST(EngineDocument, AcceptsEveryLoopbackControllerAddress) {
  // Covers any 127.x.x.x address, the lowest valid port 1, and a bracketed IPv6 loopback with the
  // highest port 65535.
  for (const char* addr : {"127.0.0.1:9090", "127.1.2.3:1", "[::1]:65535"}) {
    SCOPED_TRACE(addr);
    json doc = sample();
    doc["experimental"]["clash_api"]["external_controller"] = addr;
    auto d = parseDocument(doc.dump());
    EXPECT_TRUE(d.ok()) << d.error().message();
  }
}

TEST(EngineDocument, RejectsTextThatIsNotADocument) {
  // Empty text and truncated JSON fail JSON parsing; "[1]" and "null" parse but are not objects.
  for (const char* text : {"", "[1]", "{\"log\": ", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseDocument(text).ok());
  }
}

TEST(EngineDocument, Durations) {
  EXPECT_EQ(parseDurationMs("100ms"), 100);
  // The fraction is scaled before rounding: 1.5 × 1000 = 1500.
  EXPECT_EQ(parseDurationMs("1.5s"), 1500);
  EXPECT_EQ(parseDurationMs("2m"), 120000);
  // A bare unit has no number, so no suffix matches.
  EXPECT_EQ(parseDurationMs("ms"), std::nullopt);
  // A trailing dot is not a number, so "1.s" matches no unit.
  EXPECT_EQ(parseDurationMs("1.s"), std::nullopt);
  EXPECT_EQ(parseDurationMs("-1s"), std::nullopt);
}

}  // namespace
}  // namespace kelvor::engine
