// The path probe's round trip against `ping` through the connected tunnel: the real Kelvor.exe
// connected to a devservice exit that adds a fixed delay, all inside a network namespace made
// for the run. `ping` measures through the tunnel adapter to the server's address; the probe
// tests the same exit with a second device key (the identity of the connection stays its
// own). Prints both medians and their difference (target: within 0.2 ms). Needs root.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "client/api/client.h"
#include "client/routetest/probe.h"
#include "devservice/harness.h"
#include "tests/routes/netns_lab.h"
#include "tests/tunnel/kelvor_program.h"
#include "wireguard/keys.h"

using namespace kelvor;

namespace {

constexpr int kDelayMs = 20;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Round trips (ms) of `ping` to the address, one per reply line.
std::vector<double> pingTimes(const std::string& address, int count) {
  std::vector<double> out;
  std::string cmd = "ping -n -c " + std::to_string(count) + " -i 0.2 -W 2 " + address;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    const char* t = std::strstr(line, "time=");
    if (t) out.push_back(std::atof(t + 5));
  }
  ::pclose(f);
  return out;
}

}  // namespace

int main() {
  if (!testlab::NetnsLab::available()) {
    std::printf("routetest_rtt: skipped (needs root and ip)\n");
    return 0;
  }
  std::filesystem::path root = testlab::privateKnownFolders();
  testlab::NetnsLab lab;
  std::string ns = lab.add("kr");
  lab.ip(ns, "addr add 198.51.100.7/32 dev lo");
  std::vector<double> pings, probes;
  std::string failure;
  lab.runIn(ns, [&] {
    dev::DevServiceProcess::options opt;
    opt.endpoints = 1;
    opt.hashIterations = 10000;
    opt.exits = R"({"exits": [{"name": "de-fra", "listen": "198.51.100.7", "delay_ms": 20}]})";
    auto svc = dev::DevServiceProcess::start(root.string(), opt);
    if (!svc.ok()) {
      failure = svc.error().message();
      return;
    }
    testlab::KelvorProgram kelvor;
    if (Error err =
            kelvor.start(KELVOR_BINARY_DIR "/bin/Kelvor.exe", root, (*svc)->serverJSONPath())) {
      failure = err.message();
      return;
    }
    if (Error err = kelvor.signUpAndConnect("de-fra")) {
      failure = err.message();
      return;
    }
    auto up = kelvor.waitStatus([](const Json& s) { return s["state"] == "connected"; },
                                std::chrono::seconds(30));
    if (!up.ok()) {
      failure = up.error().message();
      return;
    }

    // A second device of a second account for the probe.
    api::setServersForTest((*svc)->serverRecord());
    Json body = {{"username", "prober"}, {"password", "password-1"}, {"code", "KELVOR-DEMO"}};
    Json out, cfg;
    wg::Key priv = wg::generatePrivateKey();
    Json reg = {{"public_key", wg::keyToBase64(wg::publicKey(priv))}, {"name", "bench"}};
    auto exits = (*svc)->exits();
    if (Error err = api::call(Context(), "POST", "/api/signup", "", &body, &out)) {
      failure = err.message();
    } else if (Error e2 = api::call(Context(), "POST", "/api/device",
                                    out["token"].get<std::string>(), &reg, &cfg)) {
      failure = e2.message();
    } else if (!exits.ok()) {
      failure = exits.error().message();
    }
    api::setServersForTest({});
    if (failure.empty()) {
      routetest::probeDevice dev{cfg["address"].get<std::vector<std::string>>(),
                                 cfg["server_address"]};
      routes::planRoute route;
      route.Mode = "direct";
      route.ID = "direct>de-fra";
      route.Endpoint = (*exits)[0]["endpoint"];
      route.ExitPubkey = (*exits)[0]["public_key"];
      for (int round = 0; round < 3; ++round) {
        pings.push_back(median(pingTimes(cfg["server_address"], 20)));
        routes::pathResult r = routetest::probePath(Context(), wg::keyToBase64(priv), dev, route);
        probes.push_back(r.RTT);
      }
    }
    (void)kelvor.page("Disconnect");
    kelvor.stop();
  });
  std::filesystem::remove_all(root);
  if (!failure.empty()) {
    std::printf("routetest_rtt: failed: %s\n", failure.c_str());
    return 1;
  }
  for (size_t i = 0; i < pings.size(); i++) {
    std::printf("round %zu: ping median %.3f ms, probe median %.3f ms\n", i + 1, pings[i],
                probes[i]);
  }
  double p = median(pings), q = median(probes);
  std::printf(
      "routetest_rtt: exit delay %d ms; ping %.3f ms, probe %.3f ms, difference %.3f ms "
      "(target within 0.2 ms)\n",
      kDelayMs, p, q, q - p);
  return 0;
}
