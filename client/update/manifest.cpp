/*
 * Decodes and checks signed release envelopes. verifyRelease works from the cheapest check to the
 * dearest: the key and text lengths first, then base64 decoding, then the Ed25519 signature over
 * the decoded bytes. Only bytes that passed the signature are parsed as JSON, then checked by
 * validDetails and validateReleaseDeltas. The JSON converters map between records and the
 * service's keys and leave values unchecked; the checks are applied by verifyRelease.
 */
#include "client/update/manifest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <set>

#include "internal/base/encoding.h"

#ifndef KELVOR_RELEASE_KEY
#define KELVOR_RELEASE_KEY ""
#endif

namespace kelvor::update {

namespace {

// The base64 length of the byte limit: 16384 bytes make 5462 groups of three, which is 5462 × 4 =
// 21848 characters.
constexpr size_t kMaxPayloadText = 21848;
constexpr size_t kMaxPayloadBytes = 16384;
// A 64-byte signature takes 22 groups, which is 88 base64 characters.
constexpr size_t kSignatureText = 88;
constexpr size_t kMaxDeltas = 8;

Error invalidManifest() {
  return Error::make("Invalid release manifest.");
}

// Any OpenSSL failure, including a key that does not load, yields false. Both objects are freed on
// every path.
bool ed25519Verify(const Bytes& key, const Bytes& sig, const Bytes& msg) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Plain Ed25519: no digest, no context string, over the payload bytes themselves.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

bool validDetails(const releaseManifest& m) {
  if (m.Build <= 0) return false;
  if (m.Size < 1 || m.Size > kMaxReleaseSize) return false;
  if (m.Platform != kReleasePlatform) return false;
  if (m.Version.empty() || m.Version.size() > 64) return false;
  if (m.Notes.size() > 8192) return false;
  auto h = hexDecode(m.SHA256);
  // Requiring a decode to exactly 32 bytes also forces the text to be 64 hex characters.
  return h.ok() && h->size() == 32;
}

}  // namespace

Json toJson(const signedRelease& r) {
  return Json{{"payload", r.Payload}, {"signature", r.Signature}};
}

// Missing keys leave empty strings. An empty signature then fails the 88-character check in
// verifyRelease.
Result<signedRelease> signedReleaseFromJson(const Json& j) {
  if (!j.is_object()) return Error::make("signed release is not a JSON object");
  try {
    signedRelease r;
    getIfPresent(j, "payload", r.Payload);
    getIfPresent(j, "signature", r.Signature);
    return r;
  } catch (const Json::exception& e) {
    return Error::make(std::string("decode signed release: ") + e.what());
  }
}

Json toJson(const releaseDelta& d) {
  return Json{{"from_build", d.FromBuild},   {"from_size", d.FromSize},
              {"from_sha256", d.FromSHA256}, {"size", d.Size},
              {"sha256", d.SHA256},          {"format", d.Format}};
}

Json toJson(const releaseManifest& m) {
  Json j{{"build", m.Build},
         {"version", m.Version},
         {"platform", m.Platform},
         {"size", m.Size},
         {"sha256", m.SHA256},
         {"notes", m.Notes},
         {"published_at", m.PublishedAt}};
  // The key is left out when there are no deltas. manifestFromJson treats a missing key or null
  // the same as an empty list.
  if (!m.Deltas.empty()) {
    Json list = Json::array();
    for (const auto& d : m.Deltas) list.push_back(toJson(d));
    j["deltas"] = std::move(list);
  }
  return j;
}

Result<releaseManifest> manifestFromJson(const Json& j) {
  if (!j.is_object()) return Error::make("release manifest is not a JSON object");
  try {
    releaseManifest m;
    getIfPresent(j, "build", m.Build);
    getIfPresent(j, "version", m.Version);
    getIfPresent(j, "platform", m.Platform);
    getIfPresent(j, "size", m.Size);
    getIfPresent(j, "sha256", m.SHA256);
    getIfPresent(j, "notes", m.Notes);
    getIfPresent(j, "published_at", m.PublishedAt);
    if (auto it = j.find("deltas"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Error::make("release manifest: deltas is not a list");
      for (const auto& e : *it) {
        if (!e.is_object()) return Error::make("release manifest: a delta is not an object");
        releaseDelta d;
        getIfPresent(e, "from_build", d.FromBuild);
        getIfPresent(e, "from_size", d.FromSize);
        getIfPresent(e, "from_sha256", d.FromSHA256);
        getIfPresent(e, "size", d.Size);
        getIfPresent(e, "sha256", d.SHA256);
        getIfPresent(e, "format", d.Format);
        m.Deltas.push_back(std::move(d));
      }
    }
    return m;
  } catch (const Json::exception& e) {
    return Error::make(std::string("decode release manifest: ") + e.what());
  }
}

bool validReleaseHash(std::string_view text) {
  if (text.size() != 64) return false;
  auto h = hexDecode(text);
  return h.ok() && h->size() == 32;
}

Error validateReleaseDeltas(const releaseManifest& m) {
  if (m.Deltas.size() > kMaxDeltas) return Error::make("Too many update patches.");
  std::set<int64_t> seen;
  for (const auto& d : m.Deltas) {
    // The set insert sits inside the && chain, so it runs only after the format and build checks
    // pass. A second delta from the same build then fails it. The patch must also be strictly
    // smaller than the full release: with Size 1000, a 1000-byte patch is rejected.
    bool ok = d.Format == kDeltaFormat && d.FromBuild > 0 && d.FromBuild < m.Build &&
              seen.insert(d.FromBuild).second && d.FromSize >= 1 && d.FromSize <= kMaxReleaseSize &&
              d.Size > 0 && d.Size < m.Size && validReleaseHash(d.FromSHA256) &&
              validReleaseHash(d.SHA256);
    if (!ok) return Error::make("Invalid signed update patch details.");
  }
  return Error();
}

Result<releaseManifest> verifyRelease(std::string_view payload, std::string_view signature,
                                      std::string_view key) {
  auto rawKey = base64Decode(key);
  // A key that is not 32 raw bytes is reported as a configuration problem rather than as a bad
  // release.
  if (!rawKey.ok() || rawKey->size() != 32) {
    return Error::make("Updates are not configured for this build.");
  }
  // The length checks run before any decoding, so oversized input is refused without being
  // decoded.
  if (payload.size() > kMaxPayloadText || signature.size() != kSignatureText) {
    return invalidManifest();
  }
  auto body = base64Decode(payload);
  if (!body.ok() || body->size() > kMaxPayloadBytes) return invalidManifest();
  auto sig = base64Decode(signature);
  // The signature covers the decoded payload bytes, not their base64 text. A signature that is not
  // base64 gets the same message as a wrong one.
  if (!sig.ok() || sig->size() != 64 || !ed25519Verify(*rawKey, *sig, *body)) {
    return Error::make("Update signature verification failed.");
  }
  auto doc =
      decodeDocument(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!doc) return doc.error();
  auto m = manifestFromJson(*doc);
  if (!m) return m.error();
  if (!validDetails(*m)) return Error::make("Invalid update details.");
  // Deltas are checked last, after the whole manifest has passed validDetails.
  if (Error e = validateReleaseDeltas(*m)) return e;
  return m;
}

std::string releaseSigningKey() {
#ifndef KELVOR_RELEASE
  // In builds without KELVOR_RELEASE, a set environment variable takes the place of the built-in
  // key.
  if (const char* v = std::getenv("KELVOR_DEV_RELEASE_KEY")) return v;
#endif
  return KELVOR_RELEASE_KEY;
}

}  // namespace kelvor::update
