/*
 * Key helpers built on OpenSSL: wiping, comparing, generating clamped X25519 private keys,
 * deriving public keys and shared secrets, and converting keys to and from hex and base64. Both dh
 * overloads build an EVP_PKEY for the private key and hand it to derive, which frees it and zeroes
 * the output on any failure. The four-argument form imports the private and public halves together
 * through a per-thread context, so the library does not recompute the public key. The warm-up
 * functions run generation, derivation and one seal once, and throw the results away.
 */
#include "wireguard/keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <mutex>

#include "internal/base/encoding.h"
#include "wireguard/aead.h"

namespace kelvor::wg {

void wipe(void* p, size_t n) {
  OPENSSL_cleanse(p, n);
}

// Every byte is read whatever its value; no early exit.
bool isZero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; i++) acc |= p[i];
  return acc == 0;
}

bool keysEqual(const Key& a, const Key& b) {
  return CRYPTO_memcmp(a.data(), b.data(), 32) == 0;
}

Key generatePrivateKey() {
  Key k;
  randomFill(k.data(), k.size());
  // Clamping: clear the low three bits of the first byte, then clear the top bit and set the next
  // one of the last byte.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key publicKey(const Key& priv) {
  Key pub{};
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  // On a failed import the all-zero public key is returned.
  if (pk == nullptr) return pub;
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(pk, pub.data(), &len);
  EVP_PKEY_free(pk);
  return pub;
}

namespace {

// Takes ownership of mine and frees it on every path, including when it is null.
bool derive(Key& shared, EVP_PKEY* mine, const Key& pub) {
  // Zeroed first and again on failure, so a caller never sees a partial secret.
  shared.fill(0);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  bool ok = false;
  size_t len = shared.size();
  // OpenSSL refuses an all-zero result itself; the check below keeps that promise explicit.
  if (ctx && theirs && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, theirs) > 0 &&
      EVP_PKEY_derive(ctx, shared.data(), &len) > 0 && len == 32) {
    ok = !isZero(shared);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  if (!ok) shared.fill(0);
  return ok;
}

}  // namespace

bool dh(Key& shared, const Key& priv, const Key& pub) {
  return derive(shared, EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32),
                pub);
}

bool dh(Key& shared, const Key& priv, const Key& privPublic, const Key& pub) {
  // The import context is set up once per thread; each import only fills it.
  thread_local std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> importerOwner(
      EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr), EVP_PKEY_CTX_free);
  // Each thread has its own context, so imports need no lock.
  EVP_PKEY_CTX* importer = importerOwner.get();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(priv.data()),
                                        priv.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(privPublic.data()), privPublic.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* mine = nullptr;
  // A context that could not be created fails here, with shared zeroed as derive would leave it.
  if (importer == nullptr || EVP_PKEY_fromdata_init(importer) <= 0 ||
      EVP_PKEY_fromdata(importer, &mine, EVP_PKEY_KEYPAIR, params) <= 0) {
    shared.fill(0);
    return false;
  }
  return derive(shared, mine, pub);
}

void warmUpCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    Key priv = generatePrivateKey();
    Key pub = publicKey(priv);
    Key shared;
    dh(shared, priv, pub);
    uint8_t block[kTagSize + 16] = {};
    // Seals 16 zero bytes in place under the fresh shared key; the output is only wiped.
    aeadSeal(block, shared.data(), 0, block, 16, {});
    wipe(priv);
    wipe(shared);
    wipe(block, sizeof block);
  });
}

void warmUpThread() {
  uint8_t byte;
  // One byte is enough to set up this thread's random generator.
  randomFill(&byte, 1);
}

std::string keyToHex(const Key& k) {
  return hexEncode(k.data(), k.size());
}

static Result<Key> fromBytes(Result<Bytes> b) {
  if (!b.ok()) return b.error();
  if (b->size() != kKeySize) return Error::make("key must be 32 bytes");
  Key k;
  std::copy(b->begin(), b->end(), k.begin());
  // Wipes the decoded copy before its Result goes away, leaving only the returned key.
  wipe(b->data(), b->size());
  return k;
}

Result<Key> keyFromHex(std::string_view s) {
  // 64 hex digits decode to 32 bytes; fromBytes checks the size again.
  if (s.size() != 64) return Error::make("key must be 64 hex digits");
  return fromBytes(hexDecode(s));
}

std::string keyToBase64(const Key& k) {
  return base64Encode(k.data(), k.size());
}
Result<Key> keyFromBase64(std::string_view s) {
  return fromBytes(base64Decode(s));
}

}  // namespace kelvor::wg
