// Known answers from outside our own code. "reference": messages built from fixed keys,
// ephemerals, indexes and timestamp by an independent model of the protocol
// (testdata/noise_reference.py); ours must come out byte for byte the same. "wireguard-go":
// messages recorded once from wireguard-go with fixed static keys; ours must accept and open
// them in the matching role. A mistake made the same way on both sides of our own handshake
// cannot pass these.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "internal/base/encoding.h"
#include "wireguard/aead.h"
#include "wireguard/cookie.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"

namespace kelvor::wg {
namespace {

using Section = std::map<std::string, Bytes>;

// Reads "[section]" headers and "name=hex" lines.
std::map<std::string, Section> loadAnswers() {
  std::ifstream in(KELVOR_SOURCE_DIR "/wireguard/testdata/known_answers.txt");
  std::map<std::string, Section> out;
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    size_t eq = line.find('=');
    auto bytes = hexDecode(line.substr(eq + 1));
    if (eq != std::string::npos && bytes.ok()) out[section][line.substr(0, eq)] = *bytes;
  }
  return out;
}

Key key(const Section& s, const std::string& name) {
  Key k{};
  auto it = s.find(name);
  if (it != s.end() && it->second.size() == k.size())
    std::copy(it->second.begin(), it->second.end(), k.begin());
  return k;
}

Timestamp stamp(const Section& s) {
  Timestamp t{};
  const Bytes& b = s.at("timestamp");
  std::copy(b.begin(), b.end(), t.begin());
  return t;
}

constexpr uint32_t kUsIndex = 0x01020304, kGoIndex = 0x0A0B0C0D;

// Our initiation from the fixed inputs, MAC1 included, with the handshake state it leaves.
Bytes ourInitiation(const Section& ref, HandshakeState& hs) {
  Key us = key(ref, "us_private"), goPub = publicKey(key(ref, "go_private"));
  Key ss;
  EXPECT_TRUE(dh(ss, us, goPub));
  Bytes msg(kInitiationSize);
  EXPECT_TRUE(createInitiation(msg.data(), hs, publicKey(us), goPub, ss, key(ref, "us_ephemeral"),
                               kUsIndex, stamp(ref)));
  CookieGenerator macs;
  macs.init(goPub);
  macs.addMacs(msg.data(), msg.size(), Clock::TimePoint{}, std::chrono::seconds(120));
  return msg;
}

class KnownAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    answers_ = loadAnswers();
    ASSERT_EQ(answers_["reference"].size(), 11u) << "known_answers.txt missing or damaged";
    ASSERT_EQ(answers_["wireguard-go"].size(), 4u);
  }
  std::map<std::string, Section> answers_;
};

TEST_F(KnownAnswerTest, OurMessagesMatchTheIndependentModel) {
  const Section& ref = answers_["reference"];
  HandshakeState initiator;
  EXPECT_EQ(hexEncode(ourInitiation(ref, initiator)), hexEncode(ref.at("initiation")));

  // The responder side: consume that initiation, answer with the fixed ephemeral.
  Key go = key(ref, "go_private"), usPub = publicKey(key(ref, "us_private"));
  ConsumedInitiation c;
  ASSERT_TRUE(consumeInitiation(ref.at("initiation").data(), go, publicKey(go), c));
  EXPECT_EQ(c.remoteStatic, usPub);
  EXPECT_EQ(c.timestamp, stamp(ref));
  Bytes resp(kResponseSize);
  ASSERT_TRUE(
      createResponse(resp.data(), c.state, usPub, Key{}, key(ref, "go_ephemeral"), kGoIndex));
  CookieGenerator macs;
  macs.init(usPub);
  macs.addMacs(resp.data(), resp.size(), Clock::TimePoint{}, std::chrono::seconds(120));
  EXPECT_EQ(hexEncode(resp), hexEncode(ref.at("response")));

  // Transport keys on both sides, and one sealed echo request.
  ASSERT_TRUE(consumeResponse(resp.data(), initiator, key(ref, "us_private"),
                              publicKey(key(ref, "us_private")), Key{}));
  Key send, recv, rSend, rRecv;
  deriveTransportKeys(initiator, true, send, recv);
  deriveTransportKeys(c.state, false, rSend, rRecv);
  EXPECT_EQ(hexEncode(send.data(), 32), hexEncode(ref.at("initiator_send")));
  EXPECT_EQ(hexEncode(recv.data(), 32), hexEncode(ref.at("initiator_recv")));
  EXPECT_EQ(rSend, recv);
  EXPECT_EQ(rRecv, send);
  Bytes echo = ref.at("echo");
  Bytes padded = echo;
  padded.resize((echo.size() + 15) / 16 * 16, 0);
  Bytes packet(kTransportHeaderSize + padded.size() + kTagSize);
  putLe32(packet.data(), kTransport);
  putLe32(packet.data() + kTransportReceiver, kGoIndex);
  putLe64(packet.data() + kTransportCounter, 0);
  aeadSeal(packet.data() + kTransportHeaderSize, send.data(), 0, padded.data(), padded.size(), {});
  EXPECT_EQ(hexEncode(packet), hexEncode(ref.at("transport")));
}

TEST_F(KnownAnswerTest, WireguardGoMessagesOpenInTheirRoles) {
  const Section& ref = answers_["reference"];
  const Section& go = answers_["wireguard-go"];
  Key us = key(ref, "us_private"), goPub = publicKey(key(ref, "go_private"));

  // As responder: wireguard-go's own initiation (MAC1 to our key, its static inside).
  CookieChecker checker;
  checker.init(publicKey(us));
  const Bytes& goInit = go.at("go_initiation");
  ASSERT_EQ(goInit.size(), kInitiationSize);
  EXPECT_TRUE(checker.checkMac1(goInit.data(), goInit.size()));
  ConsumedInitiation c;
  ASSERT_TRUE(consumeInitiation(goInit.data(), us, publicKey(us), c));
  EXPECT_EQ(c.remoteStatic, goPub);
  EXPECT_EQ(c.timestamp[0], 0x40);  // a TAI64N label

  // As initiator: the initiation it answered is the one we build from the same inputs ...
  HandshakeState hs;
  EXPECT_EQ(hexEncode(ourInitiation(ref, hs)), hexEncode(go.at("us_initiation")));
  // ... its response completes our handshake ...
  const Bytes& resp = go.at("go_response");
  ASSERT_EQ(resp.size(), kResponseSize);
  EXPECT_TRUE(checker.checkMac1(resp.data(), resp.size()));
  ASSERT_TRUE(consumeResponse(resp.data(), hs, us, publicKey(us), Key{}));
  uint32_t goIndex = getLe32(resp.data() + kRespSender);
  Key send, recv;
  deriveTransportKeys(hs, true, send, recv);
  // ... and its transport packet opens with our receive key: an IPv4 ICMP packet from its
  // tunnel address to ours.
  Bytes t = go.at("go_transport");
  ASSERT_GT(t.size(), kTransportMinSize);
  EXPECT_EQ(getLe32(t.data() + kTransportReceiver), kUsIndex);
  Bytes plain(t.size() - kTransportHeaderSize - kTagSize);
  ASSERT_TRUE(aeadOpen(plain.data(), recv.data(), getLe64(t.data() + kTransportCounter),
                       t.data() + kTransportHeaderSize, t.size() - kTransportHeaderSize, {}));
  ASSERT_GE(plain.size(), 28u);
  EXPECT_EQ(plain[0], 0x45);
  EXPECT_EQ(plain[9], 1);  // ICMP
  EXPECT_EQ(hexEncode(plain.data() + 12, 8), "0a4d00020a4d0001");
  EXPECT_NE(goIndex, 0u);
  // The same packet does not open with the send key: the roles' keys are not swapped.
  Bytes scratch(plain.size());
  EXPECT_FALSE(aeadOpen(scratch.data(), send.data(), getLe64(t.data() + kTransportCounter),
                        t.data() + kTransportHeaderSize, t.size() - kTransportHeaderSize, {}));
}

}  // namespace
}  // namespace kelvor::wg
