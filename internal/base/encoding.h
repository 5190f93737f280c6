// Hex, standard Base64 and SHA-256 over OpenSSL. Decoders are strict: they refuse anything but
// the exact canonical alphabet (Base64 with its padding).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kelvor {

using Bytes = std::vector<uint8_t>;

std::string hexEncode(const void* data, size_t n);
inline std::string hexEncode(std::string_view s) {
  return hexEncode(s.data(), s.size());
}
inline std::string hexEncode(const Bytes& b) {
  return hexEncode(b.data(), b.size());
}
// Accepts upper- and lower-case digits; an odd length or any other character is an error.
Result<Bytes> hexDecode(std::string_view s);

std::string base64Encode(const void* data, size_t n);
inline std::string base64Encode(std::string_view s) {
  return base64Encode(s.data(), s.size());
}
inline std::string base64Encode(const Bytes& b) {
  return base64Encode(b.data(), b.size());
}
// Standard alphabet with "=" padding, no white space.
Result<Bytes> base64Decode(std::string_view s);

// SHA-256 of the bytes, raw (32 bytes) or as 64 lower-case hex characters.
Bytes sha256(const void* data, size_t n);
inline Bytes sha256(std::string_view s) {
  return sha256(s.data(), s.size());
}
std::string sha256Hex(const void* data, size_t n);
inline std::string sha256Hex(std::string_view s) {
  return sha256Hex(s.data(), s.size());
}

// Cryptographically random bytes (aborts if the system's random source fails).
Bytes randomBytes(size_t n);
void randomFill(void* data, size_t n);

// Compares in time independent of the content.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kelvor
