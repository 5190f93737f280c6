/*
 * Tests the configuration builder and the engine document using fixed network answers from
 * fixedNet, a sample device record and helper game and launcher definitions. Table-driven cases
 * cover the choice of adapter, the picking of addresses, address families and the error messages
 * of newAppRouterConfig, the DNS domain list, and an owner-only file round trip. Document tests
 * check selector tags and rule order, and that IPv6 is left out when there is none. They also
 * check, with RE2, that the first matching rule names the app appForPath gives a path. Every
 * document must be accepted both by engine::parseDocument and by the built engine binary's check
 * command.
 */
#include "client/approuting/router_config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "engine/document.h"
#include "internal/base/json.h"

namespace kelvor::approuting {
namespace {

// The adapter is always eth0 with 192.168.1.20. v6 is the normal adapter's public IPv6, and an
// empty value means it has none. The controller port is fixed so Controller can be compared
// exactly.
routerNet fixedNet(std::string v6 = "2001:db8::5") {
  routerNet n;
  n.directInterface = []() -> Result<std::string> { return std::string("eth0"); };
  n.normalAddresses = [v6](const std::string&) -> Result<std::pair<std::string, std::string>> {
    return std::make_pair(std::string("192.168.1.20"), v6);
  };
  n.freeController = []() -> Result<std::string> { return std::string("127.0.0.1:40123"); };
  return n;
}

// A device with both tunnel families, an IPv4 endpoint and an IPv4 server address.
tunnel::deviceConfig device() {
  tunnel::deviceConfig d;
  d.Address = {"10.66.0.2/32", "fd00:66::2/128"};
  d.Endpoint = "198.51.100.7:51820";
  d.ServerAddress = "10.66.0.1";
  return d;
}

// A game known only by its folder: one root, no executables, so its rules are folder rules.
appDefinition game(std::string id, std::string root) {
  appDefinition a;
  a.ID = std::move(id);
  a.Name = a.ID;
  a.Category = "game";
  a.Roots = {std::move(root)};
  a.Enabled = true;
  a.DNSDomains = {"game.example"};
  return a;
}

// A launcher known only by its executable, with one download domain and one DNS domain.
appDefinition launcher(bool enabled, bool downloads) {
  appDefinition a;
  a.ID = "launcher:store";
  a.Name = "Store";
  a.Category = "launcher";
  a.Executables = {"/opt/store/store.exe"};
  a.Enabled = enabled;
  a.Downloads = downloads;
  a.DownloadDomains = {"cdn.store.example"};
  a.DNSDomains = {"api.store.example"};
  return a;
}

TEST(RouterConfigTest, DirectInterfaceByMetricNeverOurOwn) {
  struct Case {
    const char* name;
    std::vector<defaultRouteView> routes;
    const char* want;  // null: the no-adapter error
  } cases[] = {
      {"lower route plus interface metric wins",
       {{"eth0", true, true, 600}, {"wlan0", true, true, 100}},
       "wlan0"},
      {"a tie goes to the route met first",
       {{"eth0", true, true, 5}, {"eth1", true, true, 5}},
       "eth0"},
      {"Kelvor's adapters never count, whatever their metric",
       {{"KELVOR", true, true, 0}, {"kelvorapps", true, true, 1}, {"eth0", true, true, 900}},
       "eth0"},
      {"down or without IPv4 settings is skipped",
       {{"eth0", false, true, 1}, {"eth1", true, false, 1}, {"eth2", true, true, 50}},
       "eth2"},
      {"nothing usable", {{"Kelvor", true, true, 0}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the first case, eth0 scores 600 and wlan0 100, so wlan0 wins.
    auto got = chooseDirectInterface(c.routes);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "No normal internet adapter is available.");
    }
  }
}

TEST(RouterConfigTest, NormalAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    const char* v4;  // null: the error
    const char* v6;
  } cases[] = {
      {"private IPv4 allowed, link-local skipped",
       {"169.254.3.3", "fe80::1", "192.168.1.5", "2001:db8::7"},
       "192.168.1.5",
       "2001:db8::7"},
      {"only a private IPv6 gives none", {"10.0.0.5", "fd12::5", "fc00::9"}, "10.0.0.5", ""},
      {"first of each family",
       {"10.0.0.5", "10.0.0.6", "2001:db8::1", "2001:db8::2"},
       "10.0.0.5",
       "2001:db8::1"},
      {"no IPv4", {"2001:db8::1", "127.0.0.1"}, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pickNormalAddresses("eth0", c.addrs);
    if (!c.v4) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "normal adapter eth0 has no IPv4 address");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->first, c.v4);
    EXPECT_EQ(got->second, c.v6);
  }
}

TEST(RouterConfigTest, NewConfigAddressFamiliesAndErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> address;
    std::string endpoint;
    std::string server;
    std::string normal6;
    std::string wantErr;
    std::string v4, v6, endpointIP;
  } cases[] = {
      {"both families",
       {"10.66.0.2/32", "fd00:66::2/128"},
       "198.51.100.7:51820",
       "10.66.0.1",
       "2001:db8::5",
       "",
       "10.66.0.2",
       "fd00:66::2",
       "198.51.100.7"},
      {"no public IPv6 on the normal adapter clears the tunnel's",
       {"10.66.0.2/32", "fd00:66::2/128"},
       "198.51.100.7:51820",
       "10.66.0.1",
       "",
       "",
       "10.66.0.2",
       "",
       "198.51.100.7"},
      {"a later entry of a family replaces an earlier one",
       {"10.66.0.2/32", "10.66.0.3"},
       "[2001:db8::9]:51820",
       "10.66.0.1",
       "2001:db8::5",
       "",
       "10.66.0.3",
       "",
       "2001:db8::9"},
      {"only IPv6",
       {"fd00:66::2/128"},
       "198.51.100.7:51820",
       "10.66.0.1",
       "2001:db8::5",
       "Missing gaming tunnel address."},
      {"empty endpoint",
       {"10.66.0.2/32"},
       "",
       "10.66.0.1",
       "",
       "The connection has no server endpoint."},
      {"empty server address",
       {"10.66.0.2/32"},
       "198.51.100.7:51820",
       "",
       "",
       "The connection has no server address."},
      {"a name as endpoint",
       {"10.66.0.2/32"},
       "exit.example:51820",
       "10.66.0.1",
       "",
       "invalid endpoint exit.example:51820"},
      {"a bad address",
       {"10.66.0.300/32"},
       "198.51.100.7:51820",
       "10.66.0.1",
       "",
       "invalid address 10.66.0.300/32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel::deviceConfig d;
    d.Address = c.address;
    d.Endpoint = c.endpoint;
    d.ServerAddress = c.server;
    // An empty normal6 makes the normal adapter lack a public IPv6, which clears the tunnel's IPv6
    // in the result.
    auto got = newAppRouterConfig(d, {}, fixedNet(c.normal6));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Revision, 1u);
    EXPECT_EQ(got->IPv4, c.v4);
    EXPECT_EQ(got->IPv6, c.v6);
    EXPECT_EQ(got->EndpointIP, c.endpointIP);
    EXPECT_EQ(got->Interface, "eth0");
    EXPECT_EQ(got->Controller, "127.0.0.1:40123");
  }
}

TEST(RouterConfigTest, FreshSecretsAndRealControllerPort) {
  std::set<std::string> secrets;
  for (int i = 0; i < 4; ++i) {
    routerNet n = fixedNet();
    // Uses the real loopback port finder while the other answers stay fixed.
    n.freeController = systemRouterNet().freeController;
    auto c = newAppRouterConfig(device(), {}, n);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Secret.size(), 64u);
    EXPECT_EQ(c->Secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(c->Controller.rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(c->Controller, "127.0.0.1:0");
    secrets.insert(c->Secret);
  }
  // Four calls gave four different secrets.
  EXPECT_EQ(secrets.size(), 4u);
}

TEST(RouterConfigTest, FileRoundTripIsOwnerOnly) {
  char tmpl[] = "/tmp/kelvor-router-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  auto c = newAppRouterConfig(device(), {game("steam:1", "/games/one"), launcher(true, false)},
                              fixedNet());
  ASSERT_TRUE(c.ok());
  std::string path = (dir / "app-router.json").string();
  ASSERT_FALSE(writeAppRouterConfig(*c, path));
  auto back = readAppRouterConfig(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(marshal(toJson(*back)), marshal(toJson(*c)));
  // Only owner read and write remain among the permission bits.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file is compact text with no line breaks. The policy's libraries member is written out as
  // null.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\"libraries\":null"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(RouterConfigTest, PolicyDNSDomains) {
  appDefinition g = game("g", "/games/g");
  // In the last case, g2 repeats game.example, which appears once, and the disabled app's
  // off.example is left out.
  g.DNSDomains = {"b.example", "a.example"};
  appDefinition off = game("off", "/games/off");
  off.Enabled = false;
  off.DNSDomains = {"off.example"};
  struct Case {
    const char* name;
    std::vector<appDefinition> apps;
    std::vector<std::string> want;
  } cases[] = {
      {"disabled launcher contributes nothing", {launcher(false, true)}, {}},
      {"enabled launcher with downloads off: only its DNS domains",
       {launcher(true, false)},
       {"api.store.example"}},
      {"downloads on adds the download domains",
       {launcher(true, true)},
       {"api.store.example", "cdn.store.example"}},
      {"union, sorted, without duplicates",
       {g, off, launcher(true, true), game("g2", "/games/g2")},
       {"a.example", "api.store.example", "b.example", "cdn.store.example", "game.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gamePolicy p;
    p.Apps = c.apps;
    EXPECT_EQ(policyDNSDomains(p), c.want);
  }
}

// The rules of the document that name a process expression, with the outbound they route to.
std::vector<std::pair<std::vector<std::string>, std::string>> appRoutes(const Json& doc) {
  // Rules that route by process expression, except download routes (which carry domain_suffix) and
  // the rule that always sends protected programs "normal".
  std::vector<std::pair<std::vector<std::string>, std::string>> out;
  for (const auto& r : doc["route"]["rules"]) {
    if (!r.contains("process_path_regex") || r["action"] != "route" ||
        r.contains("domain_suffix")) {
      continue;
    }
    if (r["outbound"] == "normal") continue;
    out.emplace_back(r["process_path_regex"].get<std::vector<std::string>>(),
                     r["outbound"].get<std::string>());
  }
  return out;
}

TEST(RouterDocumentTest, SelectorsAndRules) {
  appDefinition empty;
  empty.ID = "other:empty";
  empty.Name = "Empty";
  empty.Category = "other";
  empty.Enabled = true;
  // The "other" app has neither executables nor roots, so it gets no patterns, no selector and no
  // rule.
  auto c = newAppRouterConfig(
      device(), {empty, launcher(true, false), game("steam:1", "/games/one")}, fixedNet());
  ASSERT_TRUE(c.ok());
  auto doc = appRouterDocument(*c, "/data/engine/engine.exe");
  ASSERT_TRUE(doc.ok()) << doc.error().message();

  std::vector<std::string> tags;
  for (const auto& o : (*doc)["outbounds"]) tags.push_back(o["tag"]);
  // The app without patterns has no selector; the launcher has two.
  EXPECT_EQ(tags, (std::vector<std::string>{"normal", "games", "app:steam:1", "app:launcher:store",
                                            "download:launcher:store"}));
  for (const auto& o : (*doc)["outbounds"]) {
    if (o["tag"] == "app:launcher:store") {
      EXPECT_EQ(o["default"], "games");
    }
    if (o["tag"] == "download:launcher:store") {
      EXPECT_EQ(o["default"], "normal");
    }
  }
  // The launcher's three rules come in order: sniff, download route, app route.
  std::vector<std::string> actions;
  for (const auto& r : (*doc)["route"]["rules"]) {
    std::string what = r["action"];
    if (r.contains("outbound")) what += " " + r["outbound"].get<std::string>();
    actions.push_back(what);
  }
  // Exact-executable rules come first, which here are the launcher's three, then the game's folder
  // rule, then the final UDP rule to "normal".
  EXPECT_EQ(actions,
            (std::vector<std::string>{"hijack-dns", "reject", "route normal", "sniff",
                                      "route download:launcher:store", "route app:launcher:store",
                                      "route app:steam:1", "route normal"}));
  // The tunnel has IPv6 here, so the virtual adapter gets two prefixes and the "games" outbound
  // binds the tunnel's IPv6.
  EXPECT_EQ((*doc)["inbounds"][1]["address"].size(), 2u);
  EXPECT_EQ((*doc)["outbounds"][1]["inet6_bind_address"], "fd00:66::2");
  EXPECT_EQ((*doc)["experimental"]["clash_api"]["secret"], c->Secret);

  // Sorted keys, no indentation.
  std::string text = encodeRouterDocument(*doc);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // With sorted keys "dns" is first, and "experimental" comes before "inbounds".
  EXPECT_EQ(text.rfind("{\"dns\":", 0), 0u);
  EXPECT_LT(text.find("\"experimental\""), text.find("\"inbounds\""));
}

TEST(RouterDocumentTest, NoPublicIPv6MeansNoIPv6AnywhereAndIPv6HostsGetFullLength) {
  tunnel::deviceConfig d = device();
  d.Endpoint = "[2001:db8::9]:51820";
  auto c = newAppRouterConfig(d, {game("g", "/games/g")}, fixedNet(""));
  ASSERT_TRUE(c.ok());
  auto doc = appRouterDocument(*c, "/e");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["inbounds"][1]["address"], Json::array({"172.30.255.1/30"}));
  EXPECT_FALSE((*doc)["outbounds"][0].contains("inet6_bind_address"));
  EXPECT_FALSE((*doc)["outbounds"][1].contains("inet6_bind_address"));
  // The IPv6 endpoint is excluded as a /128 host and the IPv4 server as a /32.
  EXPECT_EQ((*doc)["inbounds"][1]["route_exclude_address"],
            Json::array({"2001:db8::9/128", "10.66.0.1/32"}));
}

TEST(RouterDocumentTest, RuleOrderAgreesWithAppForPath) {
  // An "other" app whose executable lies under a game's folder, and a launcher folder that
  // holds a game's folder: the first rule a path meets names the app appForPath gives it.
  appDefinition g = game("game:x", "/lib/steam/common/x");
  appDefinition tool;
  tool.ID = "custom:tool";
  tool.Name = "Tool";
  tool.Category = "other";
  tool.Executables = {"/lib/steam/common/x/tools/tool.exe"};
  appDefinition l = launcher(true, true);
  l.Executables.clear();
  l.Roots = {"/lib/steam"};
  std::vector<appDefinition> apps{l, g, tool};
  auto c = newAppRouterConfig(device(), apps, fixedNet());
  ASSERT_TRUE(c.ok());
  auto doc = appRouterDocument(*c, "/e");
  ASSERT_TRUE(doc.ok());
  auto routes = appRoutes(*doc);
  for (const char* path : {"/lib/steam/common/x/tools/tool.exe", "/lib/steam/common/x/bin/x.exe",
                           "/lib/steam/steam.exe"}) {
    SCOPED_TRACE(path);
    const appDefinition* owner = appForPath(apps, path);
    ASSERT_NE(owner, nullptr);
    std::string first;
    for (const auto& [patterns, outbound] : routes) {
      for (const auto& p : patterns) {
        // Only the first rule with any matching pattern is recorded. The loop stops after that
        // rule.
        if (RE2::PartialMatch(path, RE2(p))) first = first.empty() ? outbound : first;
      }
      if (!first.empty()) break;
    }
    // tool.exe meets the tool's exact rule first, x.exe meets the game's folder rule before the
    // launcher's, and steam.exe meets only the launcher's folder rule.
    EXPECT_EQ(first, "app:" + owner->ID);
  }
}

TEST(RouterDocumentTest, EveryDocumentIsAcceptedByTheEngine) {
  const std::string engine = std::string(KELVOR_BINARY_DIR) + "/bin/kelvor-engine";
  // The third policy puts regular-expression metacharacters and backslashes into an ID and a root.
  std::vector<std::vector<appDefinition>> policies{
      {},
      {game("steam:1", "/games/one"), launcher(true, true)},
      {launcher(false, false), game("g\\weird (name)", "C:\\Games\\A+B [x]")},
  };
  // Each policy is tried both with and without a public IPv6 on the normal adapter.
  for (const std::string& v6 : {std::string("2001:db8::5"), std::string()}) {
    for (const auto& apps : policies) {
      auto c = newAppRouterConfig(device(), apps, fixedNet(v6));
      ASSERT_TRUE(c.ok());
      auto doc = appRouterDocument(*c, "/opt/kelvor/engine");
      ASSERT_TRUE(doc.ok());
      std::string text = encodeRouterDocument(*doc);
      auto parsed = engine::parseDocument(text);
      EXPECT_TRUE(parsed.ok()) << parsed.error().message() << "\n" << text;
      // The program itself, as the worker's engine reads it.
      char tmpl[] = "/tmp/kelvor-doc-XXXXXX";
      int fd = ::mkstemp(tmpl);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
      std::string cmd = engine + " check -c " + tmpl + " 2>&1";
      // A zero status from std::system means the engine's check command accepted the file. Its
      // output is merged into the command's output, and the document text is printed on failure.
      EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
      std::remove(tmpl);
    }
  }
}

TEST(RouterConfigTest, SessionID) {
  appRouterConfig a;
  a.Controller = "127.0.0.1:1";
  a.Secret = std::string(64, 'a');
  appRouterConfig b = a;
  b.Secret = std::string(64, 'b');
  EXPECT_EQ(routerSessionID(a).size(), 32u);
  // Changing only the secret changes the ID, and the same configuration always gives the same ID.
  EXPECT_NE(routerSessionID(a), routerSessionID(b));
  EXPECT_EQ(routerSessionID(a), routerSessionID(a));
}

}  // namespace
}  // namespace kelvor::approuting
