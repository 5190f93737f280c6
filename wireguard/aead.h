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

// One transport message of a batch, sealed or opened in place under its key and counter (no
// associated data). Sealing: data holds len bytes of plaintext and room for the tag after them.
// Opening: data holds len bytes of ciphertext and tag; ok tells whether the tag verified, and a
// message that fails is wiped like a failed aeadOpen's output.
struct AeadMessage {
  const uint8_t* key = nullptr;
  uint64_t counter = 0;
  uint8_t* data = nullptr;
  size_t len = 0;
  bool ok = false;
};
// The same results as aeadSeal and aeadOpen one message at a time, at a fraction of the cost
// for a batch of one session's messages where the processor allows.
void aeadSealMany(std::span<AeadMessage> msgs);
void aeadOpenMany(std::span<AeadMessage> msgs);
// Which lanes the batch calls use where the processor has them: the widest of all (the
// default), the AVX2 ones (as on processors without AVX-512), the cipher's only (tags through
// the library), or none (a message at a time through the library). Tests and benchmarks compare
// them.
enum class AeadLanes { kAll, kAvx2, kCipherOnly, kNone };
void setAeadLanes(AeadLanes lanes);
// How many messages the batch calls take together: a caller that spreads a batch over threads
// hands each whole groups of this size.
constexpr size_t kAeadGroup = 16;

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
