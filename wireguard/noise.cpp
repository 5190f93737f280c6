/*
 * Carries out both sides of the handshake that kConstruction names. The order is createInitiation,
 * consumeInitiation, createResponse and consumeResponse, and then deriveTransportKeys on each
 * side. Each step works on a local HandshakeState and copies it into the caller's only on success,
 * so a failed step leaves the caller's state as it was, and the local copies and intermediate keys
 * are wiped. The stage field enforces the order between steps. The running hash absorbs every
 * public value and ciphertext and serves as associated data for each seal, so a seal opens only if
 * both sides mixed the same bytes.
 */
#include "wireguard/noise.h"

#include <cstring>

#include "wireguard/aead.h"
#include "wireguard/messages.h"

namespace kelvor::wg {
namespace {

Span str(const char* s) {
  return Span(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}
Span sp(const Bytes32& b) {
  return Span(b.data(), b.size());
}
Span sp(const uint8_t* p, size_t n) {
  return Span(p, n);
}

// Hash and chaining key after the protocol name, the identifier and the responder's static key;
// the same for every handshake with that responder.
void initialState(Bytes32& ck, Bytes32& h, const Key& responderStatic) {
  // The initiator passes the peer's static key and the responder its own public key, so both start
  // from the same ck and h.
  blake2sHash(ck.data(), {str(kConstruction)});
  blake2sHash(h.data(), {sp(ck), str(kIdentifier)});
  blake2sHash(h.data(), {sp(h), sp(responderStatic.data(), 32)});
}

void mixHash(Bytes32& h, Span data) {
  blake2sHash(h.data(), {sp(h), data});
}

void mixKey(Bytes32& ck, const Key& dhResult) {
  // Replaces ck in place with the first output of the KDF over ck and the DH result.
  kdf({ck.data()}, ck.data(), sp(dhResult.data(), 32));
}

}  // namespace

Timestamp tai64n(int64_t unixNanos) {
  Timestamp ts{};
  // Seconds get a fixed offset and, like the nanoseconds, are written big-endian. For example,
  // unixNanos 1'500'000'000 gives offset + 1 seconds and 500'000'000 nanoseconds.
  uint64_t secs = 0x400000000000000aULL + static_cast<uint64_t>(unixNanos / 1'000'000'000);
  uint32_t nanos = static_cast<uint32_t>(unixNanos % 1'000'000'000);
  for (int i = 0; i < 8; i++) ts[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) ts[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return ts;
}

void HandshakeState::clear() {
  wipe(hash.data(), hash.size());
  wipe(chainKey.data(), chainKey.size());
  wipe(localEphemeral);
  wipe(localEphemeralPublic);
  wipe(remoteEphemeral);
  localIndex = remoteIndex = 0;
  stage = Stage::kZeroed;
}

void ConsumedInitiation::clear() {
  state.clear();
  wipe(remoteStatic);
  timestamp.fill(0);
}

bool createInitiation(uint8_t msg[148], HandshakeState& hs, const Key& localPub,
                      const Key& remoteStatic, const Key& ss, const Key& ephemeral,
                      uint32_t senderIndex, const Timestamp& ts) {
  HandshakeState s;
  Key shared{}, k{};
  // Every way out, the failed ones too, leaves no copy of the ephemeral key or the
  // intermediate secrets behind.
  struct Cleanup {
    HandshakeState& s;
    Key& shared;
    Key& k;
    ~Cleanup() {
      s.clear();
      wipe(shared);
      wipe(k);
    }
  } cleanup{s, shared, k};
  initialState(s.chainKey, s.hash, remoteStatic);
  s.localEphemeral = ephemeral;
  Key ephPub = publicKey(ephemeral);
  s.localEphemeralPublic = ephPub;
  std::memset(msg, 0, kInitiationSize);
  putLe32(msg, kInitiation);
  putLe32(msg + kInitSender, senderIndex);
  std::memcpy(msg + kInitEphemeral, ephPub.data(), 32);
  // The ephemeral public key enters both the chaining key and the hash. consumeInitiation repeats
  // this from the message bytes.
  kdf({s.chainKey.data()}, s.chainKey.data(), sp(ephPub.data(), 32));
  mixHash(s.hash, sp(ephPub.data(), 32));

  // On this or any later failure hs is untouched, though msg may be partly written.
  if (!dh(shared, ephemeral, ephPub, remoteStatic)) return false;
  kdf({s.chainKey.data(), k.data()}, s.chainKey.data(), sp(shared.data(), 32));
  // 32 key bytes seal to 48 with the 16-byte tag, which is what mixHash absorbs and what
  // consumeInitiation opens. The 12-byte timestamp becomes 28.
  aeadSeal(msg + kInitStatic, k.data(), 0, localPub.data(), 32, sp(s.hash));
  mixHash(s.hash, sp(msg + kInitStatic, 48));

  if (isZero(ss)) return false;
  kdf({s.chainKey.data(), k.data()}, s.chainKey.data(), sp(ss.data(), 32));
  aeadSeal(msg + kInitTimestamp, k.data(), 0, ts.data(), ts.size(), sp(s.hash));
  mixHash(s.hash, sp(msg + kInitTimestamp, 28));

  s.localIndex = senderIndex;
  s.stage = HandshakeState::Stage::kInitiationCreated;
  // hs receives a copy, and Cleanup then wipes the local s on return.
  hs.clear();
  hs = s;
  return true;
}

bool consumeInitiation(const uint8_t msg[148], const Key& localPriv, const Key& localPub,
                       ConsumedInitiation& out) {
  // Only the type field is checked here. No mac is checked in this function.
  if (getLe32(msg) != kInitiation) return false;
  ConsumedInitiation c;
  HandshakeState& s = c.state;
  initialState(s.chainKey, s.hash, localPub);
  std::memcpy(s.remoteEphemeral.data(), msg + kInitEphemeral, 32);
  kdf({s.chainKey.data()}, s.chainKey.data(), sp(s.remoteEphemeral.data(), 32));
  mixHash(s.hash, sp(s.remoteEphemeral.data(), 32));

  Key shared, k;
  bool ok = dh(shared, localPriv, localPub, s.remoteEphemeral);
  if (ok) {
    kdf({s.chainKey.data(), k.data()}, s.chainKey.data(), sp(shared.data(), 32));
    ok = aeadOpen(c.remoteStatic.data(), k.data(), 0, msg + kInitStatic, 48, sp(s.hash));
  }
  if (ok) {
    mixHash(s.hash, sp(msg + kInitStatic, 48));
    // The responder computes the static-static DH itself, while the initiator received it
    // precomputed as ss.
    ok = dh(shared, localPriv, localPub, c.remoteStatic);
  }
  if (ok) {
    kdf({s.chainKey.data(), k.data()}, s.chainKey.data(), sp(shared.data(), 32));
    ok = aeadOpen(c.timestamp.data(), k.data(), 0, msg + kInitTimestamp, 28, sp(s.hash));
  }
  wipe(shared);
  wipe(k);
  // On failure out keeps its old contents and c is wiped.
  if (!ok) {
    c.clear();
    return false;
  }
  mixHash(s.hash, sp(msg + kInitTimestamp, 28));
  // Kept so createResponse can address the initiator's index in its receiver field.
  s.remoteIndex = getLe32(msg + kInitSender);
  s.stage = HandshakeState::Stage::kInitiationConsumed;
  out.clear();
  out = c;
  c.clear();
  return true;
}

bool createResponse(uint8_t msg[92], HandshakeState& hs, const Key& remoteStatic, const Key& psk,
                    const Key& ephemeral, uint32_t senderIndex) {
  if (hs.stage != HandshakeState::Stage::kInitiationConsumed) return false;
  HandshakeState s = hs;
  std::memset(msg, 0, kResponseSize);
  putLe32(msg, kResponse);
  putLe32(msg + kRespSender, senderIndex);
  putLe32(msg + kRespReceiver, s.remoteIndex);
  Key ephPub = publicKey(ephemeral);
  std::memcpy(msg + kRespEphemeral, ephPub.data(), 32);
  kdf({s.chainKey.data()}, s.chainKey.data(), sp(ephPub.data(), 32));
  mixHash(s.hash, sp(ephPub.data(), 32));

  Key shared, tau, k;
  bool ok = dh(shared, ephemeral, ephPub, s.remoteEphemeral);
  if (ok) {
    mixKey(s.chainKey, shared);
    ok = dh(shared, ephemeral, ephPub, remoteStatic);
  }
  if (ok) {
    mixKey(s.chainKey, shared);
    // The psk step yields three outputs: the new chaining key, tau (mixed into the hash) and k,
    // which seals an empty payload into the 16-byte tag alone.
    kdf({s.chainKey.data(), tau.data(), k.data()}, s.chainKey.data(), sp(psk.data(), 32));
    mixHash(s.hash, sp(tau.data(), 32));
    aeadSeal(msg + kRespEmpty, k.data(), 0, nullptr, 0, sp(s.hash));
    mixHash(s.hash, sp(msg + kRespEmpty, 16));
  }
  wipe(shared);
  wipe(tau);
  wipe(k);
  if (!ok) {
    s.clear();
    return false;
  }
  s.localEphemeral = ephemeral;
  s.localEphemeralPublic = ephPub;
  s.localIndex = senderIndex;
  s.stage = HandshakeState::Stage::kResponseCreated;
  hs = s;
  s.clear();
  return true;
}

bool consumeResponse(const uint8_t msg[92], HandshakeState& hs, const Key& localPriv,
                     const Key& localPub, const Key& psk) {
  if (getLe32(msg) != kResponse) return false;
  // A response is taken only for an outstanding initiation, and only if it names that initiation's
  // sender index.
  if (hs.stage != HandshakeState::Stage::kInitiationCreated) return false;
  if (getLe32(msg + kRespReceiver) != hs.localIndex) return false;
  HandshakeState s = hs;
  std::memcpy(s.remoteEphemeral.data(), msg + kRespEphemeral, 32);
  kdf({s.chainKey.data()}, s.chainKey.data(), sp(s.remoteEphemeral.data(), 32));
  mixHash(s.hash, sp(s.remoteEphemeral.data(), 32));

  Key shared, tau, k;
  // Opening 16 tag bytes yields no plaintext; the one-byte array only gives aeadOpen a valid
  // pointer.
  uint8_t empty[1];
  bool ok = dh(shared, s.localEphemeral, s.localEphemeralPublic, s.remoteEphemeral);
  if (ok) {
    mixKey(s.chainKey, shared);
    ok = dh(shared, localPriv, localPub, s.remoteEphemeral);
  }
  if (ok) {
    mixKey(s.chainKey, shared);
    kdf({s.chainKey.data(), tau.data(), k.data()}, s.chainKey.data(), sp(psk.data(), 32));
    mixHash(s.hash, sp(tau.data(), 32));
    ok = aeadOpen(empty, k.data(), 0, msg + kRespEmpty, 16, sp(s.hash));
  }
  wipe(shared);
  wipe(tau);
  wipe(k);
  if (!ok) {
    s.clear();
    return false;
  }
  mixHash(s.hash, sp(msg + kRespEmpty, 16));
  s.remoteIndex = getLe32(msg + kRespSender);
  s.stage = HandshakeState::Stage::kResponseConsumed;
  hs = s;
  s.clear();
  return true;
}

void deriveTransportKeys(HandshakeState& hs, bool initiator, Key& send, Key& recv) {
  Key first, second;
  // Both keys come from the final chaining key with empty input. The initiator sends with the
  // first and the responder with the second, so each side's send key is the other's receive key.
  // Clearing hs afterwards returns it to kZeroed.
  kdf({first.data(), second.data()}, hs.chainKey.data(), Span());
  if (initiator) {
    send = first;
    recv = second;
  } else {
    send = second;
    recv = first;
  }
  wipe(first);
  wipe(second);
  hs.clear();
}

}  // namespace kelvor::wg
