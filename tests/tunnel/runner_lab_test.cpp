// The tunnel runner in a namespace of its own: a good configuration brings up the adapter with
// its address, MTU and routes (the endpoint kept on its old path) and takes all of it away on
// the stop; bad files and texts stop it with the right code and leave nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "client/core/testenv.h"
#include "client/tunnel/adapter.h"
#include "client/tunnel/config.h"
#include "client/tunnel/runner.h"
#include "client/tunnel/service.h"
#include "platform/fileio.h"
#include "platform/protect.h"
#include "tests/routes/netns_lab.h"

namespace kelvor::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// kPeer goes into the device configuration as the server key, and the "bad key" case finds that
// same text in the built configuration to replace it. kKey is passed as the first argument of
// every buildConfig call.
const std::string kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPeer = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// Returns the command's standard output, with standard error thrown away. A command that cannot
// start or that fails gives whatever it printed, often an empty string, and the tests read "" as
// "no such link".
std::string run(const std::string& cmd) {
  FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[512];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  return out;
}

// Each test gets a network namespace from the lab, a temp root with an adapter library folder and
// a data folder, and a machine-scope key-file protection. It also gets a default device
// configuration that a test may change before writeFile.
class RunnerLab : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    // Skipping comes first, so without root or the ip tool nothing else is set up.
    if (!testlab::NetnsLab::available()) GTEST_SKIP() << "needs root and ip";
    TempRoot::SetUp();
    ns = lab.add("kr");
    ASSERT_FALSE(ns.empty());
    // A way out of the namespace for the endpoint: a veth pair with a default route.
    ASSERT_TRUE(lab.ip(ns, "link add v0 type veth peer name v1"));
    ASSERT_TRUE(lab.ip(ns, "addr add 10.77.0.1/24 dev v0"));
    ASSERT_TRUE(lab.ip(ns, "link set v0 up"));
    ASSERT_TRUE(lab.ip(ns, "link set v1 up"));
    ASSERT_TRUE(lab.ip(ns, "route add default via 10.77.0.2"));
    libDir = (root / "bin").string();
    fs::create_directories(libDir);
    // An empty error means success. The "no adapter library" case later removes wireguard.dll from
    // this same folder.
    ASSERT_FALSE(ensureDLL(libDir));
    fs::create_directories(root / "data");
    configPath = (root / "data" / "Kelvor.conf.dpapi").string();
    // Files are sealed with this key by default, and the runner gets it through opt.machine, so a
    // file sealed with another key file does not load.
    machine = platform::newKeyFileProtection(platform::ProtectScope::kMachine,
                                             (root / "machine.key").string(), "this-machine");
    dev.Address = {"10.66.66.2/32"};
    dev.MTU = 1360;
    dev.ServerPublicKey = kPeer;
    dev.Endpoint = "10.99.0.5:51820";
    dev.AllowedIPs = {"0.0.0.0/0"};
    dev.Keepalive = 25;
  }

  // Seals the text under `description` with `with`, or with the machine protection when `with` is
  // null. The sealed text then replaces configPath with mode 0600.
  void writeFile(const std::string& description, const std::string& text,
                 platform::DataProtection* with = nullptr) {
    auto blob = protectConfig(with ? *with : *machine, description, text);
    ASSERT_TRUE(blob.ok());
    ASSERT_FALSE(platform::writeThenRename(
        configPath, std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()),
        0600));
  }

  // Uses `ip -n` from outside the namespace, so it works both inside whileUp and after runInLab
  // has returned.
  std::string ipIn(const std::string& args) { return run("ip -n " + ns + " " + args); }

  // Runs the runner in the namespace; once it reports running, `whileUp` looks at the tunnel
  // and the stop control follows. A runner that fails returns without reporting.
  uint32_t runInLab(const std::function<void()>& whileUp) {
    // After the join the runner's result always overwrites this, so 999 is left only when runIn
    // never ran the body.
    uint32_t code = 999;
    bool entered = lab.runIn(ns, [&] {
      auto [stop, cancel] = withCancel(Context());
      std::mutex mu;
      std::condition_variable cv;
      bool up = false, done = false;
      runnerOptions opt;
      opt.libraryFolder = libDir;
      opt.machine = machine.get();
      // Runs on the runner's thread. Setting `up` under mu and notifying is what wakes the wait
      // below.
      opt.running = [&] {
        std::lock_guard lk(mu);
        up = true;
        cv.notify_all();
      };
      // Setting done after runTunnel returns ends the wait early when the runner fails before it
      // reports running.
      std::thread runner([&, stop = stop] {
        uint32_t c = runTunnel(configPath, stop, opt);
        std::lock_guard lk(mu);
        code = c;
        done = true;
        cv.notify_all();
      });
      bool sawUp;
      {
        std::unique_lock lk(mu);
        // Waits at most 20 s. On failure `done` ends the wait with sawUp false, so whileUp is
        // skipped; this is how the bad-input cases see no "up".
        cv.wait_for(lk, 20s, [&] { return up || done; });
        sawUp = up;
      }
      if (sawUp && whileUp) whileUp();
      // The cancel happens on every path, including a timeout. join then returns only once
      // runTunnel has reacted to the stop and returned.
      cancel();
      runner.join();
    });
    EXPECT_TRUE(entered);
    return code;
  }

  testlab::NetnsLab lab;
  std::string ns, libDir, configPath;
  std::unique_ptr<platform::DataProtection> machine;
  deviceConfig dev;
};

TEST_F(RunnerLab, UpWithRoutesAndAllGoneOnStop) {
  writeFile("Kelvor", buildConfig(kKey, dev));
  std::string addr, link, routes, sock;
  uint32_t code = runInLab([&] {
    addr = ipIn("-o addr show dev Kelvor");
    link = ipIn("-o link show dev Kelvor");
    routes = ipIn("route show");
    // The adapter's socket is looked up beside the configuration, from the data folder and the
    // tunnel name.
    sock = fs::exists(adapterSocketPath((root / "data").string(), "Kelvor")) ? "yes" : "no";
  });
  EXPECT_EQ(code, 0u);
  EXPECT_NE(addr.find("inet 10.66.66.2/32"), std::string::npos) << addr;
  EXPECT_NE(link.find("mtu 1360"), std::string::npos) << link;
  EXPECT_NE(routes.find("0.0.0.0/1 dev Kelvor"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1 dev Kelvor"), std::string::npos) << routes;
  // Longest-prefix matching keeps the endpoint's host route ahead of the two /1 routes, so its
  // packets still leave through v0 and not through the tunnel.
  EXPECT_NE(routes.find("10.99.0.5 via 10.77.0.2 dev v0"), std::string::npos) << routes;
  EXPECT_EQ(sock, "yes");
  // Everything it added has gone.
  EXPECT_EQ(ipIn("-o link show dev Kelvor"), "");
  EXPECT_EQ(ipIn("route show").find("10.99.0.5"), std::string::npos);
  EXPECT_FALSE(fs::exists(adapterSocketPath((root / "data").string(), "Kelvor")));
}

// Run in a child process by KilledRunnerLeavesNoEndpointRoute: runs the tunnel of the file
// named in the environment, says "up" on standard output once it runs, and waits to be killed.
TEST(RunnerHolder, RunUntilKilled) {
  const char* config = std::getenv("KELVOR_RUNNER_CONFIG");
  // In ordinary test runs the variable is unset, so this test only does its work when started by
  // KilledRunnerLeavesNoEndpointRoute.
  if (!config) GTEST_SKIP() << "only as the runner's process";
  auto machine = platform::newKeyFileProtection(platform::ProtectScope::kMachine,
                                                std::getenv("KELVOR_RUNNER_KEY"), "this-machine");
  runnerOptions opt;
  opt.libraryFolder = std::getenv("KELVOR_RUNNER_LIB");
  opt.machine = machine.get();
  // Standard output is a pipe here, so without the flush "up" could stay buffered while the parent
  // blocks reading it.
  opt.running = [] {
    std::printf("up\n");
    std::fflush(stdout);
  };
  (void)runTunnel(config, Context(), opt);
}

// The runner is killed outright with its whole process group: the adapter and its routes go
// with the process, and the route that kept the endpoint on its old path goes too.
TEST_F(RunnerLab, KilledRunnerLeavesNoEndpointRoute) {
  writeFile("Kelvor", buildConfig(kKey, dev));
  std::string routesUp;
  bool entered = lab.runIn(ns, [&] {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The fork happens inside runIn, so the child starts in the lab namespace. It puts itself in
    // its own process group, so kill(-pid) reaches it and whatever it starts, and it re-executes
    // this test binary filtered to RunnerHolder.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::setenv("KELVOR_RUNNER_CONFIG", configPath.c_str(), 1);
      ::setenv("KELVOR_RUNNER_KEY", (root / "machine.key").c_str(), 1);
      ::setenv("KELVOR_RUNNER_LIB", libDir.c_str(), 1);
      ::execl("/proc/self/exe", "runner", "--gtest_filter=RunnerHolder.RunUntilKilled", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Reads one byte at a time until "up\n" arrives or the pipe ends. The parent closed its own
    // write end, so a child that exits early gives end of file instead of a hang.
    std::string said;
    char c;
    while (said.find("up\n") == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
    ::close(out[0]);
    routesUp = ipIn("route show");
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_NE(said.find("up\n"), std::string::npos) << said;
  });
  ASSERT_TRUE(entered);
  // Shows that the endpoint route existed while the runner was up, so its absence later means it
  // was removed.
  EXPECT_NE(routesUp.find("10.99.0.5 via 10.77.0.2 dev v0"), std::string::npos) << routesUp;
  std::string left;
  // Allows up to 500 × 10 ms = 5 s after the process is reaped for the route to go.
  for (int i = 0; i < 500; i++) {
    left = ipIn("route show");
    if (left.find("10.99.0.5") == std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left.find("10.99.0.5"), std::string::npos) << left;
  EXPECT_EQ(ipIn("-o link show dev Kelvor"), "");
}

TEST_F(RunnerLab, TableOffAddsNoRoutes) {
  // With TableOff the runner still comes up and returns 0, but it adds neither the /1 routes nor
  // the endpoint route.
  dev.TableOff = true;
  writeFile("Kelvor", buildConfig(kKey, dev));
  std::string routes;
  EXPECT_EQ(runInLab([&] { routes = ipIn("route show"); }), 0u);
  EXPECT_EQ(routes.find("dev Kelvor"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("10.99.0.5"), std::string::npos) << routes;
}

TEST_F(RunnerLab, BadInputStopsWithItsCodeAndLeavesNothing) {
  auto foreign = platform::newKeyFileProtection(platform::ProtectScope::kMachine,
                                                (root / "other.key").string(), "other-machine");
  std::string good = buildConfig(kKey, dev);
  // Replaces the first match in the good text. `from` must occur, since replace at npos throws
  // std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::function<void()> write;
    uint32_t code;
  } cases[] = {
      {"damaged file",
       [&] { ASSERT_FALSE(platform::writeThenRename(configPath, "garbage", 0600)); },
       kRunnerLoadConfig},
      {"another machine's file", [&] { writeFile("Kelvor", good, foreign.get()); },
       kRunnerLoadConfig},
      {"description not the tunnel name", [&] { writeFile("Other", good); }, kRunnerLoadConfig},
      {"bad key", [&] { writeFile("Kelvor", replaced(kPeer, "not-a-key")); }, kRunnerLoadConfig},
      {"bad address", [&] { writeFile("Kelvor", replaced("10.66.66.2/32", "10.66.666.2/32")); },
       kRunnerLoadConfig},
      {"host name endpoint",
       [&] { writeFile("Kelvor", replaced("10.99.0.5:51820", "exit.example:51820")); },
       kRunnerDNSLookup},
      {"no adapter library",
       [&] {
         // A good file with the library removed. This case is last, so every earlier case still
         // has the library.
         writeFile("Kelvor", good);
         fs::remove(fs::path(libDir) / "wireguard.dll");
       },
       kRunnerCreateAdapter},
  };
  // Each case overwrites configPath before it runs. whileUp sets sawUp only if the runner reported
  // running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    bool sawUp = false;
    EXPECT_EQ(runInLab([&] { sawUp = true; }), c.code);
    EXPECT_FALSE(sawUp);
    // A failed start must leave neither the adapter nor an endpoint route behind.
    EXPECT_EQ(ipIn("-o link show dev Kelvor"), "");
    EXPECT_EQ(ipIn("route show").find("10.99.0.5"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvor::tunnel
