/*
 * Stamps and verifies the two MACs of handshake messages and handles the cookie exchange. Both
 * classes derive a MAC1 key and a cookie-encryption key by hashing a label with a static public
 * key, so init must run first. The checker makes cookies from a random secret under mu_ and either
 * verifies MAC2 with one or seals one into a reply. The generator records the MAC1 it last sent,
 * and only a reply bound to that MAC1 opens.
 */
#include "wireguard/cookie.h"

#include <openssl/crypto.h>

#include <cstring>

#include "internal/base/encoding.h"
#include "wireguard/aead.h"
#include "wireguard/messages.h"

namespace kelvor::wg {
namespace {

Span str(const char* s) {
  return Span(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}

// 32-byte BLAKE2s of the label's bytes followed by the key's bytes.
void labelKey(Bytes32& out, const char* label, const Key& pub) {
  blake2sHash(out.data(), {str(label), Span(pub.data(), pub.size())});
}

}  // namespace

void CookieChecker::init(const Key& localPub) {
  labelKey(mac1Key_, kLabelMac1, localPub);
  labelKey(encryptionKey_, kLabelCookie, localPub);
}

bool CookieChecker::checkMac1(const uint8_t* msg, size_t n) const {
  uint8_t mac[16];
  // MAC1 covers every byte before the last 32, so neither MAC is part of its own input; n is taken
  // to be at least 32.
  blake2sMac(mac, 16, Span(mac1Key_.data(), 32), {Span(msg, n - 32)});
  return CRYPTO_memcmp(mac, msg + n - 32, 16) == 0;
}

void CookieChecker::cookieLocked(uint8_t out[16], std::span<const uint8_t> source,
                                 Clock::TimePoint now) {
  // The secret changes every two minutes, so a cookie is good for at most that long.
  if (!haveSecret_ || now - secretBorn_ >= std::chrono::seconds(120) || now < secretBorn_) {
    randomFill(secret_.data(), secret_.size());
    secretBorn_ = now;
    haveSecret_ = true;
  }
  // Within one secret's life, the same source bytes always give the same 16-byte cookie.
  blake2sMac(out, 16, Span(secret_.data(), 32), {source});
}

bool CookieChecker::checkMac2(const uint8_t* msg, size_t n, std::span<const uint8_t> source,
                              Clock::TimePoint now) {
  uint8_t cookie[16], mac[16];
  {
    std::lock_guard lock(mu_);
    cookieLocked(cookie, source, now);
  }
  // MAC2 covers every byte before the last 16, MAC1 included, and is computed outside the lock.
  blake2sMac(mac, 16, Span(cookie, 16), {Span(msg, n - 16)});
  return CRYPTO_memcmp(mac, msg + n - 16, 16) == 0;
}

void CookieChecker::createReply(uint8_t out[64], const uint8_t* msg, size_t n, uint32_t receiver,
                                std::span<const uint8_t> source, Clock::TimePoint now) {
  uint8_t cookie[16];
  {
    std::lock_guard lock(mu_);
    cookieLocked(cookie, source, now);
  }
  std::memset(out, 0, kCookieReplySize);
  putLe32(out, kCookieReply);
  putLe32(out + kCookieReceiver, receiver);
  randomFill(out + kCookieNonce, 24);
  // The message's MAC1 is the associated data, so only the sender holding that MAC1 can open the
  // reply.
  xaeadSeal(out + kCookieSealed, encryptionKey_.data(), out + kCookieNonce, cookie, 16,
            Span(msg + n - 32, 16));
  wipe(cookie, sizeof cookie);
}

void CookieGenerator::init(const Key& remotePub) {
  labelKey(mac1Key_, kLabelMac1, remotePub);
  labelKey(decryptionKey_, kLabelCookie, remotePub);
  std::lock_guard lock(mu_);
  // A new peer key drops any cookie and pending MAC1 kept under the old one.
  haveCookie_ = haveLastMac1_ = false;
}

void CookieGenerator::addMacs(uint8_t* msg, size_t n, Clock::TimePoint now,
                              std::chrono::nanoseconds maxAge) {
  uint8_t* mac1 = msg + n - 32;
  uint8_t* mac2 = msg + n - 16;
  blake2sMac(mac1, 16, Span(mac1Key_.data(), 32), {Span(msg, n - 32)});
  std::lock_guard lock(mu_);
  std::memcpy(lastMac1_, mac1, 16);
  haveLastMac1_ = true;
  // A cookie time later than now counts as stale, as does one maxAge old or more.
  if (haveCookie_ && now - cookieTime_ < maxAge && now >= cookieTime_) {
    blake2sMac(mac2, 16, Span(cookie_, 16), {Span(msg, n - 16)});
  } else {
    std::memset(mac2, 0, 16);
  }
}

bool CookieGenerator::consumeReply(const uint8_t reply[64], Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  if (!haveLastMac1_) return false;
  uint8_t cookie[16];
  // 32 bytes: the 16-byte cookie plus its 16-byte tag.
  if (!xaeadOpen(cookie, decryptionKey_.data(), reply + kCookieNonce, reply + kCookieSealed, 32,
                 Span(lastMac1_, 16))) {
    return false;
  }
  std::memcpy(cookie_, cookie, 16);
  wipe(cookie, sizeof cookie);
  cookieTime_ = now;
  haveCookie_ = true;
  // A reply answers one message; a second reply to the same MAC1 is not accepted.
  haveLastMac1_ = false;
  return true;
}

}  // namespace kelvor::wg
