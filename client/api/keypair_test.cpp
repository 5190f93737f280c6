/*
 * Checks X25519 key pairs: a fixed private key must give a known public key and be stored clamped,
 * and fresh pairs must differ, be 44-character Base64, be clamped, and re-derive their own public
 * key.
 */
#include "client/api/keypair.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace kelvor::api {
namespace {

std::string raw(const std::string& hex) {
  Bytes b = hexDecode(hex).value();
  return std::string(b.begin(), b.end());
}

TEST(KeypairTest, KnownVectorAndClamping) {
  // RFC 7748 section 6.1: Alice's key. Its bytes are not clamped; the stored key must be.
  auto kp =
      keypairFromPrivate(raw("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(kp.ok());
  EXPECT_EQ(hexEncode(base64Decode(kp->PublicKey).value()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Clamping changes only the end bytes: 0x77 & 248 gives 0x70, and 0x2a & 127 | 64 gives 0x6a.
  EXPECT_EQ(hexEncode(base64Decode(kp->PrivateKey).value()),
            "70076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c6a");
}

TEST(KeypairTest, FreshPairsAreClampedAndDistinct) {
  keyPair a = newKeypair(), b = newKeypair();
  EXPECT_NE(a.PrivateKey, b.PrivateKey);
  for (const keyPair& kp : {a, b}) {
    ASSERT_EQ(kp.PrivateKey.size(), 44u);
    ASSERT_EQ(kp.PublicKey.size(), 44u);
    Bytes priv = base64Decode(kp.PrivateKey).value();
    EXPECT_EQ(priv[0] & 7, 0);
    EXPECT_EQ(priv[31] & 0xC0, 0x40);
    // Clamping an already clamped key changes nothing, so the stored private key must re-derive
    // the same public key.
    EXPECT_EQ(keypairFromPrivate(std::string(priv.begin(), priv.end()))->PublicKey, kp.PublicKey);
  }
  // Five bytes fail the 32-byte size check.
  EXPECT_FALSE(keypairFromPrivate("short").ok());
}

}  // namespace
}  // namespace kelvor::api
