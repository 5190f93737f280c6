/*
 * Checks the identity lock and the idle check. The lock tests run under a temporary root whose
 * roaming folder holds the lock file. One test starts this same binary again as a separate holder
 * process, to show that the lock excludes across processes and is let go when the holder is
 * killed. The idle check runs against a fake service manager, one table row per service state.
 */
#include "client/routetest/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "client/core/testenv.h"
#include "client/tunnel/service.h"
#include "platform/fake/service_manager.h"
#include "platform/folders.h"

namespace kelvor::routetest {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;

class IdentityLockTest : public core::testing::TempRoot {};

// Run in a child process by LockedElsewhereUntilTheHolderDies: takes the lock, says so on
// standard output and waits to be killed.
TEST(IdentityLockHolder, HoldUntilKilled) {
  // Without the variable that the parent sets, this test is skipped, so ordinary runs never block
  // in it.
  if (!std::getenv("KELVOR_HOLD_IDENTITY_LOCK")) GTEST_SKIP() << "only as the holder process";
  auto release = lockTunnelIdentity();
  ASSERT_TRUE(release.ok()) << release.error().message();
  // Flushed at once because standard output is a pipe to the parent, which waits for these exact
  // bytes before testing the lock.
  std::printf("held\n");
  std::fflush(stdout);
  while (true) ::pause();
}

TEST_F(IdentityLockTest, ExclusiveInOneProcess) {
  EXPECT_EQ(tunnelIdentityLockPath(), (root / "roaming" / "Kelvor" / "route-test.lock").string());
  auto first = lockTunnelIdentity();
  ASSERT_TRUE(first.ok()) << first.error().message();
  // A second take in the same process is refused as well, not only one from another process.
  auto second = lockTunnelIdentity();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), kErrIdentityBusy);
  (*first)();
  (*first)();  // releasing twice is harmless
  auto third = lockTunnelIdentity();
  EXPECT_TRUE(third.ok());
}

TEST_F(IdentityLockTest, LockedElsewhereUntilTheHolderDies) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child execs the test binary afresh with only the holder test selected. Exit code 127 means
  // the exec itself failed, which closes the pipe and fails the wait below.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::setenv("KELVOR_HOLD_IDENTITY_LOCK", "1", 1);
    ::execl("/proc/self/exe", "holder", "--gtest_filter=IdentityLockHolder.HoldUntilKilled",
            nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // Kills and reaps the holder when an assertion returns early, so no holder outlives the test and
  // keeps the lock.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;  // already reaped
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  // Wait for the holder's word, not for a while.
  std::string said;
  char c;
  while (said.find("held\n") == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
  ::close(out[0]);
  ASSERT_NE(said.find("held\n"), std::string::npos) << said;

  auto busy = lockTunnelIdentity();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), kErrIdentityBusy);

  // SIGKILL lets the holder run no cleanup, so the successful lock below shows the kernel released
  // it.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  // Marks the child reaped so the destructor neither signals nor waits on a pid that may be
  // reused.
  reap.pid = -1;
  EXPECT_TRUE(lockTunnelIdentity().ok());
}

TEST_F(IdentityLockTest, FolderThatCannotBeCreated) {
  ASSERT_TRUE(platform::makeDirs((root / "roaming").string(), 0700));
  // A file where the folder should be.
  ASSERT_EQ(std::system(("touch " + (root / "roaming" / "Kelvor").string()).c_str()), 0);
  auto r = lockTunnelIdentity();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message(), kErrIdentityBusy);
}

TEST(TunnelIdleTest, ByServiceState) {
  struct Case {
    const char* name;
    bool installed;
    ServiceStatus status;
    std::string err;
    bool queryFails = false;
  } cases[] = {
      {"absent", false, {}, ""},
      {"stopped", true, {}, ""},
      {"starting", true, {ServiceState::kStartPending, 0, 0, 1}, kErrTunnelBusy},
      {"running", true, {ServiceState::kRunning, 0, 0, 1}, kErrTunnelBusy},
      {"stopping", true, {ServiceState::kStopPending, 0, 0, 1}, kErrTunnelBusy},
      // Whatever ended a stopped service, it holds nothing: the next start replaces it.
      {"stopped with a runner code", true, {ServiceState::kStopped, 1066, 3, 0}, ""},
      {"stopped by a kill", true, {ServiceState::kStopped, 1067, 0, 0}, ""},
      {"query fails",
       true,
       {ServiceState::kRunning, 0, 0, 1},
       "Cannot verify tunnel state: Access is denied.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeServiceControl sc;
    if (c.installed) sc.install(tunnel::tunnelServiceDefinition("/k", "/c"), c.status);
    if (c.queryFails) {
      sc.failQuery = platform::systemError(platform::kErrAccessDenied);
    }
    EXPECT_EQ(tunnelIdle(sc).message(), c.err);
  }
}

}  // namespace
}  // namespace kelvor::routetest
