/*
 * Tests the handshake functions and cookie MACs between generated parties: a full exchange with
 * and without a preshared key must give mirrored transport keys, and damaged, misaddressed or
 * replayed messages must be refused. Both handshake states live in the fixture, and initiate()
 * must run before any message is consumed.
 */
#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include <cstring>

#include "wireguard/aead.h"
#include "wireguard/cookie.h"
#include "wireguard/messages.h"

namespace kelvor::wg {
namespace {

struct Party {
  Key priv = generatePrivateKey();
  Key pub = publicKey(priv);
};

struct HandshakeFixture : ::testing::Test {
  Party a, b;
  Key psk{};
  // The static-static DH is computed here because createInitiation takes it already derived rather
  // than from a private key.
  Key ss() {
    Key s;
    EXPECT_TRUE(dh(s, a.priv, b.pub));
    return s;
  }
  uint8_t init[kInitiationSize];
  uint8_t resp[kResponseSize];
  HandshakeState ha, hb;
  // A fixed timestamp lets the value recovered by consumeInitiation be compared byte for byte.
  Timestamp ts = tai64n(1'700'000'000'123'456'789LL);

  void initiate() {
    ASSERT_TRUE(createInitiation(init, ha, a.pub, b.pub, ss(), generatePrivateKey(), 7, ts));
  }
};

TEST_F(HandshakeFixture, FullHandshakeGivesMatchingKeys) {
  // The first pass keeps the all-zero psk. The second pass sets a random one, and initiate()
  // overwrites init and ha, which the previous pass's deriveTransportKeys left zeroed.
  for (bool withPsk : {false, true}) {
    SCOPED_TRACE(withPsk);
    if (withPsk) psk = generatePrivateKey();
    initiate();
    ConsumedInitiation c;
    ASSERT_TRUE(consumeInitiation(init, b.priv, b.pub, c));
    EXPECT_EQ(c.remoteStatic, a.pub);
    EXPECT_EQ(c.timestamp, ts);
    EXPECT_EQ(c.state.remoteIndex, 7u);
    // createResponse needs a mutable state, so the responder's state is copied out of the consumed
    // initiation.
    hb = c.state;
    ASSERT_TRUE(createResponse(resp, hb, a.pub, psk, generatePrivateKey(), 9));
    // The response's receiver field must echo the initiator's sender index, 7.
    EXPECT_EQ(getLe32(resp + kRespReceiver), 7u);
    ASSERT_TRUE(consumeResponse(resp, ha, a.priv, a.pub, psk));
    EXPECT_EQ(ha.remoteIndex, 9u);
    Key aSend, aRecv, bSend, bRecv;
    deriveTransportKeys(ha, true, aSend, aRecv);
    deriveTransportKeys(hb, false, bSend, bRecv);
    EXPECT_EQ(aSend, bRecv);
    EXPECT_EQ(aRecv, bSend);
    EXPECT_NE(aSend, aRecv);
    EXPECT_EQ(ha.stage, HandshakeState::Stage::kZeroed);
    EXPECT_TRUE(isZero(ha.chainKey.data(), 32));
  }
}

TEST_F(HandshakeFixture, DamagedOrMisdirectedMessagesChangeNothing) {
  initiate();
  Party stranger;
  // Each index falls in a different field of the initiation, so every flip must break verification
  // somewhere different.
  for (size_t i : {kInitEphemeral, kInitStatic + 3, kInitTimestamp + 27}) {
    SCOPED_TRACE(i);
    uint8_t bad[kInitiationSize];
    std::memcpy(bad, init, sizeof bad);
    bad[i] ^= 0x40;
    ConsumedInitiation c;
    EXPECT_FALSE(consumeInitiation(bad, b.priv, b.pub, c));
    EXPECT_EQ(c.state.stage, HandshakeState::Stage::kZeroed);
  }
  ConsumedInitiation c;
  // A party that is not the addressee cannot open the initiation.
  EXPECT_FALSE(consumeInitiation(init, stranger.priv, stranger.pub, c));
  ASSERT_TRUE(consumeInitiation(init, b.priv, b.pub, c));
  hb = c.state;
  ASSERT_TRUE(createResponse(resp, hb, a.pub, psk, generatePrivateKey(), 9));

  // This snapshot shows that every failed consumeResponse below leaves ha as it was.
  HandshakeState before = ha;
  Key wrongPsk = generatePrivateKey();
  EXPECT_FALSE(consumeResponse(resp, ha, a.priv, a.pub, wrongPsk));
  // A flipped receiver index must also fail, so the receiver field is checked as well as the
  // sealed parts.
  for (size_t i : {kRespReceiver, kRespEphemeral + 1, kRespEmpty + 15}) {
    SCOPED_TRACE(i);
    uint8_t bad[kResponseSize];
    std::memcpy(bad, resp, sizeof bad);
    bad[i] ^= 0x01;
    EXPECT_FALSE(consumeResponse(bad, ha, a.priv, a.pub, psk));
  }
  EXPECT_EQ(ha.stage, before.stage);
  EXPECT_EQ(ha.chainKey, before.chainKey);
  EXPECT_TRUE(consumeResponse(resp, ha, a.priv, a.pub, psk));
  // A second copy of the response meets a handshake that has moved on.
  EXPECT_FALSE(consumeResponse(resp, ha, a.priv, a.pub, psk));
}

TEST(Tai64nTest, Layout) {
  // One second plus 5 ns. Byte 0 carries the TAI label, byte 7 is the low byte of the seconds, and
  // byte 11 is the low byte of the nanoseconds.
  Timestamp ts = tai64n(1'000'000'000LL * 1 + 5);
  EXPECT_EQ(ts[0], 0x40);
  EXPECT_EQ(ts[7], 0x0b);  // 10 + 1 second
  EXPECT_EQ(ts[11], 5);
  // Big-endian fields make byte-wise comparison follow time order.
  EXPECT_LT(tai64n(1'000'000'000LL * 1 + 5), tai64n(1'000'000'000LL * 2));
}

TEST(CookieTest, MacsAndCookieReply) {
  Party responder;
  CookieChecker checker;
  checker.init(responder.pub);
  CookieGenerator gen;
  gen.init(responder.pub);
  Clock::TimePoint now{std::chrono::seconds(1000)};
  uint8_t msg[kInitiationSize] = {1};
  uint8_t source[] = {127, 0, 0, 1, 0x12, 0x34};
  uint8_t other[] = {127, 0, 0, 2, 0x12, 0x34};

  gen.addMacs(msg, sizeof msg, now, std::chrono::seconds(120));
  EXPECT_TRUE(checker.checkMac1(msg, sizeof msg));
  // No cookie has been received yet, so mac2 is not valid for this source.
  EXPECT_FALSE(checker.checkMac2(msg, sizeof msg, source, now));  // no cookie yet: mac2 zero

  uint8_t reply[kCookieReplySize];
  checker.createReply(reply, msg, sizeof msg, 7, source, now);
  EXPECT_EQ(getLe32(reply + kCookieReceiver), 7u);
  uint8_t forged[kCookieReplySize];
  std::memcpy(forged, reply, sizeof reply);
  forged[kCookieSealed] ^= 1;
  // Any change to the sealed cookie must make the reply fail to open.
  EXPECT_FALSE(gen.consumeReply(forged, now));
  ASSERT_TRUE(gen.consumeReply(reply, now));
  EXPECT_FALSE(gen.consumeReply(reply, now));  // one reply per message

  gen.addMacs(msg, sizeof msg, now + std::chrono::seconds(1), std::chrono::seconds(120));
  EXPECT_TRUE(checker.checkMac1(msg, sizeof msg));
  // The cookie is bound to the source address, so the same macs fail for another address.
  EXPECT_TRUE(checker.checkMac2(msg, sizeof msg, source, now + std::chrono::seconds(1)));
  EXPECT_FALSE(checker.checkMac2(msg, sizeof msg, other, now + std::chrono::seconds(1)));
  // A cookie older than two minutes is not used, and the responder's secret has moved on.
  gen.addMacs(msg, sizeof msg, now + std::chrono::seconds(121), std::chrono::seconds(120));
  EXPECT_FALSE(checker.checkMac2(msg, sizeof msg, source, now + std::chrono::seconds(121)));
  // Changing any covered byte invalidates mac1.
  msg[5] ^= 1;
  EXPECT_FALSE(checker.checkMac1(msg, sizeof msg));
}

}  // namespace
}  // namespace kelvor::wg
