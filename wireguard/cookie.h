// MAC1 and MAC2 of handshake messages and the cookie exchange. The checker (our side as the
// receiver) verifies MAC1 against our own key, and under load verifies MAC2 or answers with a
// cookie reply; the generator (one per peer) stamps our messages and keeps the peer's cookie.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>

#include "internal/base/clock.h"
#include "wireguard/blake2s.h"

namespace kelvor::wg {

class CookieChecker {
 public:
  // Our own static public key; call again when the private key changes.
  void init(const Key& localPub);
  // MAC1 of msg[n] (the 16 bytes at n - 32) is correct.
  bool checkMac1(const uint8_t* msg, size_t n) const;
  // MAC2 of msg[n] (the last 16 bytes) matches the cookie for this source address.
  bool checkMac2(const uint8_t* msg, size_t n, std::span<const uint8_t> source,
                 Clock::TimePoint now);
  // Builds a cookie reply (64 bytes) to msg[n] for the sender index receiver.
  void createReply(uint8_t out[64], const uint8_t* msg, size_t n, uint32_t receiver,
                   std::span<const uint8_t> source, Clock::TimePoint now);

 private:
  void cookieLocked(uint8_t out[16], std::span<const uint8_t> source, Clock::TimePoint now);

  Bytes32 mac1Key_{};
  Bytes32 encryptionKey_{};
  std::mutex mu_;
  Bytes32 secret_{};               // guarded by mu_
  Clock::TimePoint secretBorn_{};  // guarded by mu_
  bool haveSecret_ = false;        // guarded by mu_
};

class CookieGenerator {
 public:
  // The peer's static public key.
  void init(const Key& remotePub);
  // Writes MAC1 and MAC2 (zeros without a fresh cookie) into msg[n].
  void addMacs(uint8_t* msg, size_t n, Clock::TimePoint now, std::chrono::nanoseconds maxAge);
  // Takes the cookie out of a reply to our last message; false when it does not open.
  bool consumeReply(const uint8_t reply[64], Clock::TimePoint now);

 private:
  Bytes32 mac1Key_{};
  Bytes32 decryptionKey_{};
  std::mutex mu_;
  uint8_t cookie_[16]{};           // guarded by mu_
  Clock::TimePoint cookieTime_{};  // guarded by mu_
  bool haveCookie_ = false;        // guarded by mu_
  uint8_t lastMac1_[16]{};         // guarded by mu_
  bool haveLastMac1_ = false;      // guarded by mu_
};

}  // namespace kelvor::wg
