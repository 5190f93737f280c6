// The connection end to end in a network namespace of its own: the real Kelvor.exe with its
// headless shell against devservice and its exit peer, driven through the bridge as the page
// drives it. Connect starts the tunnel service, whose body creates the adapter "Kelvor" and
// reaches the exit; the status stream shows the handshake and live pings and follows a delay
// changed at the exit; Disconnect removes service and adapter and keeps the configuration
// file. A service body killed outright reaches the user as the service's error, and after it,
// or a stop from outside, Connect connects again without a Disconnect. A Disconnect during a
// slow connect leaves no tunnel, and a tunnel whose socket never answers does not hold it up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "client/core/files.h"
#include "client/core/locations.h"
#include "client/core/testenv.h"
#include "client/tunnel/adapter.h"
#include "client/tunnel/config.h"
#include "client/tunnel/service.h"
#include "devservice/harness.h"
#include "internal/base/json.h"
#include "platform/service_manager.h"
#include "tests/portable/as_user.h"
#include "tests/routes/netns_lab.h"
#include "tests/tunnel/kelvor_program.h"
#include "tests/tunnel/uplink_server.h"

namespace kelvor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = std::string(KELVOR_BINARY_DIR) + "/bin/Kelvor.exe";
const std::string kPortableBinary = std::string(KELVOR_BINARY_DIR) + "/bin/Kelvor-Portable.exe";

// Everything runs on one thread inside the lab's namespace, so the programs it starts (and
// the tunnel service they start) live there too.
class ConnectionLab : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    if (!testlab::NetnsLab::available()) GTEST_SKIP() << "needs root and ip";
    TempRoot::SetUp();
    ns_ = lab_.add("kt");
    ASSERT_FALSE(ns_.empty());
    // Plans offer direct routes only to public addresses: the exit gets one of the
    // documentation range, which exists only inside this namespace.
    ASSERT_TRUE(lab_.ip(ns_, "addr add 198.51.100.7/32 dev lo"));
    ASSERT_TRUE(lab_.ip(ns_, "addr add 198.51.100.8/32 dev lo"));
    // A normal uplink with a default route: the app router binds its direct traffic to it.
    // No dummy links on every system: a veth pair whose peer stays in the namespace.
    ASSERT_TRUE(lab_.ip(ns_, "link add up0 type veth peer name up0p"));
    ASSERT_TRUE(lab_.ip(ns_, "link set up0p up"));
    ASSERT_TRUE(lab_.ip(ns_, "addr add 192.0.2.2/24 dev up0"));
    ASSERT_TRUE(lab_.ip(ns_, "link set up0 up"));
    ASSERT_TRUE(lab_.ip(ns_, "route add default via 192.0.2.1 dev up0"));
  }
  void TearDown() override {
    if (ns_.empty()) return;
    // The service body is ended by its own process id when a test left it running.
    auto sc = registry();
    if (auto m = sc->connect(platform::ManagerAccess::kAll); m.ok()) {
      if (auto s = (*m)->open(tunnel::kServiceName, platform::ServiceAccess::kAll); s.ok()) {
        if (auto st = (*s)->query(); st.ok() && st->processId) {
          ::kill(static_cast<pid_t>(st->processId), SIGKILL);
        }
      }
    }
    TempRoot::TearDown();
  }

  // Starts devservice with its exits (one unless told) and Kelvor.exe; both inside the
  // namespace.
  void startPrograms(
      const std::string& exits = R"({"exits": [{"name": "de-fra", "listen": "198.51.100.7"}]})",
      const std::string& binary = kBinary) {
    dev::DevServiceProcess::options opt;
    opt.endpoints = 1;
    opt.hashIterations = 10000;
    opt.exits = exits;
    auto svc = dev::DevServiceProcess::start(root.string(), opt);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(svc).value();
    Error err = kelvor_.start(binary, root, svc_->serverJSONPath());
    ASSERT_FALSE(err) << err.message() << testlab::KelvorProgram::readAll(kelvor_.stderrPath());
  }

  void stopPrograms() {
    kelvor_.stop();
    svc_.reset();
  }

  Result<Json> page(const std::string& method, Json args = Json::array()) {
    return kelvor_.page(method, std::move(args));
  }
  Result<Json> waitStatus(const std::function<bool(const Json&)>& want,
                          std::chrono::seconds limit) {
    return kelvor_.waitStatus(want, limit);
  }

  // The service registry of this test's machine data folder.
  std::unique_ptr<platform::ServiceControl> registry() {
    return platform::newServiceControl((fs::path(getenv("PROGRAMDATA")) / "Services").string());
  }
  tunnel::serviceQuery service() { return tunnel::queryService(*registry()); }

  std::string adapter() {
    FILE* f = ::popen(("ip -n " + ns_ + " -o addr show dev Kelvor 2>/dev/null; ip -n " + ns_ +
                       " -o link show dev Kelvor 2>/dev/null")
                          .c_str(),
                      "r");
    std::string out;
    char buf[512];
    while (f && std::fgets(buf, sizeof buf, f)) out += buf;
    if (f) ::pclose(f);
    return out;
  }

  // Gives the normal uplink a far side: its peer moves into a namespace of its own holding the
  // gateway and the server address, where the uplink server answers.
  void addUplinkServer() {
    up_ = lab_.add("ku");
    ASSERT_FALSE(up_.empty());
    ASSERT_TRUE(lab_.ip(ns_, "link set up0p netns " + up_));
    ASSERT_TRUE(lab_.ip(up_, "addr add 192.0.2.1/24 dev up0p"));
    ASSERT_TRUE(lab_.ip(up_, "link set up0p up"));
    ASSERT_TRUE(
        lab_.ip(up_, std::string("addr add ") + testlab::UplinkServer::kAddress + "/32 dev lo"));
    std::string err = uplink_.start(lab_, up_);
    ASSERT_EQ(err, "");
  }

  // The flows the engine holds now, as its controller lists them; empty when it cannot be
  // asked.
  static Json engineFlows() {
    auto cfg = decodeDocument(
        testlab::KelvorProgram::readAll(fs::path(core::programData()) / "app-router.json"));
    if (!cfg.ok()) return Json::array();
    std::string controller = (*cfg)["controller"];
    httplib::Client cli("127.0.0.1", std::stoi(controller.substr(controller.find(':') + 1)));
    cli.set_bearer_token_auth((*cfg)["secret"].get<std::string>());
    auto res = cli.Get("/connections");
    if (!res || res->status != 200) return Json::array();
    auto answer = decodeDocument(res->body);
    if (!answer.ok() || !answer->contains("connections")) return Json::array();
    return (*answer)["connections"];
  }
  // Of a flow as listed: the way out it took ("games" or "normal"), or empty.
  static std::string wayOut(const Json& flow) {
    for (const auto& c : flow["chains"]) {
      if (c == "games" || c == "normal") return c;
    }
    return "";
  }

  // The running engine: the process whose image lies in the machine's engine folder.
  static pid_t enginePid() {
    const fs::path folder = fs::path(core::programData()) / "engine";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe.parent_path() == folder) return static_cast<pid_t>(std::stoi(name));
    }
    return pid_t{-1};
  }

  // A counter of the exit server: what reached it through the tunnel.
  int64_t exitCounter(const std::string& exit, const std::string& counter) {
    auto all = svc_->exits();
    if (!all.ok()) return -1;
    for (const auto& e : *all) {
      if (e.value("name", "") == exit) return e["counters"].value(counter, int64_t{0});
    }
    return -1;
  }

  void signUpAndConnect() {
    Error err = kelvor_.signUpAndConnect("de-fra");
    ASSERT_FALSE(err) << err.message() << testlab::KelvorProgram::readAll(kelvor_.stderrPath());
  }

  testlab::NetnsLab lab_;
  std::string ns_;
  std::string up_;
  testlab::UplinkServer uplink_;
  std::unique_ptr<dev::DevServiceProcess> svc_;
  testlab::KelvorProgram kelvor_;
};

TEST_F(ConnectionLab, ConnectLivePingsDelayAndDisconnect) {
  bool entered = lab_.runIn(ns_, [&] {
    startPrograms();
    if (HasFatalFailure()) return;
    signUpAndConnect();
    if (HasFatalFailure()) return;

    auto up = waitStatus(
        [](const Json& s) { return s["state"] == "connected" && s["ping"].get<int>() >= 1; }, 30s);
    ASSERT_TRUE(up.ok()) << up.error().message();
    EXPECT_EQ((*up)["mtu"], 1360);
    EXPECT_EQ((*up)["route_id"], "direct>de-fra");
    EXPECT_GT((*up)["since"].get<int64_t>(), 0);
    EXPECT_EQ(service().state, tunnel::serviceState::running);
    std::string link = adapter();
    EXPECT_NE(link.find("inet 10.66.66."), std::string::npos) << link;
    EXPECT_NE(link.find("mtu 1360"), std::string::npos) << link;

    // A slower exit shows in the live ping within a few samples.
    ASSERT_FALSE(svc_->setExit(Json{{"name", "de-fra"}, {"delay_ms", 120}}));
    auto slow = waitStatus([](const Json& s) { return s["ping"].get<int>() >= 120; }, 20s);
    EXPECT_TRUE(slow.ok()) << slow.error().message();

    ASSERT_TRUE(page("Disconnect").ok());
    EXPECT_EQ(service().state, tunnel::serviceState::absent);
    EXPECT_EQ(adapter(), "");
    EXPECT_TRUE(fs::exists(core::configPath()));
    auto down = waitStatus([](const Json& s) { return s["state"] == "disconnected"; }, 10s);
    EXPECT_TRUE(down.ok()) << down.error().message();
    stopPrograms();
  });
  ASSERT_TRUE(entered);
}

TEST_F(ConnectionLab, KilledServiceBodyAndASilentExit) {
  bool entered = lab_.runIn(ns_, [&] {
    startPrograms();
    if (HasFatalFailure()) return;
    signUpAndConnect();
    if (HasFatalFailure()) return;
    auto up = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 30s);
    ASSERT_TRUE(up.ok()) << up.error().message();

    // The body dies without a word: the user sees the service's stop and its reason.
    auto control = registry();
    auto sc = control->connect(platform::ManagerAccess::kAll);
    ASSERT_TRUE(sc.ok());
    auto svc = (*sc)->open(tunnel::kServiceName, platform::ServiceAccess::kQueryStatus);
    ASSERT_TRUE(svc.ok());
    auto st = (*svc)->query();
    ASSERT_TRUE(st.ok() && st->processId);
    ASSERT_EQ(::kill(static_cast<pid_t>(st->processId), SIGKILL), 0);
    auto dead = waitStatus(
        [](const Json& s) {
          return s["state"] == "disconnected" && !s["error"].get<std::string>().empty();
        },
        10s);
    ASSERT_TRUE(dead.ok()) << dead.error().message();
    EXPECT_EQ((*dead)["error"], "tunnel stopped: The process terminated unexpectedly.");
    EXPECT_EQ(adapter(), "");  // the kernel removed the adapter with its process

    // An exit that answers nothing: the attempt stays "connecting" (the 30-second rule itself
    // runs on the injected clock in the monitor's tests).
    ASSERT_FALSE(svc_->setExit(Json{{"name", "de-fra"}, {"silent", true}}));
    // No Disconnect first: the stopped service with its error is replaced by the next attempt.
    auto again = page("Connect");
    ASSERT_TRUE(again.ok()) << again.error().message();
    auto waiting = waitStatus(
        [](const Json& s) { return s["state"] == "connecting" && s["error"] == ""; }, 10s);
    EXPECT_TRUE(waiting.ok()) << waiting.error().message();
    auto notYet = waitStatus([](const Json& s) { return s["state"] != "connecting"; }, 4s);
    EXPECT_FALSE(notYet.ok());
    ASSERT_TRUE(page("Disconnect").ok());
    EXPECT_EQ(service().state, tunnel::serviceState::absent);
    stopPrograms();
  });
  ASSERT_TRUE(entered);
}

// The service ends without the program asking: stopped from outside (a plain stop, no error
// shown) or its adapter deleted (the runner's reason shown). Either way the page shows it and
// Connect connects again at once.
TEST_F(ConnectionLab, ServiceEndedFromOutsideThenConnectAgain) {
  bool entered = lab_.runIn(ns_, [&] {
    startPrograms();
    if (HasFatalFailure()) return;
    signUpAndConnect();
    if (HasFatalFailure()) return;
    struct Case {
      const char* name;
      std::function<void()> end;
      std::string error;
    } cases[] = {
        {"stop control",
         [&] {
           auto m = registry()->connect(platform::ManagerAccess::kAll);
           ASSERT_TRUE(m.ok());
           auto svc = (*m)->open(tunnel::kServiceName, platform::ServiceAccess::kAll);
           ASSERT_TRUE(svc.ok());
           ASSERT_TRUE((*svc)->stop().ok());
         },
         ""},
        {"adapter deleted", [&] { ASSERT_TRUE(lab_.ip(ns_, "link del Kelvor")); },
         "Tunnel stopped: Unable to bring up adapter"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto up = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 30s);
      ASSERT_TRUE(up.ok()) << up.error().message();
      c.end();
      if (HasFatalFailure()) return;
      auto down = waitStatus([](const Json& s) { return s["state"] == "disconnected"; }, 10s);
      ASSERT_TRUE(down.ok()) << down.error().message();
      EXPECT_EQ((*down)["error"], c.error);
      EXPECT_EQ(service().state, tunnel::serviceState::stopped);
      auto again = page("Connect");
      ASSERT_TRUE(again.ok()) << again.error().message();
    }
    auto up = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 30s);
    EXPECT_TRUE(up.ok()) << up.error().message();
    ASSERT_TRUE(page("Disconnect").ok());
    EXPECT_EQ(service().state, tunnel::serviceState::absent);
    stopPrograms();
  });
  ASSERT_TRUE(entered);
}

// A Disconnect while the connect waits for a slow service: the connect is cancelled and no
// tunnel is left behind.
TEST_F(ConnectionLab, DisconnectDuringASlowConnectLeavesNoTunnel) {
  bool entered = lab_.runIn(ns_, [&] {
    startPrograms();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page("SignupWithReferral", {"lab", "lab-password-1", "KELVOR-DEMO", " "}).ok());
    ASSERT_TRUE(page("SetRouteMode", {"direct"}).ok());
    ASSERT_TRUE(page("Routes").ok());
    ASSERT_TRUE(page("SetRoute", {"direct>de-fra"}).ok());
    ASSERT_FALSE(svc_->addFault(Json{{"path", "/api/plan"}, {"mode", "slow"}, {"delay_ms", 3000}}));
    auto connecting = std::async(std::launch::async, [&] { return page("Connect"); });
    auto busy = waitStatus([](const Json& s) { return s["state"] == "connecting"; }, 10s);
    ASSERT_TRUE(busy.ok()) << busy.error().message();
    ASSERT_TRUE(page("Disconnect").ok());
    auto result = connecting.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Connection cancelled.");
    EXPECT_EQ(service().state, tunnel::serviceState::absent);
    EXPECT_EQ(adapter(), "");
    auto down = waitStatus([](const Json& s) { return s["state"] == "disconnected"; }, 10s);
    EXPECT_TRUE(down.ok()) << down.error().message();
    stopPrograms();
  });
  ASSERT_TRUE(entered);
}

// The tunnel's configuration socket is taken over by one that accepts and never answers: the
// monitor's reading gives up, and Disconnect still removes the tunnel within seconds.
TEST_F(ConnectionLab, SilentTunnelSocketDoesNotHoldDisconnect) {
  bool entered = lab_.runIn(ns_, [&] {
    startPrograms();
    if (HasFatalFailure()) return;
    signUpAndConnect();
    if (HasFatalFailure()) return;
    auto up = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 30s);
    ASSERT_TRUE(up.ok()) << up.error().message();

    std::string path =
        tunnel::adapterSocketPath(fs::path(core::configPath()).parent_path().string(), "Kelvor");
    ASSERT_TRUE(fs::exists(path));
    fs::remove(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 64), 0);
    // The monitor has met the silent socket once the connection stops looking connected.
    auto stuck = waitStatus([](const Json& s) { return s["state"] == "connecting"; }, 10s);
    EXPECT_TRUE(stuck.ok()) << stuck.error().message();

    auto t0 = std::chrono::steady_clock::now();
    auto off = page("Disconnect");
    auto took = std::chrono::steady_clock::now() - t0;
    ::close(fd);
    ASSERT_TRUE(off.ok()) << off.error().message();
    EXPECT_LT(took, 10s);
    EXPECT_EQ(service().state, tunnel::serviceState::absent);
    EXPECT_EQ(adapter(), "");
    stopPrograms();
  });
  ASSERT_TRUE(entered);
}

// Connect best: only unstable results give no route; after a test in which nl-ams passes (and
// de-fra is slower), the program connects through nl-ams and keeps it as the mode's selection.
TEST_F(ConnectionLab, ConnectBestRouteThroughTheBestTestedRoute) {
  bool entered = lab_.runIn(ns_, [&] {
    startPrograms(R"({"exits": [{"name": "de-fra", "listen": "198.51.100.7"},
                                {"name": "nl-ams", "listen": "198.51.100.8"}]})");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page("SignupWithReferral", {"lab", "lab-password-1", "KELVOR-DEMO", " "}).ok());
    ASSERT_TRUE(page("SetRouteMode", {"direct"}).ok());

    for (const char* exit : {"de-fra", "nl-ams"}) {
      ASSERT_FALSE(svc_->setExit(Json{{"name", exit}, {"drop_every", 4}}));
    }
    auto rows = page("TestAllRoutes");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    for (const auto& r : *rows) EXPECT_EQ(r["test"]["quality"], "unstable") << marshal(r);
    auto none = page("ConnectBestRoute");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(),
              "No route passed a recent test. Test all servers or select a route manually.");

    ASSERT_FALSE(svc_->setExit(Json{{"name", "de-fra"}, {"delay_ms", 40}}));
    ASSERT_FALSE(svc_->setExit(Json{{"name", "nl-ams"}}));
    // The grade is the probe's business; a machine busy enough to spike a loopback test gets
    // another run.
    bool passed = false;
    for (int run = 0; run < 3 && !passed; ++run) {
      rows = page("TestAllRoutes");
      ASSERT_TRUE(rows.ok()) << rows.error().message();
      for (const auto& r : *rows) {
        passed = passed || (r["id"] == "direct>nl-ams" && r["test"]["quality"] == "passed");
      }
    }
    ASSERT_TRUE(passed) << marshal(*rows);
    auto progress = page("RouteTestProgress");
    ASSERT_TRUE(progress.ok());
    EXPECT_EQ((*progress)["done"], 2);
    EXPECT_EQ((*progress)["total"], 2);
    EXPECT_EQ((*progress)["running"], false);

    auto best = page("ConnectBestRoute");
    ASSERT_TRUE(best.ok()) << best.error().message()
                           << testlab::KelvorProgram::readAll(kelvor_.stderrPath());
    EXPECT_EQ(*best, "direct>nl-ams");
    auto info = page("Info");
    ASSERT_TRUE(info.ok());
    EXPECT_EQ((*info)["selected_route"], "direct>nl-ams");
    auto up = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 30s);
    ASSERT_TRUE(up.ok()) << up.error().message()
                         << testlab::KelvorProgram::readAll(fs::path(core::programData()) /
                                                            "app-router.log")
                         << testlab::KelvorProgram::readAll(fs::path(core::programData()) /
                                                            "app-router-stats.json");
    EXPECT_EQ((*up)["route_id"], "direct>nl-ams");
    // While connected, neither another test nor another connect-best may start.
    auto again = page("TestAllRoutes");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "Disconnect and finish the current test first.");

    ASSERT_TRUE(page("Disconnect").ok());
    EXPECT_EQ(service().state, tunnel::serviceState::absent);
    stopPrograms();
  });
  ASSERT_TRUE(entered);
}

// Only the switched-on app uses the tunnel: a stand-in game added by hand sends its UDP flow
// through the engine's "games" outbound while the same program elsewhere goes direct; the
// status shows the game tunneling; switching it off while connected moves its flow to the
// normal connection without reconnecting; disconnect leaves no engine, rule, adapter or file.
TEST_F(ConnectionLab, OnlySwitchedOnAppsUseTheTunnel) {
  const fs::path sender = fs::path(KELVOR_BINARY_DIR) / "tests" / "kelvor_udp_sender";
  const fs::path game = root / "games" / "Lab" / "lab.exe";
  fs::create_directories(game.parent_path());
  fs::copy_file(sender, game);
  ::setenv("KELVOR_DEV_OPEN_FILE", game.c_str(), 1);
  std::vector<pid_t> started;
  auto run = [&started](const std::string& exe, const char* to) {
    pid_t pid = -1;
    const char* argv[] = {exe.c_str(), to, "9", nullptr};
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      started.push_back(pid);
    }
  };
  // The flows the engine holds, by process path: the outbound they use.
  auto flows = [] {
    std::map<std::string, std::string> out;
    for (const auto& f : engineFlows()) {
      std::string way = wayOut(f);
      if (!way.empty()) out[f["metadata"].value("processPath", "")] = way;
    }
    return out;
  };
  bool entered = lab_.runIn(ns_, [&] {
    startPrograms();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page("SignupWithReferral", {"lab", "lab-password-1", "KELVOR-DEMO", " "}).ok());
    auto id = page("AddApp");
    ASSERT_TRUE(id.ok()) << id.error().message();
    const std::string appID = *id;
    ASSERT_TRUE(page("SetRouteMode", {"direct"}).ok());
    auto connected = page("Connect");
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    auto up = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 40s);
    ASSERT_TRUE(up.ok()) << up.error().message()
                         << testlab::KelvorProgram::readAll(kelvor_.stderrPath());
    EXPECT_EQ((*up)["games_only"], true);

    run(game.string(), "203.0.113.5");
    run(sender.string(), "203.0.113.6");
    auto tunneling = waitStatus(
        [&](const Json& s) {
          for (const auto& r : s["routed_apps"]) {
            if (r["id"] == appID && r["state"] == "tunneling" && r["udp"].get<int>() >= 1)
              return true;
          }
          return false;
        },
        20s);
    EXPECT_TRUE(tunneling.ok()) << tunneling.error().message();
    auto f = flows();
    EXPECT_EQ(f[game.string()], "games");
    EXPECT_EQ(f[sender.string()], "normal");

    // Switched off while connected: acknowledged, switched and its flow moved at once.
    const auto asked = std::chrono::steady_clock::now();
    auto off = page("SetAppRouting", {appID, false});
    ASSERT_TRUE(off.ok()) << off.error().message();
    // Bounded by the worker's one-second poll; printed for the record, not a timed rule.
    std::fprintf(stderr, "SetAppRouting acknowledged and switched in %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - asked)
                                            .count()));
    bool moved = false;
    for (int i = 0; i < 30 && !moved; ++i) {
      std::this_thread::sleep_for(100ms);
      moved = flows()[game.string()] == "normal";
    }
    EXPECT_TRUE(moved);
    auto rows = page("ListApps");
    ASSERT_TRUE(rows.ok());
    for (const auto& r : *rows) {
      if (r["id"] == appID) {
        EXPECT_EQ(r["enabled"], false);
      }
    }

    ASSERT_TRUE(page("Disconnect").ok());
    for (pid_t pid : started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(service().state, tunnel::serviceState::absent);
    EXPECT_EQ(adapter(), "");
    EXPECT_FALSE(fs::exists(fs::path(core::programData()) / "app-router.json"));
    EXPECT_FALSE(fs::exists(fs::path(core::programData()) / "app-router-stats.json"));
    FILE* p = ::popen(("ip -n " + ns_ + " rule show; ip -n " + ns_ + " link show").c_str(), "r");
    std::string net;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) net += buf;
    if (p) ::pclose(p);
    EXPECT_EQ(net.find("KelvorApps"), std::string::npos) << net;
    EXPECT_EQ(net.find("8872"), std::string::npos) << net;
    std::string rules =
        testlab::KelvorProgram::readAll(fs::path(core::programData()) / "nrpt.json");
    EXPECT_EQ(rules.find("Kelvor"), std::string::npos) << rules;
    stopPrograms();
  });
  ::unsetenv("KELVOR_DEV_OPEN_FILE");
  ASSERT_TRUE(entered);
}

// The engine dies under a running connection: the worker records why app routing stopped and
// stops the tunnel service, and the page's status carries that reason.
TEST_F(ConnectionLab, AKilledEngineStopsTheTunnelWithItsReason) {
  bool entered = lab_.runIn(ns_, [&] {
    startPrograms();
    if (HasFatalFailure()) return;
    signUpAndConnect();
    if (HasFatalFailure()) return;
    auto up = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 40s);
    ASSERT_TRUE(up.ok()) << up.error().message();
    const pid_t engine = enginePid();
    ASSERT_GT(engine, 0) << "no engine process is running";
    ASSERT_EQ(::kill(engine, SIGKILL), 0);

    auto stopped = waitStatus(
        [](const Json& s) {
          return s["state"] == "disconnected" && !s["error"].get<std::string>().empty();
        },
        20s);
    ASSERT_TRUE(stopped.ok()) << stopped.error().message();
    const std::string why = (*stopped)["error"];
    EXPECT_EQ(why.rfind("App routing stopped: ", 0), 0u) << why;
    auto gone = [this] {
      auto q = service();
      return q.state == tunnel::serviceState::absent || q.state == tunnel::serviceState::stopped;
    };
    for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(gone());

    // The next connect starts afresh, with a new engine.
    auto again = page("Connect");
    ASSERT_TRUE(again.ok()) << again.error().message();
    auto back = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 40s);
    EXPECT_TRUE(back.ok()) << back.error().message();
    EXPECT_GT(enginePid(), 0);
    ASSERT_TRUE(page("Disconnect").ok());
    EXPECT_EQ(service().state, tunnel::serviceState::absent);
    EXPECT_EQ(enginePid(), -1);
    stopPrograms();
  });
  ASSERT_TRUE(entered);
}

// Where the tunnel service's process runs from and which adapter libraries it has loaded.
struct serviceImage {
  std::string exe;
  std::string maps;
};

// The portable copy runs from a folder an ordinary user owns, who puts their own program and
// library under its names once it runs. Connect runs the service from the staged copy in the
// protected machine folder, with the staged library; a staged copy altered on disk is written
// anew before the next connect uses it.
TEST_F(ConnectionLab, PortableCopyRunsItsServiceFromTheStagedCopy) {
  bool entered = lab_.runIn(ns_, [&] {
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const fs::path programData = getenv("PROGRAMDATA");
    fs::create_directories(programData);
    const fs::path usb = root / "usb";
    fs::create_directories(usb);
    const fs::path exe = usb / "Kelvor-Portable.exe";
    fs::copy_file(kPortableBinary, exe);
    for (const fs::path& p : {usb, exe}) {
      ASSERT_EQ(::chown(p.c_str(), testlab::kOrdinaryUser, testlab::kOrdinaryUser), 0);
    }
    const std::string digest = core::fileSHA256(kPortableBinary).hex;
    const fs::path staged =
        programData / "KelvorPortable" / "runtime" / digest / "Kelvor-Portable.exe";

    startPrograms(R"({"exits": [{"name": "de-fra", "listen": "198.51.100.7"}]})", exe.string());
    if (HasFatalFailure()) return;

    // The user swaps program and library under the names the copy started with.
    for (const char* name : {"Kelvor-Portable.exe", "wireguard.dll"}) {
      SCOPED_TRACE(name);
      const fs::path target = usb / name;
      EXPECT_EQ(testlab::asOrdinaryUser([&] {
                  const fs::path mine = target.string() + ".mine";
                  std::ofstream(mine, std::ios::binary) << "#!/bin/sh\necho owned\n";
                  return testlab::errnoOf(::rename(mine.c_str(), target.c_str()));
                }),
                0);
    }

    auto image = [&]() -> serviceImage {
      auto sc = registry()->connect(platform::ManagerAccess::kAll);
      if (!sc.ok()) return {};
      auto svc = (*sc)->open(tunnel::kServiceName, platform::ServiceAccess::kQueryStatus);
      if (!svc.ok()) return {};
      auto st = (*svc)->query();
      if (!st.ok() || !st->processId) return {};
      const std::string proc = "/proc/" + std::to_string(st->processId);
      std::error_code ec;
      return {fs::read_symlink(proc + "/exe", ec).string(),
              testlab::KelvorProgram::readAll(proc + "/maps")};
    };
    auto connectAndCheck = [&] {
      auto up = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 30s);
      ASSERT_TRUE(up.ok()) << up.error().message()
                           << testlab::KelvorProgram::readAll(kelvor_.stderrPath());
      serviceImage img = image();
      EXPECT_EQ(img.exe, staged.string());
      EXPECT_EQ(core::fileSHA256(staged.string()).hex, digest);
      EXPECT_NE(img.maps.find((staged.parent_path() / "wireguard.dll").string()),
                std::string::npos);
      EXPECT_EQ(img.maps.find(usb.string()), std::string::npos);
    };

    signUpAndConnect();
    if (HasFatalFailure()) return;
    connectAndCheck();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page("Disconnect").ok());
    EXPECT_EQ(service().state, tunnel::serviceState::absent);

    // A staged copy changed on disk is replaced before the next connect runs it.
    { std::ofstream(staged, std::ios::binary | std::ios::trunc) << "altered"; }
    ASSERT_TRUE(page("Connect").ok());
    connectAndCheck();
    ASSERT_TRUE(page("Disconnect").ok());
    stopPrograms();
  });
  ASSERT_TRUE(entered);
}

// Each app's TCP and UDP take the way its switch says: a switched-on game's reach the exit
// through the tunnel and never the uplink's far side; a switched-off app's and a browser's
// arrive at the far side of the normal uplink.
TEST_F(ConnectionLab, EachAppsFlowsTakeTheWayOfItsSwitch) {
  addUplinkServer();
  if (HasFatalFailure()) return;
  const fs::path client = fs::path(KELVOR_BINARY_DIR) / "tests" / "kelvor_lab_client";
  const fs::path game = root / "games" / "Lab" / "lab.exe";
  const fs::path off = root / "apps" / "Off" / "off.exe";
  const fs::path browser = root / "Browser" / "firefox.exe";
  for (const auto& p : {game, off, browser}) {
    fs::create_directories(p.parent_path());
    fs::copy_file(client, p);
  }
  bool entered = lab_.runIn(ns_, [&] {
    ::setenv("KELVOR_DEV_OPEN_FILE", off.c_str(), 1);
    startPrograms();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page("SignupWithReferral", {"lab", "lab-password-1", "KELVOR-DEMO", " "}).ok());
    // The open-file dialog answers what the program found in its environment at its start:
    // one program run per app added, as a user adding apps on different days.
    std::string offID;
    for (const auto& exe : {off, game}) {
      if (exe == game) {
        kelvor_.stop();
        fs::remove(root / "bridge.json");  // the next start writes its own
        ::setenv("KELVOR_DEV_OPEN_FILE", exe.c_str(), 1);
        Error err = kelvor_.start(kBinary, root, svc_->serverJSONPath());
        ASSERT_FALSE(err) << err.message();
      }
      auto id = page("AddApp");
      ASSERT_TRUE(id.ok()) << id.error().message();
      if (exe == off) offID = *id;
    }
    auto switched = page("SetAppRouting", {offID, false});
    ASSERT_TRUE(switched.ok()) << switched.error().message();
    ASSERT_TRUE(page("SetRouteMode", {"direct"}).ok());
    ASSERT_TRUE(page("Connect").ok());
    auto up = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 40s);
    ASSERT_TRUE(up.ok()) << up.error().message();

    struct Case {
      const char* name;
      const fs::path& program;
      bool tcp;
      const char* way;
    } cases[] = {
        // The game's cases first: nothing else has sent anything through the tunnel yet.
        {"game udp", game, false, "games"},
        {"game tcp", game, true, "games"},
        {"switched-off app udp", off, false, "normal"},
        {"switched-off app tcp", off, true, "normal"},
        {"browser udp", browser, false, "normal"},
        {"browser tcp", browser, true, "normal"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const int n = static_cast<int>(&c - cases);
      const uint16_t port = c.tcp ? testlab::UplinkServer::kHttpPort : 30000 + n;
      const std::string path = "case" + std::to_string(n);
      const std::string portText = std::to_string(port);
      const int64_t before = exitCounter("de-fra", "other_packets");
      std::vector<const char*> argv = {c.program.c_str(), c.tcp ? "tcp" : "udp",
                                       testlab::UplinkServer::kAddress, portText.c_str()};
      if (c.tcp) {
        argv.push_back("lab.example.test");
        argv.push_back(path.c_str());
      }
      argv.push_back(nullptr);
      pid_t pid = -1;
      ASSERT_EQ(posix_spawn(&pid, c.program.c_str(), nullptr, nullptr,
                            const_cast<char**>(argv.data()), environ),
                0);
      // The engine's decision for the flow of this program to this port.
      std::string way;
      for (int i = 0; i < 100 && way.empty(); ++i) {
        for (const auto& f : engineFlows()) {
          if (f["metadata"].value("processPath", "") == c.program.string() &&
              f["metadata"].value("destinationPort", "") == portText) {
            way = wayOut(f);
          }
        }
        if (way.empty()) std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(way, c.way);
      const std::string request = "lab.example.test/" + path;
      if (std::string(c.way) == "normal") {
        EXPECT_TRUE(c.tcp ? uplink_.waitRequest(request, 10s) : uplink_.waitPort(port, 10s));
      } else {
        bool atExit = false;
        for (int i = 0; i < 100 && !atExit; ++i) {
          atExit = exitCounter("de-fra", "other_packets") > before;
          if (!atExit) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(atExit);
        EXPECT_FALSE(c.tcp ? uplink_.sawRequest(request) : uplink_.sawPort(port));
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(page("Disconnect").ok());
    stopPrograms();
  });
  ::unsetenv("KELVOR_DEV_OPEN_FILE");
  ASSERT_TRUE(entered);
}

// A launcher's known download names follow its download switch, the rest of its traffic its
// app switch: a download goes through the tunnel (to the exit, never reaching the uplink's far
// side) while the switch is on, and out the normal uplink once it is turned off while
// connected.
TEST_F(ConnectionLab, LauncherDownloadsFollowTheirSwitch) {
  addUplinkServer();
  if (HasFatalFailure()) return;
  const fs::path client = fs::path(KELVOR_BINARY_DIR) / "tests" / "kelvor_lab_client";
  const fs::path launcher =
      fs::path(getenv("ProgramFiles")) / "Epic Games" / "Launcher" / "EpicGamesLauncher.exe";
  fs::create_directories(launcher.parent_path());
  fs::copy_file(client, launcher);
  std::vector<pid_t> started;
  auto download = [&](const std::string& host, const std::string& path) {
    pid_t pid = -1;
    std::string port = std::to_string(testlab::UplinkServer::kHttpPort);
    const char* argv[] = {launcher.c_str(), "tcp",        testlab::UplinkServer::kAddress,
                          port.c_str(),     host.c_str(), path.c_str(),
                          nullptr};
    if (posix_spawn(&pid, launcher.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) ==
        0) {
      started.push_back(pid);
    }
  };
  // The way out of the launcher's flow that named host, once the engine decided it.
  auto flowWay = [&](const std::string& host) {
    for (int i = 0; i < 100; ++i) {
      for (const auto& f : engineFlows()) {
        if (f["metadata"].value("processPath", "") == launcher.string() &&
            f["metadata"].value("host", "") == host && !wayOut(f).empty()) {
          return wayOut(f);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::string("no flow");
  };
  bool entered = lab_.runIn(ns_, [&] {
    startPrograms();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page("SignupWithReferral", {"lab", "lab-password-1", "KELVOR-DEMO", " "}).ok());
    auto apps = page("ListApps");
    ASSERT_TRUE(apps.ok()) << apps.error().message();
    std::string id;
    for (const auto& r : *apps) {
      if (r["category"] == "launcher" && r["downloads_supported"] == true) id = r["id"];
    }
    ASSERT_FALSE(id.empty()) << marshal(*apps);
    // Chosen before the connect: saved, and in force from its first document.
    ASSERT_TRUE(page("SetAppRouting", {id, true}).ok());
    ASSERT_TRUE(page("SetLauncherDownloads", {id, true}).ok());
    ASSERT_TRUE(page("SetRouteMode", {"direct"}).ok());
    auto connected = page("Connect");
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    auto up = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 40s);
    ASSERT_TRUE(up.ok()) << up.error().message();

    struct Case {
      const char* name;
      int downloads;  // the download switch turned to this while connected; -1: left as is
      const char* host;
      const char* way;
    } cases[] = {
        {"download name, downloads on", -1, "download1.epicgames.com", "games"},
        {"another name of the launcher", -1, "www.epicgames.com", "games"},
        {"download name, downloads off", 0, "download2.epicgames.com", "normal"},
        {"launcher itself, downloads off", -1, "store.epicgames.com", "games"},
        {"download name, downloads on again", 1, "fastly-download.epicgames.com", "games"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.downloads >= 0) {
        auto set = page("SetLauncherDownloads", {id, c.downloads == 1});
        ASSERT_TRUE(set.ok()) << set.error().message();
      }
      const int64_t before = exitCounter("de-fra", "other_packets");
      // The request's path tells this case's request apart at the far side.
      const std::string path = "case" + std::to_string(&c - cases);
      download(c.host, path);
      EXPECT_EQ(flowWay(c.host), c.way);
      const std::string request = std::string(c.host) + "/" + path;
      if (std::string(c.way) == "normal") {
        EXPECT_TRUE(uplink_.waitRequest(request, 10s));
      } else {
        // Its first packets reached the exit, which answers only pings and DNS; nothing
        // reached the normal uplink's far side.
        bool atExit = false;
        for (int i = 0; i < 100 && !atExit; ++i) {
          atExit = exitCounter("de-fra", "other_packets") > before;
          if (!atExit) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(atExit);
        EXPECT_FALSE(uplink_.sawRequest(request));
      }
    }
    auto rows = page("ListApps");
    ASSERT_TRUE(rows.ok());
    for (const auto& r : *rows) {
      if (r["id"] == id) {
        EXPECT_EQ(r["downloads_enabled"], true);
      }
    }
    ASSERT_TRUE(page("Disconnect").ok());
    stopPrograms();
  });
  for (pid_t pid : started) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(entered);
}

// A program that is not switched on works while connected as without Kelvor: ping answers
// (it never enters the engine), a datagram larger than the adapter's MTU arrives whole, and a
// burst of one-shot datagrams to a thousand ports leaves the engine running and routing.
TEST_F(ConnectionLab, AppsNotSwitchedOnWorkAsWithoutKelvor) {
  addUplinkServer();
  if (HasFatalFailure()) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, testlab::UplinkServer::kAddress, &to.sin_addr);
  // One datagram from a socket of its own, as a one-shot query does.
  auto sendOne = [&to](uint16_t port, size_t size) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    to.sin_port = htons(port);
    std::string payload(size, 'k');
    bool sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to) == static_cast<ssize_t>(size);
    ::close(fd);
    return sent;
  };
  bool entered = lab_.runIn(ns_, [&] {
    startPrograms();
    if (HasFatalFailure()) return;
    signUpAndConnect();
    if (HasFatalFailure()) return;
    auto up = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 40s);
    ASSERT_TRUE(up.ok()) << up.error().message();
    const pid_t engine = enginePid();
    ASSERT_GT(engine, 0) << "no engine process is running";

    EXPECT_TRUE(lab_.exec(ns_, std::string("ping -c 1 -W 5 ") + testlab::UplinkServer::kAddress));
    ASSERT_TRUE(sendOne(testlab::UplinkServer::kDatagramPort, 3000));
    EXPECT_TRUE(uplink_.waitDatagram(3000, 10s));

    for (int i = 0; i < testlab::UplinkServer::kOneShotPorts; ++i) {
      ASSERT_TRUE(sendOne(static_cast<uint16_t>(testlab::UplinkServer::kOneShotPort + i), 40));
    }
    const int arrived = uplink_.waitOneShots(testlab::UplinkServer::kOneShotPorts, 20s);
    EXPECT_EQ(arrived, testlab::UplinkServer::kOneShotPorts);

    // The same engine, still deciding new flows and still connected.
    EXPECT_EQ(::kill(engine, 0), 0);
    EXPECT_EQ(enginePid(), engine);
    ASSERT_TRUE(sendOne(testlab::UplinkServer::kDatagramPort, 2999));
    EXPECT_TRUE(uplink_.waitDatagram(2999, 10s));
    bool listed = false;
    for (const auto& f : engineFlows()) {
      listed =
          listed || (f["metadata"].value("destinationPort", "") == "9" && wayOut(f) == "normal");
    }
    EXPECT_TRUE(listed) << "the engine does not list the datagram's flow";
    EXPECT_TRUE(lab_.exec(ns_, std::string("ping -c 1 -W 5 ") + testlab::UplinkServer::kAddress));
    auto still = waitStatus([](const Json& s) { return s["state"] == "connected"; }, 10s);
    EXPECT_TRUE(still.ok()) << still.error().message();
    ASSERT_TRUE(page("Disconnect").ok());
    stopPrograms();
  });
  ASSERT_TRUE(entered);
}

}  // namespace
}  // namespace kelvor
