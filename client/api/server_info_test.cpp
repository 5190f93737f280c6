/*
 * Tests server record parsing across valid and invalid inputs with an encode-and-parse round trip,
 * then initServerInfo with the built-in record, a developer override file, and an override that
 * does not parse and must end the process.
 */
#include "client/api/server_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/encoding.h"

namespace kelvor::api {
namespace {

TEST(ServerInfoTest, Parse) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    serverInfo want;
  };
  const std::vector<Case> cases = {
      {"full record",
       R"({"api":"https://127.0.0.1:8443","apis":["https://127.0.0.2:8443"],"pin":"P","relay":"127.0.0.9","x":1})",
       true,
       {"https://127.0.0.1:8443", {"https://127.0.0.2:8443"}, "P", "127.0.0.9"}},
      {"no further addresses",
       R"({"api":"https://127.0.0.1:8443","pin":"P"})",
       true,
       {"https://127.0.0.1:8443", {}, "P", ""}},
      {"no api", R"({"pin":"P"})", false, {}},
      {"api of the wrong type", R"({"api":5})", false, {}},
      {"not an object", R"(["https://127.0.0.1:8443"])", false, {}},
      {"trailing text", R"({"api":"https://127.0.0.1:8443"} x)", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseServerInfo(c.text);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(got->API, c.want.API);
    EXPECT_EQ(got->APIs, c.want.APIs);
    EXPECT_EQ(got->Pin, c.want.Pin);
    EXPECT_EQ(got->Relay, c.want.Relay);
    // Re-parsing the encoded text must give back the same address list, including the empty one.
    auto again = parseServerInfo(encodeServerInfo(*got));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->APIs, got->APIs);
  }
}

TEST(ServerInfoTest, BuiltInRecordAndDeveloperOverride) {
  unsetenv("KELVOR_DEV_SERVER_JSON");
  initServerInfo();
  // The built-in record is expected to hold four addresses in all: the primary one and three more.
  EXPECT_EQ(endpoints().size(), 4u);
  auto pin = base64Decode(servers().Pin);
  ASSERT_TRUE(pin.ok());
  // 32 bytes is the size of a SHA-256 digest.
  EXPECT_EQ(pin->size(), 32u);

  auto path =
      std::filesystem::temp_directory_path() / ("kelvor-server-" + hexEncode(randomBytes(6)));
  std::ofstream(path)
      << R"({"api":"https://127.0.0.1:1","apis":["https://127.0.0.1:2"],"pin":"Q"})";
  setenv("KELVOR_DEV_SERVER_JSON", path.c_str(), 1);
  // Set to a nonzero value so the test shows that initServerInfo resets it.
  endpointIndex().store(7);
  initServerInfo();
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"https://127.0.0.1:1", "https://127.0.0.1:2"}));
  EXPECT_EQ(servers().Pin, "Q");
  EXPECT_EQ(endpointIndex().load(), 0u);

  // A lone brace cannot parse, so the next initServerInfo must abort.
  std::ofstream(path) << "{";
  // EXPECT_DEATH runs the call in a child process and matches the message prefix printed before
  // the abort.
  EXPECT_DEATH(initServerInfo(), "server.json: ");
  unsetenv("KELVOR_DEV_SERVER_JSON");
  std::filesystem::remove(path);
  // Leaves the empty record installed for later tests.
  setServersForTest(serverInfo{});
}

}  // namespace
}  // namespace kelvor::api
