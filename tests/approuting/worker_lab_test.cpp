// The app-router worker against the real engine, in a network namespace of its own: a normal
// uplink and a stand-in tunnel adapter "Kelvor" with the tunnel's address. Serving adds the
// on-link routes, starts the engine, trusts its controller only once the listener is the
// engine's, acknowledges a revision, keeps the DNS rules in step, and on every way out leaves
// no route, rule, adapter or engine behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/approuting/controller_client.h"
#include "client/approuting/worker.h"
#include "client/core/testenv.h"
#include "platform/netinfo.h"
#include "tests/routes/netns_lab.h"

namespace kelvor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace approuting;

class WorkerLab : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    if (!testlab::NetnsLab::available()) GTEST_SKIP() << "needs root and ip";
    TempRoot::SetUp();
    engine_ = fs::canonical(std::string(KELVOR_BINARY_DIR) + "/bin/kelvor-engine").string();
    ns_ = lab_.add("wk");
    ASSERT_FALSE(ns_.empty());
    // No dummy links on every system: a veth pair whose peer stays in the namespace.
    ASSERT_TRUE(lab_.ip(ns_, "link add up0 type veth peer name up0p"));
    ASSERT_TRUE(lab_.ip(ns_, "link set up0p up"));
    ASSERT_TRUE(lab_.ip(ns_, "addr add 192.0.2.2/24 dev up0"));
    ASSERT_TRUE(lab_.ip(ns_, "link set up0 up"));
    ASSERT_TRUE(lab_.ip(ns_, "route add default via 192.0.2.1 dev up0"));
    ASSERT_TRUE(lab_.ip(ns_, "link add Kelvor type veth peer name kpeer"));
    ASSERT_TRUE(lab_.ip(ns_, "link set kpeer up"));
    ASSERT_TRUE(lab_.ip(ns_, "addr add 10.66.0.2/32 dev Kelvor"));
    ASSERT_TRUE(lab_.ip(ns_, "link set Kelvor up"));
    fs::create_directories(root / "data");
  }

  void TearDown() override {
    if (thread_.joinable()) {
      if (cancel_) cancel_();
      thread_.join();
    }
    if (!ns_.empty()) TempRoot::TearDown();
  }

  appRouterConfig config() {
    appRouterConfig c;
    c.Revision = 1;
    c.Interface = "up0";
    c.NormalIPv4 = "192.0.2.2";
    c.IPv4 = "10.66.0.2";
    c.ServerAddress = "10.66.0.1";
    c.EndpointIP = "198.51.100.7";
    appDefinition g;
    g.ID = "game:x";
    g.Name = "X";
    g.Category = "game";
    g.Roots = {"/games/x"};
    g.Enabled = true;
    g.DNSDomains = {"x.example"};
    c.Policy.Apps = {g};
    auto port = platform::freeLoopbackTCPPort();
    c.Controller = "127.0.0.1:" + std::to_string(port.ok() ? *port : 0);
    c.Secret = std::string(64, '7');
    return c;
  }

  serveDeps deps() {
    serveDeps d;
    std::string dir = (root / "data").string();
    d.enginePath = engine_;
    d.documentPath = dir + "/app-router-engine.json";
    d.statsPath = dir + "/app-router-stats.json";
    d.logPath = dir + "/app-router.log";
    d.configPath = dir + "/app-router.json";
    d.poll = 200ms;
    d.engineGrace = 3000ms;
    d.applyDNS = [this](const std::vector<std::string>& list) {
      std::lock_guard lk(mu_);
      dnsApplied_.push_back(list);
      return Error();
    };
    d.removeDNS = [this] {
      removed_++;
      return Error();
    };
    d.running = [] { return std::vector<std::string>(); };
    return d;
  }

  // Serves on a thread inside the namespace until ctx ends or serving fails.
  void serve(const Context& parent, appRouterConfig cfg) {
    auto [ctx, cancel] = withCancel(parent);
    cancel_ = cancel;
    done_ = false;
    thread_ = lab_.startIn(ns_, [this, ctx, cfg](bool entered) mutable {
      result_ = entered ? serveAppRouter(ctx, cfg, deps()) : Error::make("not entered");
      done_ = true;
    });
  }
  Error finish() {
    thread_.join();
    return result_;
  }

  // Polls until the condition holds or 20 seconds pass.
  bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 200; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return cond();
  }
  Result<appRouterStats> stats() {
    return loadAppRouterStats((root / "data" / "app-router-stats.json").string());
  }
  // True when "ip -n <ns> <args>" prints the text.
  bool nsHas(const std::string& args, const std::string& text) {
    FILE* f = ::popen(("ip -n " + ns_ + " " + args + " 2>&1").c_str(), "r");
    std::string s;
    char buf[512];
    while (f && std::fgets(buf, sizeof buf, f)) s += buf;
    if (f) ::pclose(f);
    return s.find(text) != std::string::npos;
  }
  void expectNothingLeft() {
    EXPECT_FALSE(nsHas("route show dev Kelvor", "metric 50000"));
    EXPECT_FALSE(nsHas("rule show", "8872"));
    EXPECT_FALSE(nsHas("link show", "KelvorApps"));
    EXPECT_GE(removed_.load(), 1);
  }

  testlab::NetnsLab lab_;
  std::string ns_;
  std::string engine_;
  std::thread thread_;
  CancelFunc cancel_;
  std::atomic<bool> done_{false};
  Error result_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> dnsApplied_;
  std::atomic<int> removed_{0};
};

TEST_F(WorkerLab, ServesAcknowledgesRevisionsAndCleansUp) {
  appRouterConfig cfg = config();
  ASSERT_FALSE(writeAppRouterConfig(cfg, (root / "data" / "app-router.json").string()));
  auto [ctx, cancel] = withCancel(Context());
  serve(ctx, cfg);
  ASSERT_TRUE(eventually([&] {
    auto s = stats();
    return s.ok() && s->Ready;
  })) << "engine never became ready";
  EXPECT_EQ(stats()->SessionID, routerSessionID(cfg));
  EXPECT_EQ(stats()->AppliedRevision, 1u);
  EXPECT_TRUE(nsHas("route show dev Kelvor", "default proto static scope link metric 50000"));
  EXPECT_TRUE(nsHas("route show dev Kelvor", "10.66.0.1 proto static scope link"));
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(dnsApplied_.size(), 1u);
    EXPECT_EQ(dnsApplied_[0], std::vector<std::string>{"x.example"});
  }

  // A new revision of the same session: the game switched off. The worker acknowledges it and
  // brings the DNS rules in step; the selectors switch through the controller, which is known
  // to be the engine's.
  appRouterConfig next = cfg;
  next.Revision = 2;
  next.Policy.Apps[0].Enabled = false;
  ASSERT_FALSE(writeAppRouterConfig(next, (root / "data" / "app-router.json").string()));
  Error ack;
  ASSERT_TRUE(lab_.runIn(ns_, [&] {
    ack = awaitRouterRevision(
        Context(), next, [&] { return stats(); }, systemClock(), kAckLimit,
        [](const Context& c, std::chrono::milliseconds d) { return c.sleep(d); });
  }));
  EXPECT_FALSE(ack) << ack.message();
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(dnsApplied_.size(), 2u);
    EXPECT_TRUE(dnsApplied_[1].empty());
  }
  Result<std::function<void()>> undo = Error::make("not run");
  ASSERT_TRUE(lab_.runIn(ns_, [&] {
    undo = switchAppSelectors(Context(), false, false, next, next.Policy.Apps[0],
                              engineListener(engine_));
  }));
  ASSERT_TRUE(undo.ok()) << undo.error().message();
  Error closed;
  ASSERT_TRUE(lab_.runIn(ns_, [&] {
    closed = closeAppConnections(Context(), "game:x", next, engineListener(engine_));
  }));
  EXPECT_FALSE(closed) << closed.message();
  // A listener that is not the engine's gets nothing: this process is not the engine.
  ASSERT_TRUE(lab_.runIn(ns_, [&] {
    Error e = closeAppConnections(Context(), "game:x", next,
                                  processListener(static_cast<platform::ProcessId>(::getpid())));
    EXPECT_TRUE(e);
  }));

  cancel();
  EXPECT_TRUE(isError(finish(), kCanceled()));
  expectNothingLeft();
}

TEST_F(WorkerLab, EngineKilledEndsServingAndItsRoutingIsRemoved) {
  auto [ctx, cancel] = withCancel(Context());
  serve(ctx, config());
  ASSERT_TRUE(eventually([&] {
    auto s = stats();
    return s.ok() && s->Ready;
  }));
  std::optional<platform::ProcessId> pid;
  ASSERT_TRUE(nsHas("rule show", "8872"));
  // Find the engine by its command line among this process's children.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream cmd(e.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), {});
    if (line.find(engine_) == 0 && line.find((root / "data").string()) != std::string::npos) {
      pid = static_cast<platform::ProcessId>(std::stoul(e.path().filename().string()));
    }
  }
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  Error err = finish();
  EXPECT_EQ(err.message(), "routing helper exited: exit status 137");
  expectNothingLeft();
  cancel();
}

TEST_F(WorkerLab, AControllerPortTakenByAnotherProgramNeverGetsTheSecret) {
  appRouterConfig cfg = config();
  auto port = controllerPort(cfg.Controller);
  ASSERT_TRUE(port.ok());
  int squatter = -1;
  ASSERT_TRUE(lab_.runIn(ns_, [&] {
    squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(squatter, 8), 0);
  }));
  auto [ctx, cancel] = withCancel(Context());
  serve(ctx, cfg);
  Error err = finish();
  EXPECT_TRUE(err);
  // Nobody ever connected to the squatter.
  EXPECT_LT(::accept(squatter, nullptr, nullptr), 0);
  ::close(squatter);
  auto s = stats();
  EXPECT_FALSE(s.ok() && s->Ready);
  expectNothingLeft();
  cancel();
}

}  // namespace
}  // namespace kelvor
