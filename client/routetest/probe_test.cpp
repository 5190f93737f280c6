// The path probe against the substitute service's exit servers on loopback: real WireGuard
// handshakes, real sockets, one exit per outcome, probed side by side.
#include "client/routetest/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "client/api/client.h"
#include "devservice/harness.h"
#include "internal/base/encoding.h"
#include "wireguard/keys.h"

namespace kelvor::routetest {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh service process with seven exits, a new account and a registered device.
// dev_ holds the address and server address the service assigned, and routes_ holds one route per
// exit, keyed by exit name.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps overlapping runs from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() / ("kelvor-probe-" + hexEncode(randomBytes(6)));
    std::filesystem::create_directories(dir_);
    dev::DevServiceProcess::options opt;
    opt.endpoints = 1;
    // Each exit is set up to produce one of classify's verdicts; the names are the keys the tests
    // read back.
    opt.exits = R"({"exits": [
      {"name": "good", "delay_ms": 2},
      {"name": "lossy", "delay_ms": 2, "drop_every": 20},
      {"name": "spiky", "delay_ms": 2, "spike_every": 10, "spike_ms": 37},
      {"name": "narrow", "max_packet": 1300},
      {"name": "nodns", "dns": "withhold"},
      {"name": "blackhole", "loss": 1},
      {"name": "silent", "silent": true}]})";
    auto p = dev::DevServiceProcess::start(dir_.string(), opt);
    ASSERT_TRUE(p.ok()) << p.error().message();
    svc_ = std::move(p).value();
    // Points the API client at this service for the test; TearDown resets it before stopping the
    // service.
    api::setServersForTest(svc_->serverRecord());
    Json body = {{"username", "prober"}, {"password", "password-1"}, {"code", "KELVOR-DEMO"}};
    Json out;
    ASSERT_FALSE(api::call(Context(), "POST", "/api/signup", "", &body, &out));
    // The private key is kept in Base64, the form probePath takes; only its public half goes to
    // the service.
    wg::Key priv = wg::generatePrivateKey();
    priv_ = wg::keyToBase64(priv);
    Json reg = {{"public_key", wg::keyToBase64(wg::publicKey(priv))}, {"name", "pc"}};
    Json cfg;
    const std::string token = out["token"];
    ASSERT_FALSE(api::call(Context(), "POST", "/api/device", token, &reg, &cfg));
    dev_.Address = cfg["address"].get<std::vector<std::string>>();
    dev_.ServerAddress = cfg["server_address"];
    auto exits = svc_->exits();
    ASSERT_TRUE(exits.ok()) << exits.error().message();
    for (const auto& x : *exits) {
      routes::planRoute r;
      r.ID = "ir-teh>" + x["name"].get<std::string>();
      r.Endpoint = x["endpoint"];
      r.ExitPubkey = x["public_key"];
      routes_[x["name"]] = r;
    }
  }
  void TearDown() override {
    api::setServersForTest({});
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<dev::DevServiceProcess> svc_;
  std::string priv_;
  probeDevice dev_;
  std::map<std::string, routes::planRoute> routes_;
};

TEST_F(ProbeTest, OneRoutePerQuality) {
  probeTiming timing;
  timing.handshakeWait = 1500ms;  // only the silent exit waits it out
  std::map<std::string, std::future<routes::pathResult>> runs;
  for (const auto& [name, route] : routes_) {
    // The route is copied into each task, while priv_, dev_ and timing are shared by reference.
    // Every future is waited on below, before any of them goes out of scope.
    runs[name] = std::async(std::launch::async, [&, r = route] {
      return probePath(Context(), priv_, dev_, r, timing);
    });
  }
  std::map<std::string, routes::pathResult> got;
  for (auto& [name, f] : runs) got[name] = f.get();

  const auto& good = got["good"];
  EXPECT_EQ(good.State, "passed") << good.Reason;
  EXPECT_EQ(good.Reason, "Short tunnel and internet UDP test passed.");
  EXPECT_TRUE(good.Handshake);
  // Twenty small, ten large and four DNS requests: the per-kind counts that buildRequests
  // produces.
  EXPECT_EQ(good.Sent, 20);
  EXPECT_EQ(good.Received, 20);
  EXPECT_EQ(good.LargeSent, 10);
  EXPECT_EQ(good.LargeReceived, 10);
  EXPECT_EQ(good.DNSSent, 4);
  EXPECT_EQ(good.DNSReceived, 4);
  EXPECT_EQ(good.Loss, 0);
  EXPECT_GE(good.RTT, 2);
  EXPECT_EQ(good.Mode, "iran");
  EXPECT_EQ(good.ExitKey, routes_["good"].ExitPubkey);
  EXPECT_EQ(good.Endpoint, routes_["good"].Endpoint);

  const auto& lossy = got["lossy"];
  EXPECT_EQ(lossy.State, "unstable");
  EXPECT_EQ(lossy.Reason, "Loss or ping spikes during the short test.");
  // One of the 20 small echoes is lost, so Loss is 1/20 = 0.05, and Received below Sent rules out
  // a pass.
  EXPECT_EQ(lossy.Received, 19);
  EXPECT_NEAR(lossy.Loss, 0.05, 1e-9);

  const auto& spiky = got["spiky"];
  EXPECT_EQ(spiky.State, "unstable");
  EXPECT_EQ(spiky.Received, 20);
  // Jitter alone would pass; the verdict comes from the spike rule, because P95, the 19th smallest
  // of 20 samples, sits more than kPassSpikeMs above RTT.
  EXPECT_LE(spiky.Jitter, kPassJitterMs);
  EXPECT_GT(spiky.P95 - spiky.RTT, kPassSpikeMs);

  const auto& narrow = got["narrow"];
  // The exit's max_packet of 1300 is under kLargeSize, so every small echo returns but no large
  // one does. The LargeReceived check therefore fires before DNS is looked at.
  EXPECT_EQ(narrow.State, "failed");
  EXPECT_EQ(narrow.Reason,
            "Small packets return; large packets fail. Packet-size problem suspected.");
  EXPECT_EQ(narrow.Received, 20);
  EXPECT_EQ(narrow.LargeSent, 10);
  EXPECT_EQ(narrow.LargeReceived, 0);
  EXPECT_EQ(narrow.PacketSize, 1360);

  EXPECT_EQ(got["nodns"].State, "failed");
  EXPECT_EQ(got["nodns"].Reason, "Tunnel responds, but internet UDP/DNS did not return.");
  EXPECT_EQ(got["nodns"].DNSSent, 4);

  // The handshake completes but no tunnel data returns, so Received is 0 and Loss is 1.
  EXPECT_EQ(got["blackhole"].State, "failed");
  EXPECT_EQ(got["blackhole"].Reason, "Handshake succeeded, but tunnel data did not return.");
  EXPECT_TRUE(got["blackhole"].Handshake);
  EXPECT_EQ(got["blackhole"].Loss, 1);

  const auto& silent = got["silent"];
  // With no handshake the probe never sends, and -1 marks RTT, P95, loss and jitter as unmeasured,
  // both in the result and in its JSON.
  EXPECT_EQ(silent.State, "failed");
  EXPECT_EQ(silent.Reason, "No WireGuard reply from this PC.");
  EXPECT_FALSE(silent.Handshake);
  EXPECT_EQ(silent.Sent, 0);
  EXPECT_EQ(silent.RTT, -1);
  EXPECT_EQ(silent.P95, -1);
  EXPECT_EQ(silent.Loss, -1);
  EXPECT_EQ(silent.Jitter, -1);
  Json j = silent;
  EXPECT_EQ(j["samples"], 0);
  EXPECT_EQ(j["rtt_ms"], -1);
}

// A UDP socket on loopback that stands in for an exit and only counts what reaches it.
struct udpSink {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  std::string endpoint;
  // Binds port 0 on loopback, so the kernel picks a free port, which endpoint then reports.
  udpSink() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    endpoint = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~udpSink() { ::close(fd); }
  // The socket is nonblocking, so recv fails at once when nothing is queued; this reports whether
  // a datagram is waiting without blocking.
  bool gotDatagram() {
    char b[2048];
    return ::recv(fd, b, sizeof b, 0) >= 0;
  }
};

TEST_F(ProbeTest, RefusalsAndCancellation) {
  udpSink sink;
  // Every run in the cases below targets the sink, so a datagram arriving there shows that a probe
  // got as far as sending.
  routes::planRoute bad = routes_["good"];
  bad.Endpoint = sink.endpoint;
  struct Case {
    const char* name;
    std::string priv, exitKey;
    probeDevice dev;
    std::string reason;
  };
  const std::string key = bad.ExitPubkey;
  const Case cases[] = {
      {"exit key of 31 bytes", priv_, base64Encode(Bytes(31, 1)), dev_, "Invalid tunnel identity."},
      {"exit key not Base64", priv_, "not-a-key", dev_, "Invalid tunnel identity."},
      {"private key empty", "", key, dev_, "Invalid tunnel identity."},
      {"no IPv4 address",
       priv_,
       key,
       {{"fd00::2/128", "10.66.66.2"}, "10.66.66.1"},
       "Invalid tunnel address."},
      {"server address IPv6", priv_, key, {dev_.Address, "fd00::1"}, "Invalid tunnel address."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bad.ExitPubkey = c.exitKey;
    auto r = probePath(Context(), c.priv, c.dev, bad);
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_FALSE(r.Handshake);
    // The exit key is copied into the result even when it was rejected.
    EXPECT_EQ(r.ExitKey, c.exitKey);
  }
  // An endpoint the device cannot take is a configuration failure, still before any packet.
  bad.ExitPubkey = key;
  // The device rejects this endpoint in ipcSet, so the probe stops at configuration.
  bad.Endpoint = "exit.example:51820";
  auto unusable = probePath(Context(), priv_, dev_, bad);
  EXPECT_EQ(unusable.Reason, "Could not configure tunnel test.");
  bad.Endpoint = sink.endpoint;

  // The second address that parses is the one used when the first is not IPv4.
  bad.ExitPubkey = key;
  probeTiming quick;
  quick.handshakeWait = 300ms;
  auto r =
      probePath(Context(), priv_, {{"fd00::2/128", "10.66.66.2/32"}, "10.66.66.1"}, bad, quick);
  EXPECT_EQ(r.Reason, "No WireGuard reply from this PC.");
  EXPECT_TRUE(sink.gotDatagram());  // only this last run sent anything
  // Drains what this run sent, so later checks start from an empty queue.
  while (sink.gotDatagram()) {
  }

  // Cancelled before and during the handshake wait.
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  // Already cancelled, so probePath returns at its first check without building a device.
  r = probePath(ctx, priv_, dev_, routes_["silent"]);
  EXPECT_EQ(r.State, "cancelled");
  EXPECT_EQ(r.Reason, "Test cancelled.");
  EXPECT_FALSE(sink.gotDatagram());
  auto [ctx2, cancel2] = withCancel(Context());
  // Cancels 150 ms in, while the silent exit keeps the probe in its handshake wait; the poll sleep
  // notices and the probe stops.
  std::thread later([c = cancel2] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  auto started = std::chrono::steady_clock::now();
  r = probePath(ctx2, priv_, dev_, routes_["silent"]);
  later.join();
  EXPECT_EQ(r.State, "cancelled");
  EXPECT_EQ(r.Reason, "Test cancelled.");
  EXPECT_FALSE(r.Handshake);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // well before the 7 s wait
}

}  // namespace
}  // namespace kelvor::routetest
