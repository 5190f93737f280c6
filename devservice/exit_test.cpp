// Exit servers: their answers over raw bytes, and the service's plan, device registration and
// reports with exits running (real process, real TLS on loopback).
#include <gtest/gtest.h>

#include <filesystem>

#include "client/api/client.h"
#include "devservice/exit_packets.h"
#include "devservice/exit_server.h"
#include "devservice/harness.h"
#include "internal/base/encoding.h"

namespace kelvor::dev {
namespace {

using namespace std::chrono_literals;
using routetest::probeRequest;

// Tunnel addresses for the raw-packet test: kServer is the same as an exit spec's default
// serverAddress, and kClient is the address the service gives the first registered device, as the
// device test further down expects.
constexpr IPv4 kClient{10, 66, 66, 2};
constexpr IPv4 kServer{10, 66, 66, 1};

// Each DNS mode answers a probe query; only the plain answer passes the probe's check.
TEST(ExitPacketsTest, AnswersAndDamagedAnswers) {
  // The echo uses identifier 7, a total size of 60 bytes and a 16-byte nonce. The probeRequest
  // keeps these so that matchesReply can tell this echo's reply from any other packet.
  Bytes nonce(16, 0x5a);
  probeRequest echo{routetest::echoRequest(kClient, kServer, 7, 60, nonce), kServer,
                    routetest::kProtoICMP, 7, nonce};
  echo.sent = std::chrono::steady_clock::now();
  // In kAnswer mode the packet is classed as an echo, its size comes back as requestSize (60) and
  // the reply must match the probe.
  exitAnswer a = answerPacket(echo.packet, kServer, dnsMode::kAnswer);
  EXPECT_EQ(a.kind, packetKind::kEcho);
  EXPECT_EQ(a.requestSize, 60u);
  EXPECT_TRUE(routetest::matchesReply(a.reply, kClient, echo));
  // An echo to any other address is not the exit's to answer.
  auto other = routetest::echoRequest(kClient, IPv4{10, 66, 66, 9}, 7, 60, nonce);
  EXPECT_TRUE(answerPacket(other, kServer, dnsMode::kAnswer).reply.empty());

  // replies says whether a mode sends anything at all, and matches says whether that answer passes
  // the probe's check. Only kAnswer passes. kWithhold sends nothing. Every other mode sends an
  // answer that is damaged on purpose, so the check rejects it.
  struct Case {
    dnsMode mode;
    bool replies, matches;
  };
  const Case cases[] = {{dnsMode::kAnswer, true, true},     {dnsMode::kWithhold, false, false},
                        {dnsMode::kNxdomain, true, false},  {dnsMode::kTruncated, true, false},
                        {dnsMode::kOtherPort, true, false}, {dnsMode::kOtherCase, true, false},
                        {dnsMode::kOtherId, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(dnsModeName(c.mode));
    // Modes travel as JSON strings such as "withhold", so each name must parse back to the same
    // mode.
    EXPECT_EQ(parseDnsMode(dnsModeName(c.mode)), c.mode);
    // Both public resolvers must behave the same way. The query uses id 201, which matchesReply
    // compares against the answer.
    for (IPv4 resolver : {routetest::kResolverCloudflare, routetest::kResolverGoogle}) {
      probeRequest q{routetest::dnsRequest(kClient, resolver, 201), resolver, routetest::kProtoUDP,
                     201};
      q.sent = std::chrono::steady_clock::now();
      exitAnswer d = answerPacket(q.packet, kServer, c.mode);
      EXPECT_EQ(d.kind, packetKind::kDNS);
      // Checking for an empty reply on its own separates kWithhold (no packet) from the damaged
      // modes (a packet that fails the check).
      EXPECT_EQ(!d.reply.empty(), c.replies);
      EXPECT_EQ(routetest::matchesReply(d.reply, kClient, q), c.matches);
    }
  }
  // Damaged requests get nothing: a bad header checksum, a cut packet.
  Bytes bad = echo.packet;
  // Byte 10 is the first byte of the IPv4 header checksum. Flipping one bit makes the checksum
  // fail, so the packet is not even classed as an echo.
  bad[10] ^= 1;
  EXPECT_EQ(answerPacket(bad, kServer, dnsMode::kAnswer).kind, packetKind::kOther);
  bad = echo.packet;
  // Cutting the packet to 30 bytes keeps the 20-byte header, but the total length in it no longer
  // matches, so no reply is built.
  bad.resize(30);
  EXPECT_TRUE(answerPacket(bad, kServer, dnsMode::kAnswer).reply.empty());
}

// Each refused spec fails for one reason: no name, a listen host that is not a literal IPv4
// address, a port above 65535, a loss above 1, an unknown DNS mode, a private key far shorter than
// a 32-byte key in Base64, and a silent flag that is not a boolean.
TEST(ExitPacketsTest, BadExitSpecsAreRefused) {
  const char* bad[] = {
      R"({"listen": "127.0.0.1"})",           R"({"name": "x", "listen": "localhost"})",
      R"({"name": "x", "port": 70000})",      R"({"name": "x", "loss": 1.5})",
      R"({"name": "x", "dns": "sometimes"})", R"({"name": "x", "private_key": "c2hvcnQ="})",
      R"({"name": "x", "silent": "yes"})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(exitSpecFromJson(decodeDocument(text).value()).ok());
  }
  // In an accepted spec, the given keys land in impair and serverAddress is parsed from its dotted
  // form. Keys that are not given keep their defaults.
  auto ok = exitSpecFromJson(decodeDocument(R"({"name": "x", "delay_ms": 30, "dns": "withhold",
                                               "server_address": "10.9.0.1"})")
                                 .value());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->impair.delayMs, 30);
  EXPECT_EQ(ok->impair.dns, dnsMode::kWithhold);
  EXPECT_EQ(ok->serverAddress, (IPv4{10, 9, 0, 1}));
}

class ExitServiceTest : public ::testing::Test {
 protected:
  // Each test gets its own random temporary folder, so runs never share state files.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelvor-exits-" + hexEncode(randomBytes(6)));
    std::filesystem::create_directories(dir_);
    DevServiceProcess::options opt;
    opt.endpoints = 1;
    // de-fra comes first, so it is the device configuration's default server. nl-ams also serves
    // the route "ir-teh>nl-ams" and starts with a 5 ms delay.
    opt.exits = R"({"exits": [{"name": "de-fra"},
                              {"name": "nl-ams", "routes": ["ir-teh>nl-ams"], "delay_ms": 5}]})";
    auto p = DevServiceProcess::start(dir_.string(), opt);
    ASSERT_TRUE(p.ok()) << p.error().message();
    svc_ = std::move(p).value();
    // Points the client API at this child's endpoints and pin, so that api::call reaches it.
    // TearDown resets it.
    api::setServersForTest(svc_->serverRecord());
    // KELVOR-DEMO is the invite the program's demo world seeds when no world document is given.
    // api::call returns an error that is false on success.
    Json body = {{"username", "exa"}, {"password", "password-1"}, {"code", "KELVOR-DEMO"}};
    Json out;
    ASSERT_FALSE(api::call(Context(), "POST", "/api/signup", "", &body, &out));
    token_ = out["token"];
  }
  void TearDown() override {
    // Clears the server record first, then ends the child, and removes the folder only once the
    // process is gone.
    api::setServersForTest({});
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<DevServiceProcess> svc_;
  std::string token_;
};

TEST_F(ExitServiceTest, PlanAndDeviceNameTheExits) {
  auto exits = svc_->exits();
  ASSERT_TRUE(exits.ok()) << exits.error().message();
  ASSERT_EQ(exits->size(), 2u);
  const Json& fra = (*exits)[0];
  const Json& ams = (*exits)[1];
  // Neither spec gives a private_key, so each exit generates its own fresh 32-byte key, and the
  // two keys differ.
  EXPECT_EQ(base64Decode(fra["public_key"].get<std::string>())->size(), 32u);
  EXPECT_NE(fra["public_key"], ams["public_key"]);

  Json plan;
  ASSERT_FALSE(api::call(Context(), "GET", "/api/plan", token_, nullptr, &plan));
  int served = 0;
  for (const auto& r : plan["routes"]) {
    SCOPED_TRACE(r["id"].get<std::string>());
    // A route belongs to an exit either because it names de-fra as its exit (the default rule) or
    // because nl-ams lists its id. Routes belonging to no exit must not carry de-fra's real key.
    const Json* x = r["exit"] == "de-fra" ? &fra : r["id"] == "ir-teh>nl-ams" ? &ams : nullptr;
    if (!x) {
      EXPECT_NE(r["exit_pubkey"], fra["public_key"]);
      continue;
    }
    served++;
    EXPECT_EQ(r["endpoint"], (*x)["endpoint"]);
    EXPECT_EQ(r["exit_pubkey"], (*x)["public_key"]);
  }
  EXPECT_GE(served, 4);  // three iran routes and the direct one to de-fra, one to nl-ams

  Json dev;
  // Registers a device under a dummy 32-byte key. The configuration that comes back must name the
  // first exit, its server address and the device's /32 tunnel address.
  Json body = {{"public_key", base64Encode(Bytes(32, 7))}, {"name", "pc"}};
  ASSERT_FALSE(api::call(Context(), "POST", "/api/device", token_, &body, &dev));
  EXPECT_EQ(dev["endpoint"], fra["endpoint"]);
  EXPECT_EQ(dev["server_public_key"], fra["public_key"]);
  EXPECT_EQ(dev["server_address"], "10.66.66.1");
  EXPECT_EQ(dev["address"], Json::array({"10.66.66.2/32"}));
  EXPECT_EQ(dev["mtu"], 1420);
  EXPECT_EQ(dev["keepalive"], 25);
}

TEST_F(ExitServiceTest, ReportsAndImpairmentsThroughAdministration) {
  // A well-formed report is accepted. A string for tunnel_ms is refused as malformed. A call
  // without a token fails (a true error).
  Json report = {{"route", "ir-teh>de-fra"}, {"entry_ms", 41.5}, {"tunnel_ms", 63}};
  ASSERT_FALSE(api::call(Context(), "POST", "/api/report", token_, &report, nullptr));
  Json malformed = {{"route", "ir-teh>de-fra"}, {"tunnel_ms", "fast"}};
  Error e = api::call(Context(), "POST", "/api/report", token_, &malformed, nullptr);
  EXPECT_EQ(e.message(), "Malformed request.");
  EXPECT_TRUE(api::call(Context(), "POST", "/api/report", "", &report, nullptr));
  auto reports = svc_->reports();
  ASSERT_TRUE(reports.ok()) << reports.error().message();
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0]["route"], "ir-teh>de-fra");
  EXPECT_EQ((*reports)[0]["entry_ms"], 41.5);
  EXPECT_EQ((*reports)[0]["tunnel_ms"], 63);
  EXPECT_EQ((*reports)[0]["user"], "exa");

  // Impairments are replaced whole; a bad one changes nothing.
  ASSERT_FALSE(svc_->setExit({{"name", "nl-ams"}, {"loss", 0.5}, {"dns", "nxdomain"}}));
  EXPECT_TRUE(svc_->setExit({{"name", "nl-ams"}, {"loss", 2}}));
  EXPECT_TRUE(svc_->setExit({{"name", "nowhere"}}));
  auto exits = svc_->exits();
  ASSERT_TRUE(exits.ok());
  const Json& im = (*exits)[1]["impairments"];
  EXPECT_EQ(im["loss"], 0.5);
  EXPECT_EQ(im["dns"], "nxdomain");
  EXPECT_EQ(im["delay_ms"], 0);
}

}  // namespace
}  // namespace kelvor::dev
