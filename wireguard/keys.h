// Curve25519 keys for the device: generation, public keys, Diffie-Hellman, and zeroing.
// All keys are 32 raw bytes; a failed Diffie-Hellman (a low-order peer key) reports false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kelvor::wg {

constexpr size_t kKeySize = 32;
using Key = std::array<uint8_t, kKeySize>;

// Overwrites memory in a way the optimiser keeps.
void wipe(void* p, size_t n);
inline void wipe(Key& k) {
  wipe(k.data(), k.size());
}

bool isZero(const uint8_t* p, size_t n);
inline bool isZero(const Key& k) {
  return isZero(k.data(), k.size());
}
// Constant-time comparison of two keys.
bool keysEqual(const Key& a, const Key& b);

// A fresh, clamped private key from the system's random source.
Key generatePrivateKey();
// The public key of a private key.
Key publicKey(const Key& priv);
// shared = X25519(priv, pub). False when the result is all zeros (low-order point).
bool dh(Key& shared, const Key& priv, const Key& pub);
// The same for a private key whose public key (privPublic) the caller already has. The library
// derives a private key's public key whenever it takes one in unless it is given too, which
// doubled the cost of every Diffie-Hellman of a handshake.
bool dh(Key& shared, const Key& priv, const Key& privPublic, const Key& pub);

// The crypto library sets itself up on first use: seeding its random generator alone takes
// milliseconds, which would otherwise land on the first handshake (and so on the first packet
// through a fresh tunnel). warmUpCrypto does that set-up once per process; warmUpThread does the
// smaller per-thread part (each thread gets its own random generator). Both are cheap to repeat.
void warmUpCrypto();
void warmUpThread();

// Keys in the configuration protocol are 64 lower-case hex digits.
std::string keyToHex(const Key& k);
Result<Key> keyFromHex(std::string_view s);
std::string keyToBase64(const Key& k);
Result<Key> keyFromBase64(std::string_view s);

}  // namespace kelvor::wg
