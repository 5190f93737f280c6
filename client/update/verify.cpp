/*
 * Computes streamed SHA-256 digests with OpenSSL and compares them with expected sizes and
 * digests. hashFile reads through a 64 KiB buffer up to a byte limit. Each verifier asks for one
 * byte more than the expected size, so a longer file shows up as a count mismatch.
 * verifyArtifactFileContext opens the path and hands it to verifyArtifactReader, which checks type
 * and size first, rewinds, hashes with context checks, and checks the context once more at the
 * end.
 */
#include "client/update/verify.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/base/encoding.h"

namespace kelvor::update {

namespace {
// Deleter for unique_ptr, so the digest context is freed on every return path, including the early
// error returns.
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

Result<streamDigest> hashFile(platform::File& f, uint64_t limit, const Context* ctx) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t count = 0;
  while (count < limit) {
    if (ctx) {
      if (Error e = ctx->err()) return e;
    }
    // Never asks for more than the remaining limit: with limit 100001, the second read asks for
    // 100001 - 65536 = 34465 bytes, not 65536.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - count));
    auto r = f.read(buf.data(), want);
    if (!r) return r.error();
    // A zero read is end of file, so a short file ends with a count below the expected size.
    if (*r == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *r);
    count += *r;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return streamDigest{hexEncode(digest, len), count};
}

bool sameDigest(std::string_view a, std::string_view b) {
  // Letter case is ignored, so an expected digest written in upper case still matches.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Error verifyArtifactFile(const std::string& path, int64_t size, std::string_view sha256) {
  auto f = platform::File::open(path, platform::File::kRead);
  if (!f) return f.error();
  auto d = hashFile(*f, static_cast<uint64_t>(size) + 1, nullptr);
  if (!d) return d.error();
  if (size < 0 || d->count != static_cast<uint64_t>(size) || !sameDigest(d->hex, sha256)) {
    return Error::make("Update file verification failed. Download it again.");
  }
  return Error();
}

Error verifyArtifactReader(const Context& ctx, platform::File& f, int64_t size,
                           std::string_view sha256) {
  if (Error e = ctx.err()) return e;
  auto info = f.info();
  if (!info) return info.error();
  if (!info->regular || size < 0 || info->size != static_cast<uint64_t>(size)) {
    return Error::make("Update file size verification failed.");
  }
  // The size came from info() rather than from reading, so the file is rewound to hash from its
  // start.
  if (Error e = f.seek(0)) return e;
  auto d = hashFile(f, static_cast<uint64_t>(size) + 1, &ctx);
  if (!d) return d.error();
  if (d->count != static_cast<uint64_t>(size) || !sameDigest(d->hex, sha256)) {
    return Error::make("Update file verification failed. Retry the download.");
  }
  // A context failure during the last read is still reported even when the digest matched.
  return ctx.err();
}

Error verifyArtifactFileContext(const Context& ctx, const std::string& path, int64_t size,
                                std::string_view sha256) {
  auto f = platform::File::open(path, platform::File::kRead);
  if (!f) return f.error();
  return verifyArtifactReader(ctx, *f, size, sha256);
}

}  // namespace kelvor::update
