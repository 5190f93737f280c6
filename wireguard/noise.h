// The Noise_IKpsk2 handshake as pure functions over byte buffers: build and consume the
// initiation and the response, and derive the transport keys. Functions that consume a message
// change no state unless the whole message verified.
#pragma once

#include <array>
#include <cstdint>

#include "wireguard/blake2s.h"
#include "wireguard/keys.h"

namespace kelvor::wg {

using Timestamp = std::array<uint8_t, 12>;

// TAI64N of a Unix time in nanoseconds, big-endian seconds (with the TAI label) then nanoseconds.
Timestamp tai64n(int64_t unixNanos);

struct HandshakeState {
  enum class Stage {
    kZeroed,
    kInitiationCreated,
    kInitiationConsumed,
    kResponseCreated,
    kResponseConsumed
  };
  Stage stage = Stage::kZeroed;
  Bytes32 hash{};
  Bytes32 chainKey{};
  Key localEphemeral{};  // private
  Key localEphemeralPublic{};
  Key remoteEphemeral{};  // public
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  void clear();
};

// What the responder learns from a valid initiation before it knows which peer sent it.
struct ConsumedInitiation {
  Key remoteStatic{};
  Timestamp timestamp{};
  HandshakeState state;  // stage kInitiationConsumed
  void clear();
};

// Writes the initiation body into msg[148] (mac1 and mac2 left zero). localEphemeral is the
// fresh ephemeral private key; ss = DH(local static, remote static).
bool createInitiation(uint8_t msg[148], HandshakeState& hs, const Key& localPub,
                      const Key& remoteStatic, const Key& ss, const Key& ephemeral,
                      uint32_t senderIndex, const Timestamp& ts);

// Verifies and opens an initiation addressed to (localPriv, localPub).
bool consumeInitiation(const uint8_t msg[148], const Key& localPriv, const Key& localPub,
                       ConsumedInitiation& out);

// Writes the response into msg[92] (macs zero) from a consumed initiation; psk may be zeros.
bool createResponse(uint8_t msg[92], HandshakeState& hs, const Key& remoteStatic, const Key& psk,
                    const Key& ephemeral, uint32_t senderIndex);

// Verifies a response to hs (stage kInitiationCreated); on success moves hs to
// kResponseConsumed. localPub is localPriv's public key.
bool consumeResponse(const uint8_t msg[92], HandshakeState& hs, const Key& localPriv,
                     const Key& localPub, const Key& psk);

// The transport keys of a finished handshake (stage kResponseCreated or kResponseConsumed);
// clears the handshake state.
void deriveTransportKeys(HandshakeState& hs, bool initiator, Key& send, Key& recv);

}  // namespace kelvor::wg
