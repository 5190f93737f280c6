/*
 * Converts bytes to and from lower-case hex and standard Base64, hashes them with SHA-256, fills
 * buffers from the random source and compares strings, using OpenSSL for the Base64 blocks, the
 * hash, the random bytes and the comparison. Both decoders check the whole input and return an
 * Error rather than partial output. base64Decode re-encodes its own result with base64Encode, so
 * it accepts only the canonical spelling.
 */
#include "internal/base/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace kelvor {

std::string hexEncode(const void* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  // Each input byte gives two characters, so n bytes give exactly 2n, and zero bytes give an empty
  // string.
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Bytes> hexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return Error::make("encoding/hex: odd length hex string");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::make("encoding/hex: invalid byte");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(const void* data, size_t n) {
  // The buffer is sized for padded output: every started group of three bytes takes four
  // characters, so 4 bytes need 8.
  std::string out(4 * ((n + 2) / 3), '\0');
  if (n == 0) return out;
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            static_cast<const unsigned char*>(data), static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

Result<Bytes> base64Decode(std::string_view s) {
  // EVP_DecodeBlock accepts white space and miscounts padding, so the shape is checked here.
  if (s.size() % 4 != 0) return Error::make("illegal base64 data: length");
  size_t pad = 0;
  // One pass checks the alphabet and that "=" sits only in the last two places with no data
  // character after it, so "Z===" and "Zm=v" both fail here.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < s.size()) return Error::make("illegal base64 data: padding");
      ++pad;
    } else if (!alpha || pad > 0) {
      return Error::make("illegal base64 data: character");
    }
  }
  Bytes out(s.size() / 4 * 3);
  if (s.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return Error::make("illegal base64 data");
  // The padding characters come back as zero bytes in the count, so they are dropped: "Zg=="
  // decodes to three bytes, and pad 2 leaves one.
  out.resize(static_cast<size_t>(n) - pad);
  // Canonical form only: the unused bits of the last character must be zero.
  if (base64Encode(out) != s) return Error::make("illegal base64 data: not canonical");
  return out;
}

Bytes sha256(const void* data, size_t n) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(static_cast<const unsigned char*>(data), n, out.data());
  return out;
}

std::string sha256Hex(const void* data, size_t n) {
  Bytes d = sha256(data, n);
  return hexEncode(d);
}

void randomFill(void* data, size_t n) {
  if (n == 0) return;
  // If the random source fails, the process stops rather than returning bytes that are not random.
  if (RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(n)) != 1) std::abort();
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  randomFill(b.data(), n);
  return b;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Only a length mismatch ends the comparison early; equal-length contents always go through
  // CRYPTO_memcmp.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelvor
