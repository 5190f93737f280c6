// ChaCha20-Poly1305 with the 64-bit counter nonce of transport and handshake messages, and
// XChaCha20-Poly1305 (HChaCha20 over it) for cookie replies. Open fails on any forgery and then
// leaves no plaintext behind in the output buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor::wg {

constexpr size_t kTagSize = 16;

// out (n + 16 bytes) = seal(plain[n]); out may equal plain.
void aeadSeal(uint8_t* out, const uint8_t key[32], uint64_t counter, const uint8_t* plain, size_t n,
              std::span<const uint8_t> ad);
// out (n - 16 bytes) = open(sealed[n]); false when n < 16 or the tag does not verify.
bool aeadOpen(uint8_t* out, const uint8_t key[32], uint64_t counter, const uint8_t* sealed,
              size_t n, std::span<const uint8_t> ad);

// The same with an explicit 12-byte nonce (test vectors use arbitrary nonces).
void aeadSealNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12],
                   const uint8_t* plain, size_t n, std::span<const uint8_t> ad);
bool aeadOpenNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12],
                   const uint8_t* sealed, size_t n, std::span<const uint8_t> ad);

// HChaCha20: a 32-byte subkey from a key and a 16-byte nonce.
void hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]);
void xaeadSeal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24], const uint8_t* plain,
               size_t n, std::span<const uint8_t> ad);
bool xaeadOpen(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24], const uint8_t* sealed,
               size_t n, std::span<const uint8_t> ad);

}  // namespace kelvor::wg
