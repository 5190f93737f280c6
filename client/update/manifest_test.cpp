/*
 * Tests verifyRelease end to end with freshly generated Ed25519 keys. Each case serializes a
 * manifest, signs the exact bytes, and compares the resulting message with the one expected. The
 * first test changes one field of a valid manifest per case to reach each detail and patch rule.
 * The second breaks the envelope itself (key, lengths, base64, signature) and checks that those
 * errors come before any manifest parsing.
 */
#include "client/update/manifest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "internal/base/encoding.h"

namespace kelvor::update {
namespace {

// A signing key of the test's own.
class Signer {
 public:
  // Each Signer owns a new key pair. Its public half is exported raw and base64-encoded, as
  // verifyRelease expects.
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    unsigned char pub[32];
    size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_, pub, &n);
    publicKey = base64Encode(pub, n);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  // Signs with plain Ed25519, with no digest and no context string, which matches ed25519Verify.
  std::string sign(const std::string& msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return base64Encode(sig, n);
  }
  std::string publicKey;

 private:
  EVP_PKEY* key_;
};

// Build 14 with one patch from build 13 keeps every rule satisfied: the patch's 100 bytes are
// below the release's 1000. Upper-case A and lower-case b and c exercise both hex cases.
releaseManifest validManifest() {
  releaseManifest m;
  m.Build = 14;
  m.Version = "1.6.2";
  m.Platform = kReleasePlatform;
  m.Size = 1000;
  m.SHA256 = std::string(64, 'A');
  m.Notes = "notes";
  releaseDelta d;
  d.FromBuild = 13;
  d.FromSize = 900;
  d.FromSHA256 = std::string(64, 'b');
  d.Size = 100;
  d.SHA256 = std::string(64, 'c');
  d.Format = kDeltaFormat;
  m.Deltas = {d};
  return m;
}

TEST(Manifest, VerifiedManifestsAndTheirRules) {
  Signer signer, other;
  struct Case {
    const char* name;
    std::function<void(releaseManifest&)> change;
    std::string want;
  };
  // Each case starts from validManifest and changes one thing. A non-empty want is the exact
  // message verifyRelease must return.
  const Case cases[] = {
      {"valid", [](releaseManifest&) {}, ""},
      {"other platform", [](releaseManifest& m) { m.Platform = "linux-amd64"; },
       "Invalid update details."},
      {"size 0", [](releaseManifest& m) { m.Size = 0; }, "Invalid update details."},
      {"size above 256 MiB", [](releaseManifest& m) { m.Size = kMaxReleaseSize + 1; },
       "Invalid update details."},
      {"version of 65 bytes", [](releaseManifest& m) { m.Version = std::string(65, 'v'); },
       "Invalid update details."},
      {"notes of 8193 bytes", [](releaseManifest& m) { m.Notes = std::string(8193, 'n'); },
       "Invalid update details."},
      {"digest not hex", [](releaseManifest& m) { m.SHA256 = std::string(64, 'g'); },
       "Invalid update details."},
      {"build 0", [](releaseManifest& m) { m.Build = 0; }, "Invalid update details."},
      {"patch from the same build", [](releaseManifest& m) { m.Deltas[0].FromBuild = 14; },
       "Invalid signed update patch details."},
      {"two patches from one build", [](releaseManifest& m) { m.Deltas.push_back(m.Deltas[0]); },
       "Invalid signed update patch details."},
      {"patch as large as the release", [](releaseManifest& m) { m.Deltas[0].Size = 1000; },
       "Invalid signed update patch details."},
      {"patch of another format", [](releaseManifest& m) { m.Deltas[0].Format = "bsdiff"; },
       "Invalid signed update patch details."},
      {"short patch digest", [](releaseManifest& m) { m.Deltas[0].SHA256.pop_back(); },
       "Invalid signed update patch details."},
      {"nine valid patches",
       [](releaseManifest& m) {
         // Adds builds 1 to 8 to the existing build 13, giving 9 patches with distinct builds.
         // Only the count limit of 8 is broken.
         for (int i = 1; i <= 8; ++i) {
           releaseDelta d = m.Deltas[0];
           d.FromBuild = i;
           m.Deltas.push_back(d);
         }
       },
       "Too many update patches."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    releaseManifest m = validManifest();
    c.change(m);
    std::string payload = marshal(toJson(m));
    auto r = verifyRelease(base64Encode(payload), signer.sign(payload), signer.publicKey);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want);
    if (r.ok()) {
      EXPECT_EQ(r->Deltas, m.Deltas);
    }
  }
}

TEST(Manifest, EnvelopeChecksComeFirst) {
  Signer signer, other;
  std::string payload = marshal(toJson(validManifest()));
  const std::string b64 = base64Encode(payload), sig = signer.sign(payload);
  std::string altered = payload;
  // Turns version 1.6.2 into 2.6.2. Lengths and base64 stay valid, so only the signature check can
  // catch the change.
  altered[altered.find("1.6.2")] = '2';
  struct Case {
    const char* name;
    std::string payload, signature, key, want;
  };
  // Cases are ordered by the check that rejects them. Each must fail before any later check.
  const Case cases[] = {
      {"key of 31 bytes", b64, sig, base64Encode(std::string(31, 'k')),
       "Updates are not configured for this build."},
      {"key not base64", b64, sig, "not a key", "Updates are not configured for this build."},
      {"signature of 87 characters", b64, sig.substr(1), signer.publicKey,
       "Invalid release manifest."},
      {"signature of 89 characters", b64, sig + "A", signer.publicKey, "Invalid release manifest."},
      {"payload too long", std::string(21849, 'A'), sig, signer.publicKey,
       "Invalid release manifest."},
      {"payload not base64", "@@@@", sig, signer.publicKey, "Invalid release manifest."},
      {"payload over 16384 bytes", base64Encode(std::string(16385, ' ')), sig, signer.publicKey,
       "Invalid release manifest."},
      {"signed by another key", b64, other.sign(payload), signer.publicKey,
       "Update signature verification failed."},
      {"altered after signing", base64Encode(altered), sig, signer.publicKey,
       "Update signature verification failed."},
      {"signature not base64", b64, std::string(88, '*'), signer.publicKey,
       "Update signature verification failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifyRelease(c.payload, c.signature, c.key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A signed payload that is not one JSON document fails with the decoder's own error.
  std::string junk = "{\"build\": 14} trailing";
  auto r = verifyRelease(base64Encode(junk), signer.sign(junk), signer.publicKey);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("parse"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace kelvor::update
