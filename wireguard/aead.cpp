#include "wireguard/aead.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>

#include "wireguard/keys.h"

namespace kelvor::wg {
namespace {

// The cipher is fetched from the provider once for the process; each thread keeps one context
// bound to it, and every packet only sets key, nonce and direction. Naming the cipher on every
// packet would repeat the provider look-up and the context set-up on the hot path.
const EVP_CIPHER* chachaPoly() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) std::abort();
  return cipher;
}

// Constant time, and in four words rather than the library's byte loop.
bool sameKey(const uint8_t a[32], const uint8_t b[32]) {
  uint64_t diff = 0;
  for (int i = 0; i < 4; i++) {
    uint64_t x, y;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

// A context remembers the key it was last given: consecutive packets of one session (the
// common case, a batch at a time) then set only their nonce, which skips the key's set-up and a
// parameter query inside the library on every packet. One context per direction, so that a
// thread that both seals and opens keeps both keys.
struct ThreadCipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[32] = {};
  bool keyed = false;
  explicit ThreadCipher(int encrypt) {
    if (ctx == nullptr ||
        EVP_CipherInit_ex2(ctx, chachaPoly(), nullptr, nullptr, encrypt, nullptr) <= 0)
      std::abort();
  }
  ~ThreadCipher() {
    wipe(key, sizeof key);
    EVP_CIPHER_CTX_free(ctx);
  }
  // Sets key (when it differs from the last one) and nonce.
  bool init(const uint8_t k[32], const uint8_t nonce[12], int encrypt) {
    bool same = keyed && sameKey(key, k);
    if (EVP_CipherInit_ex2(ctx, nullptr, same ? nullptr : k, nonce, encrypt, nullptr) <= 0) {
      keyed = false;
      return false;
    }
    if (!same) {
      std::memcpy(key, k, sizeof key);
      keyed = true;
    }
    return true;
  }
};
ThreadCipher& cipher(bool encrypt) {
  thread_local ThreadCipher sealer(1), opener(0);
  return encrypt ? sealer : opener;
}

void counterNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

bool run(bool encrypt, uint8_t* out, const uint8_t key[32], const uint8_t nonce[12],
         const uint8_t* in, size_t n, std::span<const uint8_t> ad, uint8_t* tag) {
  ThreadCipher& c = cipher(encrypt);
  EVP_CIPHER_CTX* ctx = c.ctx;
  int len = 0;
  if (!c.init(key, nonce, encrypt ? 1 : 0)) return false;
  // The tag goes straight through the parameter interface: the control call would build the
  // same parameter list on every packet first.
  OSSL_PARAM tagParam[2] = {OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                            OSSL_PARAM_END};
  if (!encrypt && EVP_CIPHER_CTX_set_params(ctx, tagParam) <= 0) return false;
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), ad.size()) <= 0) return false;
  if (n > 0 && EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) <= 0) return false;
  if (EVP_CipherFinal_ex(ctx, out + n, &len) <= 0) return false;
  if (encrypt && EVP_CIPHER_CTX_get_params(ctx, tagParam) <= 0) return false;
  return true;
}

}  // namespace

void aeadSealNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12],
                   const uint8_t* plain, size_t n, std::span<const uint8_t> ad) {
  if (!run(true, out, key, nonce, plain, n, ad, out + n)) std::abort();
}

void aeadSeal(uint8_t* out, const uint8_t key[32], uint64_t counter, const uint8_t* plain, size_t n,
              std::span<const uint8_t> ad) {
  uint8_t nonce[12];
  counterNonce(nonce, counter);
  aeadSealNonce(out, key, nonce, plain, n, ad);
}

bool aeadOpen(uint8_t* out, const uint8_t key[32], uint64_t counter, const uint8_t* sealed,
              size_t n, std::span<const uint8_t> ad) {
  uint8_t nonce[12];
  counterNonce(nonce, counter);
  return aeadOpenNonce(out, key, nonce, sealed, n, ad);
}

bool aeadOpenNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12],
                   const uint8_t* sealed, size_t n, std::span<const uint8_t> ad) {
  if (n < kTagSize) return false;
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed + n - kTagSize, kTagSize);
  if (!run(false, out, key, nonce, sealed, n - kTagSize, ad, tag)) {
    wipe(out, n - kTagSize);
    return false;
  }
  return true;
}

static inline uint32_t rotl(uint32_t v, int c) {
  return (v << c) | (v >> (32 - c));
}
static inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
static inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
#define KELVOR_QR(a, b, c, d) \
  a += b;                     \
  d = rotl(d ^ a, 16);        \
  c += d;                     \
  b = rotl(b ^ c, 12);        \
  a += b;                     \
  d = rotl(d ^ a, 8);         \
  c += d;                     \
  b = rotl(b ^ c, 7)

void hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) x[4 + i] = load32(key + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = load32(nonce + 4 * i);
  for (int round = 0; round < 10; round++) {
    KELVOR_QR(x[0], x[4], x[8], x[12]);
    KELVOR_QR(x[1], x[5], x[9], x[13]);
    KELVOR_QR(x[2], x[6], x[10], x[14]);
    KELVOR_QR(x[3], x[7], x[11], x[15]);
    KELVOR_QR(x[0], x[5], x[10], x[15]);
    KELVOR_QR(x[1], x[6], x[11], x[12]);
    KELVOR_QR(x[2], x[7], x[8], x[13]);
    KELVOR_QR(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 4; i++) store32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; i++) store32(out + 16 + 4 * i, x[12 + i]);
  wipe(x, sizeof x);
}
#undef KELVOR_QR

static void xnonce(uint8_t subkey[32], uint8_t nonce12[12], const uint8_t key[32],
                   const uint8_t nonce[24]) {
  hchacha20(subkey, key, nonce);
  std::memset(nonce12, 0, 4);
  std::memcpy(nonce12 + 4, nonce + 16, 8);
}

void xaeadSeal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24], const uint8_t* plain,
               size_t n, std::span<const uint8_t> ad) {
  uint8_t subkey[32], n12[12];
  xnonce(subkey, n12, key, nonce);
  if (!run(true, out, subkey, n12, plain, n, ad, out + n)) std::abort();
  wipe(subkey, sizeof subkey);
}

bool xaeadOpen(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24], const uint8_t* sealed,
               size_t n, std::span<const uint8_t> ad) {
  if (n < kTagSize) return false;
  uint8_t subkey[32], n12[12], tag[kTagSize];
  xnonce(subkey, n12, key, nonce);
  std::memcpy(tag, sealed + n - kTagSize, kTagSize);
  bool ok = run(false, out, subkey, n12, sealed, n - kTagSize, ad, tag);
  wipe(subkey, sizeof subkey);
  if (!ok) wipe(out, n - kTagSize);
  return ok;
}

}  // namespace kelvor::wg
