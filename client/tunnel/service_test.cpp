/*
 * Exercises the tunnel service control functions against an in-memory fake service control. The
 * tests cover how queryService turns statuses and exit codes into states and readable errors, how
 * startTunnel replaces an earlier service, how stopTunnel stops, kills and deletes one, what
 * resumeTunnelAtStartup keeps or removes, and how waits end when a context ends. Each case builds
 * its own FakeServiceControl, so no installed entry or failure flag carries over between cases.
 * The fake records every call in order, and several tests compare that record with an exact
 * sequence.
 */
#include "client/tunnel/service.h"

#include <gtest/gtest.h>

#include "client/core/locations.h"
#include "client/core/testenv.h"
#include "client/tunnel/config.h"
#include "platform/fake/service_manager.h"

namespace kelvor::tunnel {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;
using platform::fake::FakeServiceControl;

// The fields are stopLimit 200 ms, poll 1 ms, goneTries 5 and killLimit 200 ms. A service that
// ignores the stop is killed after 200 ms, and a deleted entry that lingers is given up on after
// five 1 ms polls.
const serviceTimings kQuick{std::chrono::milliseconds(200), std::chrono::milliseconds(1), 5,
                            std::chrono::milliseconds(200)};

// Codes 3, 4 and 5 map to written hints for the user. Code 2 and the unknown code 99 map to
// "Tunnel stopped: " plus the runner's own text. The 1067 case yields a lowercase "tunnel stopped:
// " plus the system message. A 1066 with runner code 0 gives no error.
TEST(QueryServiceTest, StatesAndExitCodes) {
  struct Case {
    const char* name;
    bool installed;
    ServiceStatus status;
    serviceState state;
    std::string err;
  } cases[] = {
      {"absent", false, {}, serviceState::absent, ""},
      {"clean stop", true, {}, serviceState::stopped, ""},
      {"start pending", true, {ServiceState::kStartPending, 0, 0, 7}, serviceState::starting, ""},
      {"running", true, {ServiceState::kRunning, 0, 0, 7}, serviceState::running, ""},
      {"stop pending", true, {ServiceState::kStopPending, 0, 0, 7}, serviceState::stopping, ""},
      {"code 3",
       true,
       {ServiceState::kStopped, 1066, 3, 0},
       serviceState::stopped,
       "Couldn't create the network adapter. Restart your PC and try again."},
      {"code 4",
       true,
       {ServiceState::kStopped, 1066, 4, 0},
       serviceState::stopped,
       "Couldn't resolve the server address. Check your internet connection."},
      {"code 5",
       true,
       {ServiceState::kStopped, 1066, 5, 0},
       serviceState::stopped,
       "Couldn't set up the firewall. Another VPN or security app may be interfering."},
      {"code 2",
       true,
       {ServiceState::kStopped, 1066, 2, 0},
       serviceState::stopped,
       "Tunnel stopped: Unable to load configuration from path"},
      {"unknown code",
       true,
       {ServiceState::kStopped, 1066, 99, 0},
       serviceState::stopped,
       "Tunnel stopped: An unknown error has occurred"},
      {"killed",
       true,
       {ServiceState::kStopped, 1067, 0, 0},
       serviceState::stopped,
       "tunnel stopped: The process terminated unexpectedly."},
      {"1066 alone", true, {ServiceState::kStopped, 1066, 0, 0}, serviceState::stopped, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceControl sc;
    // Uninstalled cases query an empty fake. An installed entry with a default status reads as
    // stopped with no error.
    if (c.installed)
      sc.install(tunnelServiceDefinition("/x/Kelvor.exe", "/d/Kelvor.conf.dpapi"), c.status);
    serviceQuery q = queryService(sc);
    EXPECT_EQ(q.state, c.state);
    EXPECT_EQ(q.err.message(), c.err);
  }
  // A failed connect reports state absent with the bare system message; only startTunnel adds the
  // "open service manager: " prefix.
  FakeServiceControl broken;
  broken.failConnect = platform::systemError(platform::kErrAccessDenied);
  serviceQuery q = queryService(broken);
  EXPECT_EQ(q.state, serviceState::absent);
  EXPECT_EQ(q.err.message(), "Access is denied.");
}

class StartTunnelTest : public core::testing::TempRoot {};

TEST_F(StartTunnelTest, ReplacesAnEarlierServiceWithTheWholeDefinition) {
  FakeServiceControl sc;
  platform::ServiceDefinition old = tunnelServiceDefinition("/old/Kelvor.exe", "/old.conf.dpapi");
  // The old entry is already stopped, so the expected calls below hold no stop, only delete,
  // create and start.
  sc.install(old, ServiceStatus{ServiceState::kStopped, 1066, 4, 0});
  // The space in the path checks that the command line built here splits back into the same three
  // arguments at the splitCommandLine check.
  ASSERT_FALSE(startTunnel(sc, "/opt/Program Files/Kelvor/Kelvor.exe", kQuick));
  EXPECT_EQ(sc.calls(), (std::vector<std::string>{"delete WireGuardTunnel$Kelvor",
                                                  "create WireGuardTunnel$Kelvor",
                                                  "start WireGuardTunnel$Kelvor"}));
  auto e = sc.entry(kServiceName);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->def.displayName, "Kelvor VPN Tunnel");
  EXPECT_EQ(e->def.description,
            "WireGuard tunnel for Kelvor VPN. Started and stopped by the Kelvor app.");
  EXPECT_EQ(e->def.startType, platform::StartType::kDemand);
  EXPECT_EQ(e->def.sidType, platform::ServiceSidType::kUnrestricted);
  EXPECT_EQ(e->def.dependencies, (std::vector<std::string>{"Nsi", "TcpIp"}));
  // The configuration path comes from core::configPath(), not from the old definition, because
  // startTunnel takes only the executable.
  EXPECT_EQ(platform::splitCommandLine(e->def.commandLine),
            (std::vector<std::string>{"/opt/Program Files/Kelvor/Kelvor.exe", "/service",
                                      core::configPath()}));
  // startTunnel returns once the start is issued and does not wait for running, so the fake entry
  // is still start-pending.
  EXPECT_EQ(e->status.state, ServiceState::kStartPending);

  // A running one is stopped first, then deleted.
  sc.setStatus(kServiceName, ServiceStatus{ServiceState::kRunning, 0, 0, 9});
  // The entry is set to running first, so this call must issue a stop before the delete.
  ASSERT_FALSE(stopTunnel(sc, kQuick));
  EXPECT_FALSE(sc.exists(kServiceName));
  EXPECT_EQ(sc.calls().back(), "delete WireGuardTunnel$Kelvor");
  EXPECT_EQ(sc.calls()[sc.calls().size() - 2], "stop WireGuardTunnel$Kelvor");
  // With nothing installed, stopTunnel still returns no error.
  EXPECT_FALSE(stopTunnel(sc, kQuick));  // nothing left: still success
}

TEST_F(StartTunnelTest, FailuresAreWrapped) {
  FakeServiceControl sc;
  sc.failStart = platform::systemError(platform::kErrFileNotFound);
  EXPECT_EQ(startTunnel(sc, "/x/Kelvor.exe", kQuick).message(),
            "start tunnel service: The system cannot find the file specified.");
  // failStart is still set, yet the connect error is what comes back, so the manager is opened
  // before any start is tried.
  sc.failConnect = platform::systemError(platform::kErrAccessDenied);
  EXPECT_EQ(startTunnel(sc, "/x/Kelvor.exe", kQuick).message(),
            "open service manager: Access is denied.");

  // A body that survives stop and kill: deletion goes ahead and the marked entry is waited
  // out.
  FakeServiceControl stuck;
  // Neither stop nor kill ends this service. stopTunnel still succeeds, but the entry stays marked
  // for deletion, so the next install fails and is wrapped as "install tunnel service: ".
  stuck.stopAtOnce = false;
  stuck.killWorks = false;
  stuck.install(tunnelServiceDefinition("/x", "/y"),
                ServiceStatus{ServiceState::kRunning, 0, 0, 5});
  EXPECT_FALSE(stopTunnel(stuck, kQuick));
  EXPECT_TRUE(stuck.entry(kServiceName)->marked);
  EXPECT_EQ(startTunnel(stuck, "/x/Kelvor.exe", kQuick).message(),
            "install tunnel service: The specified service has been marked for deletion.");
}

// Only running and start-pending services are resumed and kept. Every stopped form, clean or with
// a code, is removed and not resumed. With nothing installed, the answer is false.
TEST_F(StartTunnelTest, StartUpResumesARunningTunnelAndRemovesAStaleOne) {
  struct Case {
    const char* name;
    bool installed;
    ServiceStatus status;
    bool resumed, kept;
  } cases[] = {
      {"none", false, {}, false, false},
      {"running", true, {ServiceState::kRunning, 0, 0, 4}, true, true},
      {"starting", true, {ServiceState::kStartPending, 0, 0, 4}, true, true},
      {"stopped cleanly", true, {}, false, false},
      {"stopped with a runner code", true, {ServiceState::kStopped, 1066, 7, 0}, false, false},
      {"killed", true, {ServiceState::kStopped, 1067, 0, 0}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceControl sc;
    if (c.installed) sc.install(tunnelServiceDefinition("/x", "/y"), c.status);
    EXPECT_EQ(resumeTunnelAtStartup(sc, kQuick), c.resumed);
    EXPECT_EQ(sc.exists(kServiceName), c.kept);
  }
}

// A body that ignores the stop control is killed once its limit has passed; one that cannot
// even be killed is left marked for deletion. Either way the wait ends early with the context.
TEST_F(StartTunnelTest, StubbornServiceIsKilledAndWaitsFollowTheContext) {
  FakeServiceControl sc;
  // The stop is ignored, so after kQuick's 200 ms stopLimit a kill follows, which works here, and
  // only then the delete.
  sc.stopAtOnce = false;
  sc.install(tunnelServiceDefinition("/x", "/y"), ServiceStatus{ServiceState::kRunning, 0, 0, 5});
  ASSERT_FALSE(stopTunnel(sc, kQuick));
  EXPECT_EQ(sc.calls(),
            (std::vector<std::string>{"stop WireGuardTunnel$Kelvor", "kill WireGuardTunnel$Kelvor",
                                      "delete WireGuardTunnel$Kelvor"}));
  EXPECT_FALSE(sc.exists(kServiceName));

  FakeServiceControl immortal;
  immortal.stopAtOnce = false;
  immortal.killWorks = false;
  immortal.install(tunnelServiceDefinition("/x", "/y"),
                   ServiceStatus{ServiceState::kRunning, 0, 0, 5});
  // Ten-minute limits and a million tries mean only the 50 ms context deadline can end this call.
  // A stopTunnel that ignored the context would hang here instead of failing.
  serviceTimings slow{std::chrono::minutes(10), std::chrono::milliseconds(1), 1000000,
                      std::chrono::minutes(10)};
  auto [ctx, cancel] = withTimeout(Context(), std::chrono::milliseconds(50));
  Error err = stopTunnel(immortal, slow, ctx);
  cancel();
  // The deadline error is returned as is, and the entry was still marked for deletion before the
  // wait was abandoned.
  EXPECT_TRUE(isError(err, kDeadlineExceeded())) << err.message();
  EXPECT_TRUE(immortal.entry(kServiceName)->marked);
}

}  // namespace
}  // namespace kelvor::tunnel
