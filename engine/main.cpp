// kelvor-engine: "run -c <document>" serves the document until SIGTERM or SIGINT;
// "check -c <document>" only parses it; "cleanup" removes the rules, routes and adapter an
// engine that was killed left behind.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/document.h"
#include "engine/engine.h"
#include "engine/netsetup.h"
#include "internal/base/log.h"

using namespace kelvor;

namespace {

int usage() {
  std::fprintf(stderr, "usage: kelvor-engine run|check -c <document> | cleanup\n");
  return 2;
}

Result<engine::Document> load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::format("read %s: %s", path.c_str(), std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return engine::parseDocument(ss.str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "cleanup" && argc == 2) {
    Error e = engine::removeAutoRoute();
    // The adapter's name is the one the documents we are given always use.
    Error a = engine::removeAdapter("KelvorApps");
    if (e || a) {
      logf("cleanup: %s", (e ? e : a).message().c_str());
      return 1;
    }
    return 0;
  }
  if ((cmd != "run" && cmd != "check") || argc != 4 || std::strcmp(argv[2], "-c") != 0) {
    return usage();
  }
  auto doc = load(argv[3]);
  if (!doc.ok()) {
    logf("start: %s", doc.error().message().c_str());
    return 1;
  }
  if (cmd == "check") return 0;

  // Signals are taken by this thread alone, so every other thread runs undisturbed and the
  // clean-up below always runs on the way out.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Every relayed flow holds two sockets and two pipes; the soft default of many systems
  // would cap the engine at a few hundred flows.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }

  engine::Engine eng(std::move(*doc));
  // Segmentation offload can be turned off, for a system where it misbehaves and for tests
  // that check the plain path.
  const char* off = std::getenv("KELVOR_ENGINE_OFFLOADS");
  if (off && std::string(off) == "off") eng.setOffloads(false);
  // Adapter queues, each with its own reader (for measurements and tests).
  if (const char* q = std::getenv("KELVOR_ENGINE_QUEUES")) {
    int n = std::atoi(q);
    if (n >= 1 && n <= 16) eng.setQueues(n);
  }
  // A lower thread ceiling, for tests of what happens when it is reached.
  if (const char* t = std::getenv("KELVOR_ENGINE_MAX_THREADS")) {
    int n = std::atoi(t);
    if (n >= 1) eng.setMaxThreads(n);
  }
  if (Error e = eng.start()) {
    logf("start: %s", e.message().c_str());
    return 1;
  }
  logf("engine started");
  int sig = 0;
  sigwait(&set, &sig);
  logf("engine stopping (signal %d)", sig);
  auto stopping = std::chrono::steady_clock::now();
  eng.stop();
  // Routes, rules and the adapter are gone now. Threads still blocked in a dial or a DNS
  // exchange would hold the exit for seconds more, and nothing they hold outlives the process.
  logf("engine stopped in %lld ms",
       static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - stopping)
                                  .count()));
  std::fflush(nullptr);
  _exit(0);
}
