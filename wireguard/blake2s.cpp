/*
 * Computes BLAKE2s hashes, keyed MACs and HMACs through OpenSSL's EVP interfaces. Each call builds
 * a fresh context from an algorithm fetched once, feeds the parts in order, finalises the context,
 * frees it, and aborts on any library failure. kdf builds on hmacBlake2s: it derives a key from ck
 * and input, then chains one HMAC per output.
 */
#include "wireguard/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>

namespace kelvor::wg {
namespace {

// The algorithm objects are fetched once; fetching per call costs a provider look-up.
const EVP_MD* hashMd() {
  // The function-local static is fetched on the first call only, even when several threads make
  // that call at once.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_MAC* blakeMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}
EVP_MAC* hmacMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Every failure here is a broken OpenSSL installation, not bad input: the sizes are fixed.
[[noreturn]] void fail() {
  std::abort();
}

}  // namespace

void blake2sHash(uint8_t out[32], std::initializer_list<Span> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, hashMd(), nullptr) <= 0) fail();
  for (Span p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int len = 32;
  if (EVP_DigestFinal_ex(ctx, out, &len) <= 0) fail();
  EVP_MD_CTX_free(ctx);
}

void blake2sMac(uint8_t* out, size_t outLen, Span key, std::initializer_list<Span> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blakeMac());
  size_t size = outLen;
  // The size parameter sets the digest length itself, so an outLen of 16 gives a 16-byte MAC
  // rather than a shortened 32-byte one.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) <= 0) fail();
  for (Span p : parts) EVP_MAC_update(ctx, p.data(), p.size());
  size_t len = 0;
  if (EVP_MAC_final(ctx, out, &len, outLen) <= 0 || len != outLen) fail();
  EVP_MAC_CTX_free(ctx);
}

void hmacBlake2s(uint8_t out[32], Span key, Span data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmacMac());
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) <= 0) fail();
  EVP_MAC_update(ctx, data.data(), data.size());
  size_t len = 0;
  if (EVP_MAC_final(ctx, out, &len, 32) <= 0 || len != 32) fail();
  EVP_MAC_CTX_free(ctx);
}

void kdf(std::initializer_list<uint8_t*> outs, const uint8_t ck[32], Span input) {
  uint8_t t0[32];
  // ck and input are read only here, before any output is written, so an output may share ck's
  // buffer.
  hmacBlake2s(t0, Span(ck, 32), input);
  uint8_t prev[33];
  size_t prevLen = 0;
  uint8_t i = 1;
  for (uint8_t* out : outs) {
    // prev holds the previous output followed by a counter byte: out1 = HMAC(t0, 0x01), out2 =
    // HMAC(t0, out1 || 0x02), out3 = HMAC(t0, out2 || 0x03).
    prev[prevLen] = i++;
    uint8_t next[32];
    hmacBlake2s(next, Span(t0, 32), Span(prev, prevLen + 1));
    std::copy(next, next + 32, out);
    std::copy(next, next + 32, prev);
    prevLen = 32;
    wipe(next, sizeof next);
  }
  wipe(t0, sizeof t0);
  wipe(prev, sizeof prev);
}

}  // namespace kelvor::wg
