/*
 * Tests the configuration text round trip, the parser's line-numbered errors, the refusal of
 * control characters in pasted values, the JSON key names and the protected configuration file.
 * The table-driven tests run each case under SCOPED_TRACE so that a failure names its case.
 */
#include "client/tunnel/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/core/locations.h"
#include "client/core/testenv.h"
#include "internal/base/json.h"
#include "platform/fileio.h"
#include "platform/folders.h"
#include "platform/protect.h"

namespace kelvor::tunnel {
namespace {

// Used as private key and peer key; the round trip parses only if both pass validKey's 32-byte
// check.
const std::string kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPeer = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

TEST(BuildConfigTest, LinesInOrder) {
  deviceConfig full;
  full.Address = {"10.8.0.2/32", "fd00::2/128"};
  full.DNS = {"1.1.1.1", "8.8.8.8"};
  full.MTU = 1360;
  full.ServerPublicKey = kPeer;
  full.Endpoint = "127.0.0.1:51820";
  full.AllowedIPs = {"0.0.0.0/0", "::/0"};
  // split starts as a copy of full, so only its changed fields differ: table off, no DNS,
  // keepalive 25, one address and one allowed IP.
  deviceConfig split = full;
  split.TableOff = true;
  split.DNS.clear();
  split.Keepalive = 25;
  split.Address = {"10.8.0.2/32"};
  split.AllowedIPs = {"10.8.0.1/32"};
  // bare has empty lists and MTU 0; its expected text still has "Address = " and "AllowedIPs = "
  // with nothing after them.
  deviceConfig bare;
  bare.ServerPublicKey = kPeer;
  bare.Endpoint = "127.0.0.1:1";
  struct Case {
    const char* name;
    deviceConfig c;
    std::string text;
  } cases[] = {
      {"dns and default routes", full,
       "[Interface]\nPrivateKey = " + kKey +
           "\nAddress = 10.8.0.2/32, fd00::2/128\nDNS = 1.1.1.1, 8.8.8.8\nMTU = 1360\n\n[Peer]\n"
           "PublicKey = " +
           kPeer + "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 127.0.0.1:51820\n"},
      {"table off, no dns, keepalive", split,
       "[Interface]\nPrivateKey = " + kKey +
           "\nAddress = 10.8.0.2/32\nTable = off\nMTU = 1360\n\n[Peer]\nPublicKey = " + kPeer +
           "\nAllowedIPs = 10.8.0.1/32\nEndpoint = 127.0.0.1:51820\nPersistentKeepalive = 25\n"},
      {"nothing optional", bare,
       "[Interface]\nPrivateKey = " + kKey + "\nAddress = \n\n[Peer]\nPublicKey = " + kPeer +
           "\nAllowedIPs = \nEndpoint = 127.0.0.1:1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = buildConfig(kKey, c.c);
    EXPECT_EQ(text, c.text);
    // Each built text must parse back to the same lists, table flag and numbers; DNS, keys and
    // endpoint are not compared.
    auto parsed = parseConfig(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->addresses, c.c.Address);
    EXPECT_EQ(parsed->allowedIPs, c.c.AllowedIPs);
    EXPECT_EQ(parsed->tableOff, c.c.TableOff);
    EXPECT_EQ(parsed->keepalive, c.c.Keepalive);
    EXPECT_EQ(parsed->mtu, c.c.MTU);
  }
}

TEST(ParseConfigTest, BadInputNamesTheLine) {
  deviceConfig c;
  c.Address = {"10.8.0.2/32"};
  c.ServerPublicKey = kPeer;
  c.Endpoint = "127.0.0.1:51820";
  c.AllowedIPs = {"0.0.0.0/0"};
  // The good text's lines are: 1 [Interface], 2 PrivateKey, 3 Address, 4 blank, 5 [Peer], 6
  // PublicKey, 7 AllowedIPs, 8 Endpoint. The line numbers expected below count from this layout.
  const std::string good = buildConfig(kKey, c);
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    // Only the first match is replaced.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string text, error;
  } cases[] = {
      {replace(kKey, "not-a-key"), "config line 2: invalid private key"},
      {replace("Address = 10.8.0.2/32", "Address = 10.8.0.300/32"),
       "config line 3: invalid address"},
      {replace("Address", "Adress"), "config line 3: unknown key"},
      {replace("0.0.0.0/0", "0.0.0.0/33"), "config line 7: invalid allowed IP"},
      {replace("127.0.0.1:51820", "127.0.0.1:0"), "config line 8: invalid endpoint"},
      {replace("[Peer]\n", ""), "config line 5: unknown key"},
      {good.substr(0, good.find("[Peer]")), "config: no peer"},
      {good + "[Peer]\n", "config line 9: more than one peer"},
      {"PrivateKey = " + kKey + "\n", "config line 1: not a key = value line"},
      // A second key in the same section would override or add to the first.
      {replace("Endpoint = 127.0.0.1:51820\n",
               "Endpoint = 127.0.0.1:51820\nAllowedIPs = 10.0.0.0/8\n"),
       "config line 9: repeated key"},
      {replace("Address = 10.8.0.2/32\n", "Address = 10.8.0.2/32\nPrivateKey = " + kKey + "\n"),
       "config line 4: repeated key"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    auto r = parseConfig(k.text);
    ASSERT_FALSE(r.ok());
    // The whole message is compared, line prefix included.
    EXPECT_EQ(r.error().message(), k.error);
  }
}

// A service answer that smuggles a line into the text is refused before the text is built.
TEST(CheckConfigFieldsTest, LineBreaksInPastedValuesAreRefused) {
  deviceConfig good;
  good.Address = {"10.8.0.2/32"};
  good.DNS = {"10.8.0.1"};
  good.ServerPublicKey = kPeer;
  good.Endpoint = "127.0.0.1:51820";
  good.AllowedIPs = {"0.0.0.0/0"};
  // The unspoiled configuration passes, so each case below fails only through the one value its
  // spoil function changes.
  EXPECT_FALSE(checkConfigFields(kKey, good));
  struct Case {
    const char* name;
    std::function<void(deviceConfig&, std::string&)> spoil;
  } cases[] = {
      {"address",
       [](deviceConfig& c, std::string&) { c.Address.push_back("10.8.0.3/32\nTable = off"); }},
      {"DNS server", [](deviceConfig& c, std::string&) { c.DNS = {"10.8.0.1\r\n"}; }},
      {"server public key",
       [](deviceConfig& c, std::string&) { c.ServerPublicKey += "\nPresharedKey = x"; }},
      {"allowed IP", [](deviceConfig& c, std::string&) { c.AllowedIPs = {"0.0.0.0/0\n[Peer]"}; }},
      {"endpoint",
       [](deviceConfig& c, std::string&) { c.Endpoint = "127.0.0.1:1\nPersistentKeepalive = 1"; }},
      {"private key", [](deviceConfig&, std::string& k) { k += "\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deviceConfig dev = good;
    std::string key = kKey;
    // spoil changes either the copied device configuration or the copied key.
    c.spoil(dev, key);
    // checkConfigFields stops at the first bad field, and each case spoils one field, so the
    // message names that field.
    EXPECT_EQ(checkConfigFields(key, dev).message(),
              std::string("device configuration: ") + c.name +
                  " contains a line break or control character");
  }
}

TEST(DeviceConfigTest, JsonKeys) {
  auto j = Json::parse(R"({"address":["10.8.0.2/32"],"dns":["1.1.1.1"],"mtu":1420,
    "server_public_key":"k","endpoint":"1.2.3.4:51820","allowed_ips":["0.0.0.0/0"],
    "keepalive":25,"server_address":"10.8.0.1","tunnel_api":"http://10.8.0.1:8080"})");
  deviceConfig c = j.get<deviceConfig>();
  EXPECT_EQ(c.MTU, 1420);
  EXPECT_EQ(c.Keepalive, 25);
  EXPECT_EQ(c.ServerAddress, "10.8.0.1");
  EXPECT_EQ(c.TunnelAPI, "http://10.8.0.1:8080");
  EXPECT_FALSE(c.TableOff);
  // Converting back gives JSON equal to the input, so to_json writes exactly the keys the answer
  // carried.
  EXPECT_EQ(Json(c), j);
}

class WriteConfigTest : public core::testing::TempRoot {};

TEST_F(WriteConfigTest, ProtectedForTheMachineWithItsDescription) {
  // Protection bound to a key file; a second protection with another key file must fail to open
  // the blob.
  auto machine = platform::newKeyFileProtection(platform::ProtectScope::kMachine,
                                                (root / "machine.key").string(), "machine-a");
  // The machine data folder is created, not its parents (the system has those).
  EXPECT_EQ(writeTunnelConfig("[Interface]\n", *machine).message().rfind("create data folder: ", 0),
            0u);
  ASSERT_TRUE(platform::makeDirs((root / "programdata").string(), 0755));
  ASSERT_FALSE(writeTunnelConfig("[Interface]\n", *machine));
  auto blob = platform::readWholeFile(core::configPath());
  ASSERT_TRUE(blob.ok());
  // The written file does not contain the plain text.
  EXPECT_EQ(blob->find("[Interface]"), std::string::npos);
  auto back = unprotectConfig(*machine, Bytes(blob->begin(), blob->end()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->description, "Kelvor");
  EXPECT_EQ(back->text, "[Interface]\n");

  auto other = platform::newKeyFileProtection(platform::ProtectScope::kMachine,
                                              (root / "other.key").string(), "machine-b");
  // A blob protected with one key file does not open with another.
  EXPECT_FALSE(unprotectConfig(*other, Bytes(blob->begin(), blob->end())).ok());
}

}  // namespace
}  // namespace kelvor::tunnel
