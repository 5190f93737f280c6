// BLAKE2s as the handshake uses it, over OpenSSL: the 32-byte hash, the keyed MAC with a
// 16- or 32-byte output, HMAC-BLAKE2s, and the HKDF-style KDF with one to three outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "wireguard/keys.h"

namespace kelvor::wg {

using Bytes32 = std::array<uint8_t, 32>;
using Span = std::span<const uint8_t>;

// out = BLAKE2s-256(parts concatenated).
void blake2sHash(uint8_t out[32], std::initializer_list<Span> parts);
// out = keyed BLAKE2s with an outLen-byte digest (1..32); key is 1..32 bytes.
void blake2sMac(uint8_t* out, size_t outLen, Span key, std::initializer_list<Span> parts);
// out = HMAC-BLAKE2s(key, data).
void hmacBlake2s(uint8_t out[32], Span key, Span data);
// The KDF: t0 = HMAC(ck, input); out[i] = HMAC(t0, out[i-1] || i+1). outs.size() is 1..3.
void kdf(std::initializer_list<uint8_t*> outs, const uint8_t ck[32], Span input);

}  // namespace kelvor::wg
