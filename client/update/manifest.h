// The signed release: the envelope the service answers with (base64 payload and Ed25519
// signature), the manifest inside it and its patch descriptors, and the checks that make any
// of it usable. Nothing of a release is trusted before verifyRelease has passed, and callers
// verify again before each later step. Pure: bytes and records in, records or errors out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace kelvor::update {

struct signedRelease {
  std::string Payload;    // "payload": standard base64 of the manifest's JSON bytes
  std::string Signature;  // "signature": standard base64 of the 64-byte signature
};
Json toJson(const signedRelease& r);
Result<signedRelease> signedReleaseFromJson(const Json& j);

struct releaseDelta {
  int64_t FromBuild = 0;
  int64_t FromSize = 0;
  std::string FromSHA256;
  int64_t Size = 0;
  std::string SHA256;
  std::string Format;
  bool operator==(const releaseDelta&) const = default;
};

struct releaseManifest {
  int64_t Build = 0;
  std::string Version;
  std::string Platform;
  int64_t Size = 0;
  std::string SHA256;
  std::string Notes;
  int64_t PublishedAt = 0;
  std::vector<releaseDelta> Deltas;  // "deltas", left out when empty
};
Json toJson(const releaseDelta& d);
Json toJson(const releaseManifest& m);
// Decodes a manifest; unknown keys are ignored, a wrong type is an error.
Result<releaseManifest> manifestFromJson(const Json& j);

inline constexpr const char* kReleasePlatform = "windows-amd64";
inline constexpr const char* kDeltaFormat = "kelvor-delta-v1";
inline constexpr int64_t kMaxReleaseSize = 268435456;

// Exactly 64 characters that decode from hexadecimal (either case) to 32 bytes.
bool validReleaseHash(std::string_view text);
// The patch list rules: at most 8 entries, each with the format, a build below the manifest's
// and unique, sizes in range and both hashes valid.
Error validateReleaseDeltas(const releaseManifest& m);
// Checks the envelope against the base64 public key and returns the manifest it carries.
Result<releaseManifest> verifyRelease(std::string_view payload, std::string_view signature,
                                      std::string_view key);

// The release-signing key setting: the built-in value, or KELVOR_DEV_RELEASE_KEY in
// developer builds. Empty switches the update check off.
std::string releaseSigningKey();

}  // namespace kelvor::update
