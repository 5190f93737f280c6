// The four message types on the wire, their sizes and field offsets, and the protocol's fixed
// strings. Multi-byte integers are little-endian except inside the TAI64N timestamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvor::wg {

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

enum MessageType : uint8_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

// Handshake initiation: type, 3 reserved, sender, ephemeral, sealed static, sealed timestamp,
// mac1, mac2.
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88,
                        kInitMac1 = 116, kInitMac2 = 132;
// Handshake response: type, 3 reserved, sender, receiver, ephemeral, sealed empty, mac1, mac2.
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44,
                        kRespMac1 = 60, kRespMac2 = 76;
// Cookie reply: type, 3 reserved, receiver, 24-byte nonce, sealed 16-byte cookie.
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kCookieReceiver = 4, kCookieNonce = 8, kCookieSealed = 32;
// Transport data: type, 3 reserved, receiver, counter, sealed padded packet.
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + 16;
inline constexpr size_t kTransportReceiver = 4, kTransportCounter = 8;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTimestampSize = 12;
// Plaintext is padded to a multiple of this before sealing.
inline constexpr size_t kPaddingMultiple = 16;

inline uint32_t getLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t getLe64(const uint8_t* p) {
  return uint64_t(getLe32(p)) | uint64_t(getLe32(p + 4)) << 32;
}
inline void putLe64(uint8_t* p, uint64_t v) {
  putLe32(p, static_cast<uint32_t>(v));
  putLe32(p + 4, static_cast<uint32_t>(v >> 32));
}
// The type field: one byte followed by three zero bytes.
inline uint32_t messageHeader(MessageType t) {
  return t;
}

}  // namespace kelvor::wg
