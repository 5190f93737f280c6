/*
 * Tests the encoding helpers with fixed inputs: hex round trips and rejections, a table of Base64
 * inputs that must either decode and re-encode to the same text or be refused, and one SHA-256
 * digest.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace kelvor {
namespace {

TEST(Encoding, HexRoundTripAndErrors) {
  EXPECT_EQ(hexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  auto d = hexDecode("00FF10");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, (Bytes{0, 255, 16}));
  EXPECT_FALSE(hexDecode("abc").ok());
  EXPECT_FALSE(hexDecode("zz").ok());
}

TEST(Encoding, Base64Strict) {
  // Each case gives the input, whether it decodes, and the decoded text; "Zg=\x00" reaches
  // base64Decode as a C string cut at the NUL, so it fails on length.
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},      {"Zg==", true, "f"},     {"Zm8=", true, "fo"},   {"Zm9v", true, "foo"},
      {"Zm9", false, ""},  {"Zm9v\n", false, ""},   {"Zh==", false, ""},    {"Z===", false, ""},
      {"Zm=v", false, ""}, {"Zm9v-_==", false, ""}, {"Zg=\x00", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = base64Decode(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.out);
      EXPECT_EQ(base64Encode(std::string_view(c.out)), c.in);
    }
  }
  EXPECT_EQ(base64Decode(base64Encode(randomBytes(32)))->size(), 32u);
}

TEST(Encoding, Sha256Hex) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kelvor
