/*
 * Tests the role dispatch end to end with bodies that record each call, checking the exit code,
 * the text written to standard error and the exact order of calls. The fixture builds on TempRoot
 * and, after each test, detaches the log file and clears KELVOR_PORTABLE so neither carries into
 * the next test. A second test checks that the portable readiness gate fails closed.
 */
#include "client/core/entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "client/core/testenv.h"
#include "internal/base/log.h"

namespace kelvor::core {
namespace {

class EntryTest : public testing::TempRoot {
 protected:
  void TearDown() override {
    // The windowed cases run initLog, which may attach a log file under the temporary root, so the
    // file is detached before that root is removed.
    detachLogFile();
    ::unsetenv("KELVOR_PORTABLE");
    TempRoot::TearDown();
  }
};

// The branches of the role dispatch whose bodies fail, each through the real dispatch with
// bodies that record what they were given.
TEST_F(EntryTest, FailingRoleBodies) {
  struct Seen {
    std::vector<std::string> calls;
  };
  // Each case gives the arguments, whether to open the window gate, a function that fills in only
  // the bodies the case needs, and the expected exit code, a piece of standard error and the
  // recorded calls.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool windowGate;  // KELVOR_PORTABLE set, so the windowed program may start
    std::function<void(RoleBodies&, Seen&)> bodies;
    int code;
    std::string says;
    std::vector<std::string> calls;
  } cases[] = {
      {"service: the worker supervisor does not start",
       {"/service", "/data/k/Kelvor.conf.dpapi"},
       false,
       [](RoleBodies& b, Seen& s) {
         // The supervisor gets the configuration file's folder, so the recorded call is "worker
         // /data/k". Because it fails, the tunnel and stop bodies must never be called.
         b.startAppRouterWorker = [&s](const std::string& folder) {
           s.calls.push_back("worker " + folder);
           return Error::make("start app-router worker: no engine");
         };
         b.runTunnelService = [&s](const std::string&) {
           s.calls.push_back("tunnel");
           return Error();
         };
         b.stopAppRouterWorker = [&s] { s.calls.push_back("stop worker"); };
       },
       1,
       "start app-router worker: no engine",
       {"worker /data/k"}},
      {"service: the tunnel body fails",
       {"/service", "/data/k/Kelvor.conf.dpapi"},
       false,
       [](RoleBodies& b, Seen& s) {
         b.startAppRouterWorker = [&s](const std::string&) {
           s.calls.push_back("worker");
           return Error();
         };
         // The worker starts and the tunnel body fails, so the calls show that stop still runs,
         // and the exit code is 0.
         b.runTunnelService = [&s](const std::string& path) {
           s.calls.push_back("tunnel " + path);
           return Error::make("read tunnel configuration: damaged");
         };
         b.stopAppRouterWorker = [&s] { s.calls.push_back("stop worker"); };
       },
       0,
       "read tunnel configuration: damaged",
       {"worker", "tunnel /data/k/Kelvor.conf.dpapi", "stop worker"}},
      {"app-router worker returns",
       {"/app-router", "/data/k"},
       false,
       [](RoleBodies& b, Seen& s) {
         // The worker returns at once, so dispatch returns 0 without waiting for standard input to
         // close.
         b.runAppRouterService = [&s](const Context&, const std::string& folder) {
           s.calls.push_back("worker " + folder);
         };
       },
       0,
       "",
       {"worker /data/k"}},
      {"installer hook fails",
       {"/check-install-ready"},
       false,
       [](RoleBodies& b, Seen& s) {
         b.checkInstallReady = [&s] {
           s.calls.push_back("check");
           return Error::make("Kelvor is still connected.");
         };
       },
       1,
       "Kelvor is still connected.\n",
       {"check"}},
      {"prerequisites fail",
       {"/install-prerequisites"},
       false,
       [](RoleBodies& b, Seen& s) {
         b.installPrerequisites = [&s](const std::string& exe) {
           // Records only whether an executable path arrived; the case expects "exe", so the
           // resolved path of the test binary reaches the hook.
           s.calls.push_back(exe.empty() ? "no exe" : "exe");
           return Error::make("write wireguard.dll: disk full");
         };
       },
       1,
       "write wireguard.dll: disk full\n",
       {"exe"}},
      {"adapter library cannot be prepared",
       {},
       true,
       [](RoleBodies& b, Seen& s) {
         // The failing adapter library stops the windowed start before runWindow, so no call is
         // recorded and only the message box text reaches standard error.
         b.ensureDLL = [](const std::string&) { return Error::make("file in use"); };
         b.runWindow = [&s](const std::string&, const std::vector<std::string>&) {
           s.calls.push_back("window");
           return Error();
         };
       },
       0,
       "[message box 16] Kelvor: Couldn't prepare the WireGuard driver: file in use",
       {}},
      {"window shell does not start",
       {"--minimized"},
       true,
       [](RoleBodies& b, Seen& s) {
         b.ensureDLL = [](const std::string&) { return Error(); };
         b.runWindow = [&s](const std::string&, const std::vector<std::string>& args) {
           // The arguments reach runWindow unchanged, so args.at(0) is "--minimized".
           s.calls.push_back("window " + args.at(0));
           return Error::make("listen on the bridge: address in use");
         };
       },
       0,
       "[message box 16] Kelvor: listen on the bridge: address in use",
       {"window --minimized"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable opens the install gate, so the windowed cases reach the window body without
    // being the installed copy.
    if (c.windowGate) {
      ::setenv("KELVOR_PORTABLE", "1", 1);
    } else {
      ::unsetenv("KELVOR_PORTABLE");
    }
    RoleBodies bodies;
    Seen seen;
    c.bodies(bodies, seen);
    ::testing::internal::CaptureStderr();
    int code = dispatchRole(c.args, bodies);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << err;
    // The expected text only has to appear somewhere in the capture; an empty expected text always
    // matches.
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(seen.calls, c.calls);
  }
}

// The portable edition opens only when its readiness check exists and passes.
TEST_F(EntryTest, PortableGateFailsClosed) {
  RoleBodies b;
  // With no readiness check at all, the gate returns an error instead of opening.
  Error missing = portableReadiness(b);
  EXPECT_TRUE(missing);
  EXPECT_EQ(missing.message(), "portable readiness check: not built yet");
  b.checkInstallReady = [] { return Error::make("the tunnel service is running"); };
  EXPECT_EQ(portableReadiness(b).message(), "the tunnel service is running");
  // Only a check that returns no error lets the portable edition open.
  b.checkInstallReady = [] { return Error(); };
  EXPECT_FALSE(portableReadiness(b));
}

}  // namespace
}  // namespace kelvor::core
