// Bridge figures: Info round trips per second over the loopback bridge (one client, eight
// clients), and the time from starting Kelvor.exe in headless mode to its bridge answering.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/core/app.h"
#include "client/core/bridge.h"
#include "client/core/operations.h"
#include "internal/base/json.h"
#include "internal/base/log.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Creates a fresh directory and returns a copy of its path before tmpl goes out of scope. A failed
// mkdtemp aborts the whole run.
fs::path tempRoot() {
  char tmpl[] = "/tmp/kelvor-bridge-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  return tmpl;
}

// Runs the given number of clients against the bridge until the deadline. It returns completed
// calls divided by the nominal duration d, not by the span actually measured.
double infoRoundTrips(int port, const std::string& secret, int clients, std::chrono::seconds d) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  auto end = Clock::now() + d;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      // Each thread owns a keep-alive client, so it reuses one connection instead of opening one
      // per call.
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      httplib::Headers h = {{"Authorization", "Bearer " + secret}};
      // A call started just before end still completes and counts, so a thread can overrun the
      // deadline by one round trip.
      while (Clock::now() < end) {
        auto res = c.Post("/bridge/call", h, R"({"method":"Info","args":[]})", "application/json");
        if (!res || res->status != 200) {
          // The first failed or non-200 answer ends only that thread; the others keep running, and
          // the rate is still divided by the full d.
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "a call failed\n");
  return static_cast<double>(done) / std::chrono::duration<double>(d).count();
}

void benchRoundTrips() {
  fs::path root = tempRoot();
  // Every one of these variables is pointed at the temporary root before App is built, so any path
  // App derives from them lies under that root.
  for (const char* var : {"LOCALAPPDATA", "APPDATA", "PROGRAMDATA", "TEMP"}) {
    ::setenv(var, root.c_str(), 1);
  }
  kelvor::core::AppConfig cfg;
  cfg.exe = (root / "Kelvor.exe").string();
  kelvor::core::App app(std::move(cfg));
  kelvor::core::OperationTable ops;
  kelvor::core::Bridge bridge(app, ops);
  if (auto err = bridge.start()) {
    std::fprintf(stderr, "bridge: %s\n", err.message().c_str());
    return;
  }
  // The same bridge serves both passes, first with one client and then with eight.
  for (int clients : {1, 8}) {
    double rate = infoRoundTrips(bridge.port(), bridge.secret(), clients, 3s);
    std::printf("bridge Info round trips, %d client%s (keep-alive): %.0f/s\n", clients,
                clients == 1 ? "" : "s", rate);
  }
  bridge.stop();
  fs::remove_all(root);
}

// Starts Kelvor.exe headless and measures until its bridge file exists and its page answers.
void benchStartToListening() {
  fs::path exe = fs::path(KELVOR_BINARY_DIR) / "bin" / "Kelvor.exe";
  if (!fs::exists(exe)) {
    std::printf("process start to bridge listening: skipped (%s not built)\n", exe.c_str());
    return;
  }
  std::vector<double> ms;
  for (int run = 0; run < 7; ++run) {
    fs::path root = tempRoot();
    fs::create_directories(root / "runtime");
    // The replace option leaves the runtime folder with owner permissions only, mode 0700.
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    fs::path bridgeFile = root / "bridge.json";
    // This list is the child's entire environment and nothing is inherited, which is why PATH is
    // set explicitly.
    std::vector<std::string> env = {
        "KELVOR_PORTABLE=1",
        "KELVOR_DEV_SHELL=headless",
        "KELVOR_DEV_BRIDGE_FILE=" + bridgeFile.string(),
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        "LOCALAPPDATA=" + (root / "local").string(),
        "APPDATA=" + (root / "roaming").string(),
        "PROGRAMDATA=" + (root / "programdata").string(),
        "ProgramFiles=" + (root / "programfiles").string(),
        "TEMP=" + (root / "temp").string(),
        "PATH=/usr/bin:/bin",
    };
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stderr goes to /dev/null so its messages stay out of the report.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    auto started = Clock::now();
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv, cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      std::printf("process start to bridge listening: cannot start %s\n", path.c_str());
      return;
    }
    bool answered = false;
    while (Clock::now() - started < 30s) {
      // The file can appear before it is fully written. Until it decodes, the loop keeps polling
      // every millisecond, up to 30 seconds.
      if (fs::exists(bridgeFile)) {
        std::ifstream in(bridgeFile);
        std::stringstream ss;
        ss << in.rdbuf();
        auto doc = kelvor::decodeDocument(ss.str());
        if (doc.ok()) {
          // Once the document decodes, a single GET decides the run whether or not it returns 200,
          // and the time of that GET is included in took.
          httplib::Client c("127.0.0.1", (*doc)["port"].get<int>());
          auto res = c.Get("/");
          answered = res && res->status == 200;
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    auto took = Clock::now() - started;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The root is removed only after the child has been stopped and reaped.
    fs::remove_all(root);
    // One failed run ends the benchmark without printing any of the runs already measured.
    if (!answered) {
      std::printf("process start to bridge listening: the bridge did not answer\n");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  std::sort(ms.begin(), ms.end());
  // With all seven runs sorted, ms[3] is the median and ms.front() is the fastest.
  std::printf("process start to bridge listening: median %.1f ms, best %.1f ms (%zu runs)\n",
              ms[ms.size() / 2], ms.front(), ms.size());
}

}  // namespace

int main() {
  // Logging to stderr is turned off so library messages do not mix into the printed figures.
  kelvor::setLogToStderr(false);
  benchRoundTrips();
  benchStartToListening();
  return 0;
}
