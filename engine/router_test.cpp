/*
 * Checks Router against the sample document in testdata. decide is run over a table of flow facts
 * and compared with the expected kind and outbound. resolve, select and selected are checked
 * before and after a selector is switched.
 */
#include "engine/router.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelvor::engine {
namespace {

Document sampleDocument() {
  std::ifstream in(KELVOR_SOURCE_DIR "/engine/testdata/document.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto d = parseDocument(ss.str());
  // A parse failure fails the test through EXPECT and prints the parser's message.
  EXPECT_TRUE(d.ok()) << d.error().message();
  return *d;
}

TEST(EngineRouter, DecidesByInboundProcessNetworkAndDomain) {
  Document doc = sampleDocument();
  Router router(doc);
  struct Case {
    const char* name;
    FlowFacts facts;
    Decision::Kind kind;
    const char* outbound;
  };
  // Fields left out of a FlowFacts initializer keep their defaults, so these cases have an empty
  // domain and sniffed false.
  const Case cases[] = {
      {"dns listener", {"discord-dns", "udp", "", "", false}, Decision::kHijackDNS, ""},
      {"engine itself", {"apps", "tcp", "/opt/Kelvor/engine/kelvor-engine"}, Decision::kReject, ""},
      {"browser", {"apps", "tcp", "/usr/lib/Browsers/web"}, Decision::kRoute, "normal"},
      {"game tcp", {"apps", "tcp", "/games/game1/bin/game"}, Decision::kRoute, "app:game1"},
      {"game path in other case", {"apps", "udp", "/GAMES/Game1/x"}, Decision::kRoute, "app:game1"},
      {"launcher not yet sniffed", {"apps", "tcp", "/games/launcher1/l"}, Decision::kSniff, ""},
      {"launcher download",
       {"apps", "tcp", "/games/launcher1/l", "a.CDN.example.test", true},
       Decision::kRoute,
       "download:launcher1"},
      {"launcher other domain",
       {"apps", "tcp", "/games/launcher1/l", "xcdn.example.test", true},
       Decision::kRoute,
       "app:launcher1"},
      {"unknown process udp", {"apps", "udp", ""}, Decision::kRoute, "normal"},
      {"unknown process tcp", {"apps", "tcp", "/usr/bin/curl"}, Decision::kRoute, "normal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = router.decide(c.facts);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.outbound, c.outbound);
    // Only sniff decisions carry sniffers and a timeout. These values come from the sample
    // document.
    if (d.kind == Decision::kSniff) {
      EXPECT_EQ(d.sniffTimeoutMs, 100);
      EXPECT_EQ(d.sniffers, (std::vector<std::string>{"http", "tls", "quic"}));
    }
  }
}

TEST(EngineRouter, SelectorsResolveToTheirCurrentChoice) {
  Document doc = sampleDocument();
  Router router(doc);
  Resolved r = router.resolve("app:game1");
  ASSERT_NE(r.direct, nullptr);
  EXPECT_EQ(r.direct->tag, "games");
  // The direct outbound comes first, then the selector that led to it.
  EXPECT_EQ(r.chains, (std::vector<std::string>{"games", "app:game1"}));
  EXPECT_EQ(router.resolve("download:launcher1").direct->tag, "normal");

  // Refused, in order: a choice this selector does not offer, a tag that is a direct outbound
  // rather than a selector, and an unknown name.
  EXPECT_FALSE(router.select("app:game1", "proxy").ok());
  EXPECT_FALSE(router.select("games", "normal").ok());
  EXPECT_FALSE(router.selected("nothing").ok());
  EXPECT_EQ(router.selected("app:game1").value(), "games");

  // An accepted switch is seen at once by both selected and resolve.
  ASSERT_TRUE(router.select("app:game1", "normal").ok());
  EXPECT_EQ(router.selected("app:game1").value(), "normal");
  EXPECT_EQ(router.resolve("app:game1").direct->tag, "normal");
  // Resolving a direct tag gives a chain of just that tag.
  EXPECT_EQ(router.resolve("normal").chains, std::vector<std::string>{"normal"});
}

}  // namespace
}  // namespace kelvor::engine
