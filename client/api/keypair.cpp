#include "client/api/keypair.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/encoding.h"

namespace kelvor::api {

Result<keyPair> keypairFromPrivate(const std::string& raw32) {
  if (raw32.size() != 32) return Error::make("private key must hold 32 bytes");
  unsigned char priv[32];
  std::copy(raw32.begin(), raw32.end(), priv);
  // The raw private key leaves no copy on the stack, whichever way this returns.
  struct Cleanup {
    unsigned char* p;
    ~Cleanup() { OPENSSL_cleanse(p, 32); }
  } cleanup{priv};
  // Curve25519 clamping, as WireGuard stores its keys: a multiple of the cofactor with the top
  // bit fixed, so every implementation derives the same public key from the stored bytes.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
  if (!key) return Error::make("make X25519 key");
  unsigned char pub[32];
  size_t publen = sizeof pub;
  int ok = EVP_PKEY_get_raw_public_key(key, pub, &publen);
  EVP_PKEY_free(key);
  if (ok != 1 || publen != 32) return Error::make("derive X25519 public key");
  return keyPair{base64Encode(priv, 32), base64Encode(pub, 32)};
}

keyPair newKeypair() {
  Bytes raw = randomBytes(32);
  std::string bytes(raw.begin(), raw.end());
  OPENSSL_cleanse(raw.data(), raw.size());
  auto kp = keypairFromPrivate(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!kp) {
    std::fprintf(stderr, "newKeypair: %s\n", kp.error().message().c_str());
    std::abort();
  }
  return std::move(kp).value();
}

}  // namespace kelvor::api
