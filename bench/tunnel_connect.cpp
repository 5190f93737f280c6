// Time from Connect to "connected": the real Kelvor.exe (headless) against devservice with one
// exit peer, all inside a network namespace made for the run. Five rounds of Connect, wait for
// the handshake in the status stream, Disconnect; prints each and the median. Needs root.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "devservice/harness.h"
#include "tests/routes/netns_lab.h"
#include "tests/tunnel/kelvor_program.h"

using namespace kelvor;

int main() {
  if (!testlab::NetnsLab::available()) {
    std::printf("tunnel_connect: skipped (needs root and ip)\n");
    return 0;
  }
  std::filesystem::path root = testlab::privateKnownFolders();
  testlab::NetnsLab lab;
  std::string ns = lab.add("kb");
  lab.ip(ns, "addr add 198.51.100.7/32 dev lo");  // a public-looking exit address, only in here
  // A normal uplink with a default route, which the app router of every connect binds its
  // direct traffic to: a veth pair whose both ends stay in the namespace.
  lab.ip(ns, "link add up0 type veth peer name up0p");
  lab.ip(ns, "link set up0p up");
  lab.ip(ns, "addr add 192.0.2.2/24 dev up0");
  lab.ip(ns, "link set up0 up");
  lab.ip(ns, "route add default via 192.0.2.1 dev up0");
  std::vector<double> ms, called;  // to "connected"; until Connect returned
  std::string failure;
  lab.runIn(ns, [&] {
    dev::DevServiceProcess::options opt;
    opt.endpoints = 1;
    opt.hashIterations = 10000;
    opt.exits = R"({"exits": [{"name": "de-fra", "listen": "198.51.100.7"}]})";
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
    for (int round = 0; round < 5; round++) {
      auto t0 = std::chrono::steady_clock::now();
      Error err = round == 0 ? kelvor.signUpAndConnect("de-fra") : kelvor.page("Connect").error();
      if (err) {
        failure = err.message();
        break;
      }
      called.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      auto up = kelvor.waitStatus([](const Json& s) { return s["state"] == "connected"; },
                                  std::chrono::seconds(30));
      if (!up.ok()) {
        failure = up.error().message();
        break;
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      (void)kelvor.page("Disconnect");
    }
    kelvor.stop();
  });
  std::filesystem::remove_all(root);
  if (!failure.empty()) {
    std::printf("tunnel_connect: failed: %s\n", failure.c_str());
    return 1;
  }
  for (size_t i = 0; i < ms.size(); i++)
    std::printf("connect to connected, round %zu: %.0f ms (Connect returned after %.0f ms)\n",
                i + 1, ms[i], called[i]);
  std::sort(ms.begin(), ms.end());
  std::printf("connect to connected, median of %zu: %.0f ms\n", ms.size(), ms[ms.size() / 2]);
  return 0;
}
