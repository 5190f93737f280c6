/*
 * Tests the plan rules by starting from the sample plan and the route builders of the test
 * helpers, changing one field, and checking the verdict. It covers allowedRoute for each mode,
 * then planForMode's filtering and order. The last two tests check that a plan survives a JSON
 * round trip with empty fields left out, and that decoding rejects values of the wrong type.
 */
#include "client/routes/plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/routes/testplan.h"
#include "internal/base/json.h"

namespace kelvor::routes {
namespace {

using namespace testing;

// Each case builds its route, then applies change to both the plan and the route before asking
// allowedRoute. Each case tests one rule: the builders give a valid route of their mode, as the
// "valid" rows show.
TEST(Plan, AllowedRoutePerMode) {
  struct Case {
    const char* name;
    planRoute route;
    // The change may edit the plan as well as the route, because some rules compare the route with
    // its entry; a null change leaves both as built.
    std::function<void(plan&, planRoute&)> change;
    bool allowed;
  } cases[] = {
      // iran
      {"iran valid", iranRoute(), nullptr, true},
      {"iran explicit mode", iranRoute(), [](plan&, planRoute& r) { r.Mode = "iran"; }, true},
      {"iran with via", iranRoute(), [](plan&, planRoute& r) { r.Via = "ir-mid"; }, false},
      {"iran id not entry>exit", iranRoute(), [](plan&, planRoute& r) { r.ID = "ir-teh>de-ber"; },
       false},
      {"iran entry equals exit", iranRoute("ir-teh", "ir-teh"), [](plan& p, planRoute&) {}, false},
      {"iran iran_ip", iranRoute(), [](plan&, planRoute& r) { r.IranIP = true; }, false},
      {"iran exit country IR", iranRoute(), [](plan&, planRoute& r) { r.ExitCountry = "IR"; },
       false},
      {"iran exit country 3 letters", iranRoute(),
       [](plan&, planRoute& r) { r.ExitCountry = "DEU"; }, false},
      {"iran unknown entry", iranRoute("ir-tab", "de-fra"), nullptr, false},
      {"iran entry not in IR", iranRoute(),
       [](plan& p, planRoute&) { p.Entries[0].Country = "TR"; }, false},
      {"iran ignores endpoint and key", iranRoute(),
       [](plan&, planRoute& r) {
         // Port 0 and a short key would fail in the other modes; iran routes are judged without
         // their endpoint or key.
         r.Endpoint = "10.0.0.1:0";
         r.ExitPubkey = "short";
       },
       true},
      {"iran capital id", iranRoute("IR-teh", "de-fra"),
       [](plan& p, planRoute&) { p.Entries[0].Name = "IR-teh"; }, false},
      {"unknown mode", iranRoute(), [](plan&, planRoute& r) { r.Mode = "Iran"; }, false},
      // direct
      {"direct valid", directRoute(), nullptr, true},
      {"direct with via", directRoute(), [](plan&, planRoute& r) { r.Via = "x"; }, false},
      {"direct with entry", directRoute(), [](plan&, planRoute& r) { r.Entry = "ir-teh"; }, false},
      {"direct id mismatch", directRoute(), [](plan&, planRoute& r) { r.ID = "direct>nl-ams"; },
       false},
      {"direct>direct", directRoute("direct"), nullptr, false},
      {"direct iran_ip", directRoute(), [](plan&, planRoute& r) { r.IranIP = true; }, false},
      {"direct exit IR", directRoute(), [](plan&, planRoute& r) { r.ExitCountry = "IR"; }, false},
      {"direct port 0", directRoute("de-fra", "198.51.100.7:0"), nullptr, false},
      {"direct no port", directRoute("de-fra", "198.51.100.7"), nullptr, false},
      {"direct private", directRoute("de-fra", "192.168.1.5:51820"), nullptr, false},
      {"direct loopback", directRoute("de-fra", "127.0.0.1:51820"), nullptr, false},
      {"direct link-local", directRoute("de-fra", "169.254.0.9:51820"), nullptr, false},
      {"direct ipv6", directRoute("de-fra", "[2001:db8::1]:51820"), nullptr, false},
      {"direct any port", directRoute("de-fra", "198.51.100.7:443"), nullptr, true},
      {"direct key 31 bytes", directRoute(),
       [](plan&, planRoute& r) { r.ExitPubkey = base64Encode(std::string(31, 'k')); }, false},
      {"direct key not base64", directRoute(), [](plan&, planRoute& r) { r.ExitPubkey = "!!!!"; },
       false},
      // iran-only
      {"iran-only valid", iranOnlyRoute(), nullptr, true},
      {"iran-only with via", iranOnlyRoute(), [](plan&, planRoute& r) { r.Via = "x"; }, false},
      {"iran-only port 51820", iranOnlyRoute("ir-mhd", "203.0.113.9:51820"), nullptr, false},
      {"iran-only private", iranOnlyRoute("ir-mhd", "10.0.0.5:35100"),
       [](plan& p, planRoute&) { p.Entries[1].IP = "10.0.0.5"; }, false},
      {"iran-only address differs from entry", iranOnlyRoute("ir-mhd", "203.0.113.10:35100"),
       nullptr, false},
      {"iran-only no entry of that name", iranOnlyRoute("ir-shz", "203.0.113.9:35100"), nullptr,
       false},
      {"iran-only entry outside IR", iranOnlyRoute(),
       [](plan& p, planRoute&) { p.Entries[1].Country = "AE"; }, false},
      {"iran-only not iran_ip", iranOnlyRoute(), [](plan&, planRoute& r) { r.IranIP = false; },
       false},
      {"iran-only exit country DE", iranOnlyRoute(),
       [](plan&, planRoute& r) { r.ExitCountry = "DE"; }, false},
      {"iran-only with entry", iranOnlyRoute(), [](plan&, planRoute& r) { r.Entry = "ir-teh"; },
       false},
      {"iran-only bad key", iranOnlyRoute(), [](plan&, planRoute& r) { r.ExitPubkey = ""; }, false},
      {"iran-only>iran-only", iranOnlyRoute("iran-only", "203.0.113.9:35100"),
       [](plan& p, planRoute&) { p.Entries[1].Name = "iran-only"; }, false},
  };
  // Each case starts from a fresh sample plan and a copy of its route, so changes made by one case
  // never carry into the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    plan p = samplePlan();
    planRoute r = c.route;
    if (c.change) c.change(p, r);
    EXPECT_EQ(allowedRoute(p, r), c.allowed);
  }
}

TEST(Plan, ForModeKeepsOrderAndDropsInvalid) {
  plan p = samplePlan();
  planRoute bad = iranRoute("ir-teh", "nl-ams");
  bad.Via = "tr-ist";
  planRoute down = iranRoute("ir-teh", "fr-par");
  down.Up = false;
  planRoute odd = directRoute("nl-ams");
  odd.Mode = "DIRECT";
  // Of the six routes, "bad" has a via, "odd" has an uppercase mode, and "down" is only marked
  // down. So iran should keep se-sto, fr-par and de-fra in that order, and direct should keep only
  // the default direct route.
  p.Routes = {iranRoute("ir-teh", "se-sto"), directRoute(), bad, down, iranRoute(), odd};

  plan iran = planForMode(p, "iran");
  // Narrowing filters routes only; entries and the generation time are copied as they are.
  EXPECT_EQ(iran.Entries, p.Entries);
  EXPECT_EQ(iran.Generated, p.Generated);
  ASSERT_EQ(iran.Routes.size(), 3u);
  EXPECT_EQ(iran.Routes[0].ID, "ir-teh>se-sto");
  EXPECT_EQ(iran.Routes[1].ID, "ir-teh>fr-par");  // down routes stay listed
  EXPECT_EQ(iran.Routes[2].ID, "ir-teh>de-fra");

  plan direct = planForMode(p, "direct");
  ASSERT_EQ(direct.Routes.size(), 1u);
  EXPECT_EQ(direct.Routes[0].ID, "direct>de-fra");
  // The mode argument is matched exactly too, so "Direct" selects nothing.
  EXPECT_TRUE(planForMode(p, "Direct").Routes.empty());
}

TEST(Plan, JsonRoundTripAndOmission) {
  plan p = samplePlan();
  p.Routes[0].PathLoss = 0.01;
  p.Routes[0].Reason = "maintenance <soon>";
  Json j = p;
  // An empty mode and an empty via are left out of the JSON rather than written as empty strings.
  EXPECT_FALSE(j["routes"][0].contains("mode"));
  EXPECT_FALSE(j["routes"][0].contains("via"));
  EXPECT_EQ(j["routes"][0]["reason"], "maintenance <soon>");
  // An unset optional is written as null, while the set path loss of the same route carries its
  // value.
  EXPECT_TRUE(j["routes"][0]["path_jitter_ms"].is_null());
  EXPECT_EQ(j["routes"][1]["mode"], "direct");
  // The direct route has no reason, so the key is left out; the first route's reason text, angle
  // brackets included, must come back unchanged.
  EXPECT_FALSE(j["routes"][1].contains("reason"));

  auto text = marshal(j);
  auto decoded = decodeFirstValue(text);
  ASSERT_TRUE(decoded.ok());
  auto back = planFromJson(*decoded);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Equality covers every field, including the optional path values and the unset mode, so the
  // omissions above must decode back to the same defaults.
  EXPECT_EQ(*back, p);
}

TEST(Plan, DecodeErrors) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"entries":null,"routes":[],"generated":5,"extra":1})", true},
      {R"({"routes":[{"id":"a>b","path_loss":null,"up":true}]})", true},
      {R"({"routes":[{"id":7}]})", false},
      {R"({"routes":{"id":"a>b"}})", false},
      {R"({"routes":[{"path_loss":"high"}]})", false},
      {R"([1,2])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto j = decodeDocument(c.text);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(planFromJson(*j).ok(), c.ok);
  }
}

}  // namespace
}  // namespace kelvor::routes
