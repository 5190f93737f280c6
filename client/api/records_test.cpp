/*
 * Tests records: an account decodes and re-encodes to the exact input text, malformed inputs fail
 * while unknown keys and nulls pass, and optional keys appear only when set.
 */
#include "client/api/records.h"

#include <gtest/gtest.h>

namespace kelvor::api {
namespace {

TEST(RecordsTest, AccountDecodesAndEncodesInKeyOrder) {
  const std::string text =
      R"({"username":"ana","disabled":false,"balance":{"remaining":5,"total":10,"next_expiry":100,"last_expiry":200},"used_30d":3,"used_total":9,"grants":[{"bytes_total":10,"bytes_used":5,"expires_at":100}],"can_connect":true,"reason":"","server_time":42})";
  auto j = decodeDocument(text);
  ASSERT_TRUE(j.ok());
  auto a = decodeRecord<account>(*j);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->Balance.LastExpiry, 200);
  ASSERT_EQ(a->Grants.size(), 1u);
  EXPECT_EQ(a->Grants[0].BytesUsed, 5);
  // Equality with the input holds only because to_json writes keys in the same order as the text.
  EXPECT_EQ(marshal(Json(*a)), text);
}

TEST(RecordsTest, DecodingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"unknown keys ignored", R"({"username":"a","extra":{"x":1}})", true},
      {"nulls keep zero values", R"({"balance":null,"grants":null,"used_30d":null})", true},
      {"wrong type", R"({"used_30d":"many"})", false},
      {"grants not a list", R"({"grants":{}})", false},
      {"not an object", R"([1])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = decodeRecord<account>(decodeDocument(c.text).value());
    EXPECT_EQ(a.ok(), c.ok);
  }
}

TEST(RecordsTest, OptionalKeysAreLeftOut) {
  signupRequest s{"u", "p", "inv", ""};
  // An empty referral code leaves its key out.
  EXPECT_EQ(marshal(Json(s)), R"({"username":"u","password":"p","code":"inv"})");
  s.ReferralCode = "ref";
  EXPECT_EQ(marshal(Json(s)),
            R"({"username":"u","password":"p","code":"inv","referral_code":"ref"})");

  creditCodeRedemption r;
  r.OK = true;
  r.Grant = {100, 0, 50};
  // With no account and an empty refresh error both keys are absent.
  EXPECT_EQ(
      marshal(Json(r)),
      R"({"ok":true,"already_redeemed":false,"grant":{"bytes_total":100,"bytes_used":0,"expires_at":50}})");
  // Even an all-zero account must be encoded, and decode back as present.
  r.Account = account{};
  r.RefreshError = "x";
  Json j = r;
  EXPECT_TRUE(j.contains("account"));
  EXPECT_EQ(j["refresh_error"], "x");
  auto back = decodeRecord<creditCodeRedemption>(j);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Account.has_value());
}

}  // namespace
}  // namespace kelvor::api
