// The configuration protocol: parsing, applying, the "get" answer, and errors that leave the
// device exactly as it was.
#include "wireguard/uapi.h"

#include <gtest/gtest.h>

#include <mutex>

#include "wireguard/test_lab.h"

namespace kelvor::wg {
namespace {

using testing::Lab;
using testing::Node;

// Each key is 64 hex characters. The refusal test shows that 63 or 65 characters are refused.
const std::string kA = std::string(63, '0') + "1";
const std::string kB = std::string(63, '0') + "2";

// One text sets every device and peer key. The line after the blank line is ignored, and
// fd00::1/64 comes back masked as fd00::/64.
TEST(ParseConfigTest, ValidAndInvalidLines) {
  auto c = parseConfigChange("private_key=" + kA +
                             "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n"
                             "public_key=" +
                             kB + "\nupdate_only=true\npreshared_key=" + kA +
                             "\nendpoint=127.0.0.1:9\npersistent_keepalive_interval=25\n"
                             "replace_allowed_ips=true\nallowed_ip=10.0.0.0/8\n"
                             "allowed_ip=fd00::1/64\nprotocol_version=1\n\nignored=after blank\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(*c->listenPort, 51820);
  EXPECT_EQ(*c->fwmark, 7u);
  EXPECT_TRUE(c->replacePeers);
  ASSERT_EQ(c->peers.size(), 1u);
  const PeerChange& p = c->peers[0];
  EXPECT_TRUE(p.updateOnly);
  EXPECT_EQ(*p.endpoint, "127.0.0.1:9");
  EXPECT_EQ(*p.keepaliveInterval, 25);
  EXPECT_TRUE(p.replaceAllowedIps);
  ASSERT_EQ(p.allowedIps.size(), 2u);
  EXPECT_EQ(p.allowedIps[1].toString(), "fd00::/64");

  const std::string peer = "public_key=" + kB + "\n";
  // Each of these is a device-level line on its own: an unknown key, a port over 16 bits,
  // non-digits, an empty value, a negative mark, a non-hex key, replace_peers set to something
  // other than "true", and a line with no '='. All of them map to -22, the value ipcErrno gives
  // kIpcInvalid.
  const char* bad[] = {"bogus=1",   "listen_port=70000", "listen_port=abc",     "listen_port=",
                       "fwmark=-1", "private_key=zz",    "replace_peers=false", "no equals sign"};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    auto r = parseConfigChange(std::string(line) + "\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ipcErrno(r.error()), -22);
  }
  // Each of these follows a public_key line: update_only after another key, remove set to
  // something other than "true", a prefix length of 33, an interval over 16 bits, protocol version
  // 2, a device key inside a peer block, and a short preshared key.
  const char* badPeer[] = {"endpoint=1.2.3.4:5\nupdate_only=true",
                           "remove=yes",
                           "allowed_ip=10.0.0.0/33",
                           "allowed_ip=nonsense",
                           "persistent_keepalive_interval=65536",
                           "protocol_version=2",
                           "listen_port=1",
                           "preshared_key=00"};
  for (const char* line : badPeer) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parseConfigChange(peer + line + "\n").ok());
  }
}

TEST(DeviceConfigTest, SetGetAndRefusals) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  Node& c = lab.add("10.0.0.3");
  lab.connect(a, b, "10.0.0.0/24", "allowed_ip=fd00::/64\npersistent_keepalive_interval=0\n");
  lab.connect(a, c);

  // This snapshot is what each refused set must leave unchanged.
  std::string get = a.dev->ipcGet();
  EXPECT_NE(get.find("private_key=" + keyToHex(a.priv) + "\n"), std::string::npos);
  EXPECT_NE(get.find("listen_port=" + std::to_string(a.port) + "\n"), std::string::npos);
  EXPECT_NE(get.find("public_key=" + keyToHex(b.pub) + "\n"), std::string::npos);
  EXPECT_NE(get.find("endpoint=" + b.endpoint() + "\n"), std::string::npos);
  EXPECT_NE(get.find("allowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n"), std::string::npos);
  EXPECT_NE(get.find("last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"), std::string::npos);
  EXPECT_EQ(get.substr(get.size() - 8), "errno=0\n");

  // Each of these fails as a whole: the device afterwards answers exactly as before.
  std::string peerB = "public_key=" + keyToHex(b.pub) + "\n";
  // Each text starts with valid lines that would change the device, then ends in a bad one. The
  // bad endpoint is only caught when ipcSet resolves endpoints, after parsing has succeeded.
  const std::string refused[] = {
      peerB + "remove=true\nallowed_ip=10.0.0.0/99\n",
      "replace_peers=true\n" + peerB + "endpoint=not-an-endpoint\n",
      "listen_port=1\nprivate_key=" + kA + "\nbogus=1\n",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ipcErrno(a.dev->ipcSet(text)), -22);
    EXPECT_EQ(a.dev->ipcGet(), get);
  }

  // The steps run in order and build on each other. expectIn must appear in the get answer that
  // follows, and expectOut must not.
  struct Step {
    const char* name;
    std::string text;
    std::string expectIn, expectOut;
  } steps[] = {
      {"update_only skips unknown peers",
       "public_key=" + kA + "\nupdate_only=true\nallowed_ip=10.9.0.0/16\n", "", "public_key=" + kA},
      {"replace_allowed_ips", peerB + "replace_allowed_ips=true\nallowed_ip=10.5.0.0/16\n",
       "allowed_ip=10.5.0.0/16\n", "allowed_ip=fd00::/64"},
      {"a prefix moves to its new owner",
       "public_key=" + keyToHex(c.pub) + "\nallowed_ip=10.5.0.0/16\n",
       "allowed_ip=10.0.0.3/32\nallowed_ip=10.5.0.0/16\n", ""},
      {"our own key is no peer", "public_key=" + keyToHex(a.pub) + "\n", "",
       "public_key=" + keyToHex(a.pub)},
      {"remove", peerB + "remove=true\n", "", "public_key=" + keyToHex(b.pub)},
      {"fwmark", "fwmark=42\n", "fwmark=42\n", ""},
      {"replace_peers", "replace_peers=true\n", "", "public_key="},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    Error err = a.dev->ipcSet(s.text);
    ASSERT_FALSE(err) << err.message();
    std::string now = a.dev->ipcGet();
    if (!s.expectIn.empty()) {
      EXPECT_NE(now.find(s.expectIn), std::string::npos) << now;
    }
    if (!s.expectOut.empty()) {
      EXPECT_EQ(now.find(s.expectOut), std::string::npos) << now;
    }
  }
}

// Runs full exchanges through ipcHandle. The unknown key and the unknown operation both get -22,
// and a port in use gets -98, the value ipcErrno gives kIpcPortInUse.
TEST(DeviceConfigTest, ProtocolExchangeAndErrnos) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  EXPECT_EQ(ipcHandle(*a.dev, "set=1\nfwmark=3\n\n"), "errno=0\n\n");
  EXPECT_EQ(ipcHandle(*a.dev, "set=1\nbogus=1\n\n"), "errno=-22\n\n");
  EXPECT_EQ(ipcHandle(*a.dev, "hello\n\n"), "errno=-22\n\n");
  std::string get = ipcHandle(*a.dev, "get=1\n\n");
  // The get exchange answers with ipcGet plus the newline that closes the answer.
  EXPECT_EQ(get, a.dev->ipcGet() + "\n");
  // A port another device holds.
  EXPECT_EQ(ipcHandle(*a.dev, "set=1\nlisten_port=" + std::to_string(b.port) + "\n\n"),
            "errno=-98\n\n");
  // The private key is answered as it was set (the curve functions clamp it when used).
  ASSERT_FALSE(a.dev->ipcSet("private_key=" + kA + "\n"));
  EXPECT_NE(a.dev->ipcGet().find("private_key=" + kA + "\n"), std::string::npos);
  // The all-zero key removes it.
  ASSERT_FALSE(a.dev->ipcSet("private_key=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(a.dev->ipcGet().find("private_key="), std::string::npos);
}

// Setting the key the device already has, written as it was set (not clamped), is no change:
// the sessions made with it live on.
TEST(DeviceConfigTest, SameUnclampedKeyAgainKeepsSessions) {
  Lab lab;
  Node& a = lab.add("10.0.0.1");
  Node& b = lab.add("10.0.0.2");
  Key unclamped = a.priv;
  unclamped[0] |= 7;  // the same scalar, and so the same public key, once clamped
  std::string set = "private_key=" + keyToHex(unclamped) + "\n";
  ASSERT_FALSE(a.dev->ipcSet(set));
  EXPECT_EQ(lab.get(a, "private_key"), keyToHex(unclamped));
  lab.link(a, b);
  // The first delivery does the handshake. After the same key is set again, delivery works in both
  // directions while only one initiation is ever counted, so the session survived.
  ASSERT_TRUE(lab.deliver(a, b));
  ASSERT_FALSE(a.dev->ipcSet(set));
  ASSERT_TRUE(lab.deliver(a, b));
  ASSERT_TRUE(lab.deliver(b, a));
  EXPECT_EQ(a.bind->count(kInitiation), 1u);
}

// A refused line is named by its number and key, never by its value: a key typed into the
// wrong line must not end up in an error or the log.
TEST(DeviceConfigTest, RefusedLinesNeverRepeatTheirValues) {
  // The log hook may be called from other threads, so lines are collected under a mutex.
  std::mutex mu;
  std::string logged;
  DeviceOptions opts;
  opts.timerThread = false;
  opts.log = [&](const std::string& line) {
    std::lock_guard lock(mu);
    logged += line + "\n";
  };
  Device dev(std::make_unique<MemoryPacketDevice>("kelvor-test", 1420),
             std::make_unique<UdpBind>(true), opts);
  const std::string secret = "5ec2e7" + std::string(57, 'a');  // one digit short of a key
  const std::string peer = "public_key=" + kB + "\n";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"private_key=" + secret, "line 1: invalid private_key"},
      {"private_key=" + secret + "ab", "line 1: invalid private_key"},
      {"private_key " + secret, "line 1: line without '='"},
      {secret + "=1", "line 1: unknown device key (unreadable key)"},
      {"listen_port=" + secret, "line 1: invalid listen_port"},
      {peer + "preshared_key=" + secret, "line 2: invalid preshared_key"},
      {peer + "allowed_ip=" + secret, "line 2: invalid allowed_ip"},
      {peer + "endpoint=" + secret + ":1", "endpoint address is not a numeric IP address"},
      {peer + "endpoint=1.2.3.4:" + secret, "endpoint port is not a number up to 65535"},
      {peer + secret + "=true", "line 2: unknown peer key (unreadable key)"},
  };
  // Every case is refused with -22, and its exact message names the line number and the key but
  // never the value.
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    Error err = dev.ipcSet(c.text + "\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(ipcErrno(err), -22);
    EXPECT_EQ(err.message(), c.error);
  }
  std::lock_guard lock(mu);
  EXPECT_NE(logged.find("configuration refused"), std::string::npos);
  // The log must hold refusals but never any part of the secret.
  EXPECT_EQ(logged.find("5ec2e7"), std::string::npos) << logged;
}

}  // namespace
}  // namespace kelvor::wg
