#include "platform/exit_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/command.h"

namespace kelvor::platform {
namespace {

namespace fs = std::filesystem;

class ExitCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvor-cleanup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    touch = findSystemTool("touch");
    if (touch.empty()) GTEST_SKIP() << "no touch tool";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::string touch;
};

// Run in a child process by KilledHolderStillCleansUp: arms the clean-up, says so on standard
// output and waits to be killed.
TEST(ExitCleanupHolder, ArmAndWait) {
  const char* file = std::getenv("KELVOR_EXIT_CLEANUP_FILE");
  if (!file) GTEST_SKIP() << "only as the holder process";
  auto armed = ExitCleanup::arm({findSystemTool("touch"), file});
  ASSERT_TRUE(armed.ok()) << armed.error().message();
  std::printf("armed\n");
  std::fflush(stdout);
  while (true) ::pause();
}

TEST_F(ExitCleanupTest, CalledOffOrRunWhenDropped) {
  fs::path off = dir / "off", dropped = dir / "dropped";
  {
    auto armed = ExitCleanup::arm({touch, off.string()});
    ASSERT_TRUE(armed.ok()) << armed.error().message();
    armed->disarm();
  }
  EXPECT_FALSE(fs::exists(off));
  {
    auto armed = ExitCleanup::arm({touch, dropped.string()});
    ASSERT_TRUE(armed.ok());
  }
  EXPECT_TRUE(fs::exists(dropped));
  EXPECT_FALSE(ExitCleanup::arm({"touch", "x"}).ok());  // no full path, no search
}

// The holder and its whole process group are killed outright; the watcher, in a session of
// its own, still runs the command.
TEST_F(ExitCleanupTest, KilledHolderStillCleansUp) {
  fs::path file = dir / "cleaned";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    ::setenv("KELVOR_EXIT_CLEANUP_FILE", file.c_str(), 1);
    ::execl("/proc/self/exe", "holder", "--gtest_filter=ExitCleanupHolder.ArmAndWait", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char c;
  while (said.find("armed\n") == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
  ::close(out[0]);
  ASSERT_NE(said.find("armed\n"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  for (int i = 0; i < 1000 && !fs::exists(file); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace kelvor::platform
