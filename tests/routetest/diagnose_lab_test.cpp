// "-diagnose-routes" of the real Kelvor.exe in a network namespace of its own, against
// devservice with two exits on documentation-range addresses (so direct routes are allowed):
// the stored mode, another mode for one command, an unknown route, and the identity lock held
// by another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/api/client.h"
#include "client/core/state.h"
#include "client/core/testenv.h"
#include "client/routetest/lock.h"
#include "devservice/harness.h"
#include "internal/base/json.h"
#include "tests/routes/netns_lab.h"
#include "wireguard/keys.h"

// Passed to posix_spawn so the child inherits the environment at that moment, including
// KELVOR_DEV_SERVER_JSON, which diagnose sets just before spawning.
extern char** environ;

namespace kelvor {
namespace {

namespace fs = std::filesystem;

const std::string kBinary = std::string(KELVOR_BINARY_DIR) + "/bin/Kelvor.exe";

// A code of -1 with no lines means the spawn itself failed; a child killed by a signal gets 128
// plus the signal number.
struct Outcome {
  int code = -1;
  std::vector<std::string> lines;  // standard output
  std::string err;
};

// A file that cannot be opened yields an empty string, because the failed stream's iterator equals
// the end iterator.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DiagnoseLab : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    // Skips the test when the namespace lab is not available.
    if (!testlab::NetnsLab::available()) GTEST_SKIP() << "needs root and ip";
    TempRoot::SetUp();
    // An empty name means the namespace could not be added.
    ns_ = lab_.add("kd");
    ASSERT_FALSE(ns_.empty());
    // These are the listen addresses of exits de-fra and nl-ams in opt.exits, so they must exist
    // on the namespace's loopback before devservice starts.
    ASSERT_TRUE(lab_.ip(ns_, "addr add 198.51.100.7/32 dev lo"));
    ASSERT_TRUE(lab_.ip(ns_, "addr add 198.51.100.8/32 dev lo"));
  }

  // devservice with its world and exits, an account and the stored state, all inside the
  // namespace (called from there).
  void startWorld() {
    // A direct route has an empty entry and -1 as entry_to_exit_ms; its id is "direct>" followed
    // by the exit name.
    auto direct = [](const std::string& exit) {
      return Json{{"mode", "direct"},
                  {"id", "direct>" + exit},
                  {"entry", ""},
                  {"exit", exit},
                  {"exit_country", "DE"},
                  {"iran_ip", false},
                  {"entry_to_exit_ms", -1},
                  {"up", true}};
    };
    // One entry route and two direct routes. With the stored mode "iran", the plain run below
    // expects exactly one result, and "direct" expects two.
    Json world = {
        {"entries", Json::array({{{"name", "ir-teh"}, {"ip", "127.0.0.11"}, {"country", "IR"}}})},
        {"routes", Json::array({{{"id", "ir-teh>de-fra"},
                                 {"entry", "ir-teh"},
                                 {"exit", "de-fra"},
                                 {"exit_country", "DE"},
                                 {"entry_to_exit_ms", 40},
                                 {"up", true}},
                                direct("de-fra"),
                                direct("nl-ams")})},
        {"device", {{"address_prefix", "10.66.66."}, {"server_address", "10.66.66.1"}}}};
    // The plan variable is set only around start, so processes spawned later do not inherit it.
    std::ofstream(root / "world.json") << marshal(world);
    ::setenv("KELVOR_DEVSERVICE_PLAN", (root / "world.json").c_str(), 1);
    dev::DevServiceProcess::options opt;
    opt.endpoints = 1;
    opt.hashIterations = 10000;
    opt.exits = R"({"exits": [{"name": "de-fra", "listen": "198.51.100.7"},
                              {"name": "nl-ams", "listen": "198.51.100.8"}]})";
    auto svc = dev::DevServiceProcess::start(root.string(), opt);
    ::unsetenv("KELVOR_DEVSERVICE_PLAN");
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(svc).value();

    // Points api calls at this devservice only for the signup, then clears the servers again.
    api::setServersForTest(svc_->serverRecord());
    Json body = {{"username", "diag"}, {"password", "password-1"}, {"code", "KELVOR-DEMO"}};
    Json out;
    Error err = api::call(Context(), "POST", "/api/signup", "", &body, &out);
    api::setServersForTest({});
    ASSERT_FALSE(err) << err.message();
    // The public key is derived from a freshly generated private key, and both are stored in
    // base64.
    wg::Key priv = wg::generatePrivateKey();
    core::localState st;
    st.Token = out["token"];
    st.Username = "diag";
    st.PrivateKey = wg::keyToBase64(priv);
    st.PublicKey = wg::keyToBase64(wg::publicKey(priv));
    // The stored mode. The test later checks that running the "direct" mode for one command leaves
    // it unchanged.
    st.RouteMode = "iran";
    // save returns an Error that is truthy on failure.
    ASSERT_FALSE(st.save());
  }

  Outcome diagnose(const std::vector<std::string>& extra) {
    ::setenv("KELVOR_DEV_SERVER_JSON", svc_->serverJSONPath().c_str(), 1);
    std::vector<std::string> args{kBinary, "-diagnose-routes"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // a.data() is a mutable pointer that stays valid while args lives, which covers the
    // posix_spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fs::path out = root / "out.txt", err = root / "err.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Stdin comes from /dev/null, and stdout and stderr go to files truncated on every call, so
    // one outcome never shows the previous run's output.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kBinary.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::unsetenv("KELVOR_DEV_SERVER_JSON");
    Outcome r;
    // On a spawn failure no child exists to wait for.
    if (rc != 0) return r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // For example, a child ended by SIGKILL (signal 9) gives 137.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::istringstream lines(readAll(out));
    for (std::string line; std::getline(lines, line);) r.lines.push_back(line);
    r.err = readAll(err);
    return r;
  }

  testlab::NetnsLab lab_;
  std::string ns_;
  std::unique_ptr<dev::DevServiceProcess> svc_;
};

// The keys of one printed result, in order, and its route and quality.
void expectResultLine(const std::string& line, const std::string& escapedRoute) {
  SCOPED_TRACE(line);
  EXPECT_TRUE(line.starts_with("{\"route\":\"" + escapedRoute + "\",\"tested_at\":"));
  auto j = decodeDocument(line);
  ASSERT_TRUE(j.ok());
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"route", "tested_at", "quality", "test_reason",
                                            "handshake", "rtt_ms", "p95_ms", "loss", "jitter_ms",
                                            "samples", "received", "large_sent", "large_received",
                                            "packet_size", "dns_sent", "dns_received"}));
  // The grade itself is the probe's business (and a loaded machine may see a spike); here
  // the route must have been tested through its exit.
  EXPECT_TRUE((*j)["quality"] == "passed" || (*j)["quality"] == "unstable") << line;
  EXPECT_EQ((*j)["handshake"], true);
  // Each of the 20 samples must have come back.
  EXPECT_EQ((*j)["received"], 20);
  EXPECT_EQ((*j)["samples"], 20);
}

TEST_F(DiagnoseLab, ModesRoutesAndTheLock) {
  // runIn runs the lambda inside the namespace; entered is false when that could not happen.
  bool entered = lab_.runIn(ns_, [&] {
    startWorld();
    // A failed ASSERT returns only from startWorld, so the lambda must check for it and stop here.
    if (HasFatalFailure()) return;

    // With no arguments, the stored mode chooses the routes.
    Outcome whole = diagnose({});
    EXPECT_EQ(whole.code, 0) << whole.err;
    ASSERT_EQ(whole.lines.size(), 1u) << whole.err;
    expectResultLine(whole.lines[0], "ir-teh\\u003ede-fra");

    Outcome direct = diagnose({"direct"});
    EXPECT_EQ(direct.code, 0) << direct.err;
    ASSERT_EQ(direct.lines.size(), 2u) << direct.err;
    expectResultLine(direct.lines[0], "direct\\u003ede-fra");
    expectResultLine(direct.lines[1], "direct\\u003enl-ams");
    EXPECT_EQ(core::loadState().RouteMode, "iran");  // the mode was this command's only

    // An unknown route fails with code 1, prints nothing on stdout, and explains itself on stderr.
    Outcome unknown = diagnose({"direct>x"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_TRUE(unknown.lines.empty());
    EXPECT_NE(unknown.err.find("Unknown route."), std::string::npos) << unknown.err;

    // This test process holds the lock: for the program it is another process.
    auto held = routetest::lockTunnelIdentity();
    ASSERT_TRUE(held.ok()) << held.error().message();
    Outcome locked = diagnose({"direct>nl-ams"});
    (*held)();
    EXPECT_EQ(locked.code, 1);
    EXPECT_TRUE(locked.lines.empty());
    EXPECT_NE(locked.err.find("Another Kelvor connection or route test is running."),
              std::string::npos)
        << locked.err;
    // Stops devservice while still inside the namespace.
    svc_.reset();
  });
  ASSERT_TRUE(entered);
}

}  // namespace
}  // namespace kelvor
