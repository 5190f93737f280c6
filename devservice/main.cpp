// devservice: the substitute Kelvor service for the demo and the tests. See README.md.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/api/server_info.h"
#include "devservice/exit_server.h"
#include "devservice/notifications.h"
#include "devservice/plan.h"
#include "devservice/releases.h"
#include "devservice/service.h"
#include "devservice/tls.h"
#include "devservice/world.h"

using namespace kelvor;

namespace {

// The world a fresh state starts with when no --world file is given.
const char* kDemoWorld = R"({
  "invites": [{"code": "KELVOR-DEMO"}],
  "referrals": [{"code": "FRIEND-1GB", "bytes": 1000000000, "valid_days": 30}],
  "credit_codes": [{"code": "DEMO-5GB", "bytes": 5000000000, "valid_days": 30, "uses": 0}]
})";

// Exit status 2 means the arguments were wrong. main also returns 1 for a failure while running.
int usage() {
  std::fprintf(stderr,
               "usage: devservice --state FILE [--identity FILE] [--endpoints N | --ports "
               "P1,P2,...]\n"
               "                  [--server-json FILE] [--info FILE] [--world FILE]\n"
               "                  [--hash-iterations N] [--exits FILE]\n");
  return 2;
}

// ok only reports whether the file opened. An existing empty file reads as "" with ok set to true.
std::string readFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string state, identityPath, serverJSON, infoPath, worldPath, exitsPath;
  int endpoints = 4;
  std::vector<int> ports;
  int iterations = 600000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the following argument and moves i past it, or "" when the flag comes last.
    // "--state" alone therefore leaves state empty and fails the check below.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--state") {
      state = next();
    } else if (a == "--identity") {
      identityPath = next();
    } else if (a == "--endpoints") {
      endpoints = std::atoi(next().c_str());
    } else if (a == "--ports") {
      std::stringstream s(next());
      // Splits on commas, and atoi turns any part that is not a number into 0, which means any
      // free port. When --ports is given it replaces the --endpoints count.
      for (std::string p; std::getline(s, p, ',');) ports.push_back(std::atoi(p.c_str()));
    } else if (a == "--server-json") {
      serverJSON = next();
    } else if (a == "--info") {
      infoPath = next();
    } else if (a == "--world") {
      worldPath = next();
    } else if (a == "--exits") {
      exitsPath = next();
    } else if (a == "--hash-iterations") {
      iterations = std::atoi(next().c_str());
    } else {
      return usage();
    }
  }
  if (state.empty() || endpoints < 1 || endpoints > 16) return usage();
  // The lowest accepted iteration count is 10000. The test harness passes 20000 to keep signups
  // quick.
  if (iterations < 10000) {
    std::fprintf(stderr, "devservice: --hash-iterations must be at least 10000\n");
    return 2;
  }
  if (ports.empty()) ports.assign(endpoints, 0);
  // The identity file sits next to the state by default, for example "s.json" gives "s.json.pem".
  if (identityPath.empty()) identityPath = state + ".pem";

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Threads started later inherit this mask, so only the sigwait at the end receives SIGINT and
  // SIGTERM.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  dev::World world(state, iterations);
  bool fresh = false;
  {
    // Whether the state file exists is decided before load, so a world is seeded only on the first
    // run. Later runs keep their saved state and ignore --world.
    bool exists = false;
    readFile(state, exists);
    fresh = !exists;
  }
  if (Error e = world.load()) {
    std::fprintf(stderr, "devservice: %s\n", e.message().c_str());
    return 1;
  }
  if (fresh) {
    std::string seedText = kDemoWorld;
    if (!worldPath.empty()) {
      bool ok = false;
      seedText = readFile(worldPath, ok);
      if (!ok) {
        std::fprintf(stderr, "devservice: cannot read %s\n", worldPath.c_str());
        return 1;
      }
    }
    auto seed = decodeDocument(seedText);
    // Either a parse error or a seed error stops the program with status 1.
    Error e = seed ? world.seed(*seed) : seed.error();
    if (e) {
      std::fprintf(stderr, "devservice: world: %s\n", e.message().c_str());
      return 1;
    }
  }

  auto id = dev::loadOrCreateIdentity(identityPath);
  if (!id) {
    std::fprintf(stderr, "devservice: %s\n", id.error().message().c_str());
    return 1;
  }
  // Stays null without --exits, and registerPlanHandlers is then given nullptr.
  std::unique_ptr<dev::exitSet> exits;
  if (!exitsPath.empty()) {
    bool ok = false;
    std::string text = readFile(exitsPath, ok);
    // An unreadable file becomes an error here, so all three failures share one message path.
    auto doc = ok ? decodeDocument(text)
                  : Result<Json>(Error::format("cannot read %s", exitsPath.c_str()));
    auto set =
        doc.ok() ? dev::exitSet::start(*doc) : Result<std::unique_ptr<dev::exitSet>>(doc.error());
    if (!set.ok()) {
      std::fprintf(stderr, "devservice: %s\n", set.error().message().c_str());
      return 1;
    }
    exits = std::move(*set);
  }
  auto releaseKey = dev::loadOrCreateReleaseKey(state + ".release.pem");
  if (!releaseKey) {
    std::fprintf(stderr, "devservice: %s\n", releaseKey.error().message().c_str());
    return 1;
  }
  dev::Notifications notices(state + ".notifications.json");
  if (Error e = notices.load()) {
    std::fprintf(stderr, "devservice: %s\n", e.message().c_str());
    return 1;
  }
  dev::Service svc(world, *id);
  dev::registerAccountHandlers(svc);
  dev::registerPlanHandlers(svc, exits.get());
  dev::registerReleaseHandlers(svc, *releaseKey);
  dev::registerNotificationHandlers(svc, notices);
  if (Error e = svc.start(ports)) {
    std::fprintf(stderr, "devservice: %s\n", e.message().c_str());
    return 1;
  }

  auto urls = svc.endpointURLs();
  // The first endpoint URL becomes the primary API and the rest become alternates, next to the pin
  // and a loopback relay.
  api::serverInfo record{urls[0], {urls.begin() + 1, urls.end()}, id->pin, "127.0.0.1"};
  if (!serverJSON.empty()) {
    if (Error e = dev::writeFileAtomic(serverJSON, api::encodeServerInfo(record))) {
      std::fprintf(stderr, "devservice: %s\n", e.message().c_str());
      return 1;
    }
  }
  if (!infoPath.empty()) {
    // Written only after svc.start succeeded. The harness waits for this file, and it carries the
    // admin URL and token it needs.
    Json info = {{"pin", id->pin},
                 {"apis", urls},
                 {"admin", svc.adminURL()},
                 {"admin_token", svc.adminToken()},
                 {"release_key", releaseKey->publicBase64}};
    if (Error e = dev::writeFileAtomic(infoPath, marshal(info))) {
      std::fprintf(stderr, "devservice: %s\n", e.message().c_str());
      return 1;
    }
  }
  std::printf("devservice: pin %s\n", id->pin.c_str());
  for (const auto& u : urls) std::printf("devservice: endpoint %s\n", u.c_str());
  std::printf("devservice: admin %s token %s\n", svc.adminURL().c_str(), svc.adminToken().c_str());
  if (exits) {
    for (const auto& x : exits->describe()) {
      std::printf("devservice: exit %s %s key %s\n", x["name"].get<std::string>().c_str(),
                  x["endpoint"].get<std::string>().c_str(),
                  x["public_key"].get<std::string>().c_str());
    }
  }
  std::printf("devservice: release key %s\n", releaseKey->publicBase64.c_str());
  // The "ready" line is flushed at once because stdout may be a file, such as the harness's log.
  std::printf("devservice: ready\n");
  std::fflush(stdout);

  int sig = 0;
  // Blocks until SIGINT or SIGTERM. Stopping svc first means that no handler still uses exits when
  // it is destroyed on return.
  sigwait(&sigs, &sig);
  svc.stop();
  return 0;
}
