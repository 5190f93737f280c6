/*
 * Table tests for the route-id grammar of each mode, for mode normalisation and for the migration
 * of older three-part iran selections.
 */
#include "client/routes/routeid.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvor::routes {
namespace {

TEST(RouteID, GrammarPerMode) {
  // "a>" plus 93 letters is 95 bytes, exactly kMaxRouteIDBytes, so it passes; long96 is one byte
  // over and fails.
  const std::string long95 = "a>" + std::string(93, 'b');
  const std::string long96 = "a>" + std::string(94, 'b');
  struct Case {
    std::string id;
    std::string mode;
    bool ok;
  } cases[] = {
      {"direct>de-fra", "direct", true},
      {"direct>direct", "direct", false},
      {"direct>iran-only", "direct", false},
      {"Direct>de-fra", "direct", false},
      {"direct>de.fra", "direct", false},
      {"direct>", "direct", false},
      {"direct>de-fra>x", "direct", false},
      {"iran-only>ir-teh", "iran-only", true},
      {"direct>ir-teh", "iran-only", false},
      {"ir-teh>de-fra", "iran", true},
      {"ir-teh>ir-teh", "iran", false},
      {"direct>de-fra", "iran", false},
      {"iran-only>ir-teh", "iran", false},
      {"ir_teh>de_fra9", "iran", true},
      {"", "iran", true},
      {"", "direct", true},
      {"", "iran-only", true},
      {"", "IRAN", false},
      {"ir-teh>de-fra", "bogus", false},
      {long95, "iran", true},
      {long96, "iran", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.mode);
    EXPECT_EQ(routeIDMatchesMode(c.id, c.mode), c.ok);
  }
}

TEST(RouteID, MigrateIranRoute) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"respina>liara>de-fra", "respina>de-fra"},
      {"respina>respina>de-fra", ""},
      {"respina>liara>arvan", ""},
      {"ir-teh>liara>de-fra", ""},
      {"ir-teh>de-fra", "ir-teh>de-fra"},
      {"direct>de-fra", ""},
      {"", ""},
      {"IR>de", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(migrateIranRoute(c.in), c.out);
  }
}

TEST(RouteID, NormalizeMode) {
  EXPECT_EQ(normalizeMode("direct"), "direct");
  // Case matters: "Direct" is not a mode, so it falls back to "iran" like the empty string.
  EXPECT_EQ(normalizeMode("Direct"), "iran");
  EXPECT_EQ(normalizeMode(""), "iran");
  EXPECT_EQ(normalizeMode("iran-only"), "iran-only");
}

}  // namespace
}  // namespace kelvor::routes
