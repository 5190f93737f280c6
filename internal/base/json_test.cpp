/*
 * Tests that marshal keeps insertion order and escapes the HTML characters, that setIfNotEmpty
 * leaves out empty values, and how the two decoders treat trailing text.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace kelvor {
namespace {

TEST(Json, MarshalKeepsOrderAndEscapesHTML) {
  Json j;
  j["zeta"] = "<a href=\"x\">&</a>";
  j["alpha"] = "line\xe2\x80\xa8sep\xe2\x80\xa9";
  EXPECT_EQ(
      marshal(j),
      R"({"zeta":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","alpha":"line\u2028sep\u2029"})");
  // With kNone the raw "<" stays in place, at index 9, right after {"zeta":".
  EXPECT_EQ(marshal(j, JsonEscape::kNone).find('<'), 9u);
}

TEST(Json, OmitEmpty) {
  Json j = Json::object();
  setIfNotEmpty(j, "a", std::string());
  setIfNotEmpty(j, "b", 0);
  setIfNotEmpty(j, "c", std::string("x"));
  setIfNotEmpty(j, "d", 2);
  // The empty string and the zero are left out; the other values appear in the order they were
  // set.
  EXPECT_EQ(marshal(j), R"({"c":"x","d":2})");
}

TEST(Json, FirstValueAndOneDocument) {
  EXPECT_TRUE(decodeFirstValue(R"({"a":1} trailing text)").ok());
  EXPECT_EQ((*decodeFirstValue(R"({"a":1}{"b":2})"))["a"], 1);
  EXPECT_FALSE(decodeDocument(R"({"a":1} trailing)").ok());
  EXPECT_FALSE(decodeDocument(R"({"a":1}{"b":2})").ok());
  EXPECT_TRUE(decodeDocument(" {\"a\":1}\n ").ok());
  EXPECT_FALSE(decodeFirstValue("").ok());
  EXPECT_FALSE(decodeFirstValue("{\"a\":").ok());
}

}  // namespace
}  // namespace kelvor
