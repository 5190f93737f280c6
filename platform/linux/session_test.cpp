// The desktop user and programs started as that user: who counts as the desktop user (never a
// guess between several), and a started program that holds nothing of ours: its own session,
// no terminal, standard streams on the null device, only the descriptors it was given.
#include "platform/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace kelvor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session bus socket of `uid` at <dir>/<name>/bus.
void makeBus(const fs::path& dir, const std::string& name, uid_t uid) {
  fs::create_directories(dir / name);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / name / "bus").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
}

TEST(SessionTest, TheSessionBusOwnerIsNeverAGuess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give sockets to other users";
  char tmpl[] = "/tmp/kelvor-runuser-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path run = tmpl;
  auto owner = sessionBusOwner((run / "missing").string());
  ASSERT_TRUE(owner.ok());
  EXPECT_FALSE(*owner);

  makeBus(run, "0", 0);  // root's session is never the desktop user's
  owner = sessionBusOwner(run.string());
  ASSERT_TRUE(owner.ok());
  EXPECT_FALSE(*owner);

  makeBus(run, "1000", 1000);
  owner = sessionBusOwner(run.string());
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, std::optional<UserId>(1000));

  makeBus(run, "65534", 65534);
  owner = sessionBusOwner(run.string());
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().message(), "several users have a desktop session; none is chosen");
  fs::remove_all(run);
}

TEST(SessionTest, SudoNamesTheDesktopUser) {
  ::unsetenv("KELVOR_DEV_DESKTOP_USER");
  ::setenv("SUDO_UID", "65534", 1);
  auto user = desktopUser();
  ::unsetenv("SUDO_UID");
  ASSERT_TRUE(user.ok()) << user.error().message();
  EXPECT_EQ(user->uid, 65534u);
  EXPECT_EQ(user->name, "nobody");
}

// The companion and the browser start this way: a session of their own, the standard streams
// on the null device, and of our descriptors only the ones passed, at the numbers asked for.
TEST(SessionTest, AStartedProgramHoldsNothingOfOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  ::setenv("KELVOR_DEV_DESKTOP_USER", "65534", 1);
  auto user = desktopUser();
  ::unsetenv("KELVOR_DEV_DESKTOP_USER");
  ASSERT_TRUE(user.ok()) << user.error().message();
  int given[2];
  ASSERT_EQ(::pipe2(given, O_CLOEXEC), 0);
  int stray = ::open("/dev/zero", O_RDONLY);  // inheritable: it must still not reach the program
  ASSERT_GE(stray, 0);
  std::atomic<bool> ended{false};
  UserLaunch launch;
  launch.exePath = "/bin/sleep";
  launch.argv = {"sleep", "30"};
  launch.env = userEnvironment(*user);
  launch.workDir = "/";
  launch.fds = {{given[1], 5}};
  launch.onExit = [&](ProcessId, int) { ended = true; };
  // Answers once the program runs (or failed to start): what it holds now is what it has.
  auto pid = startAsUser(*user, launch);
  ::close(given[1]);
  ::close(stray);
  ASSERT_TRUE(pid.ok()) << pid.error().message();

  pid_t p = static_cast<pid_t>(*pid);
  EXPECT_EQ(::getsid(p), p);
  EXPECT_NE(::getsid(p), ::getsid(0));
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(p) + "/fd")) {
    fds.insert(e.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "5"}));
  for (const char* fd : {"0", "1", "2"}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(p) + "/fd/" + fd), "/dev/null");
  }
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(p) + "/fd/5"),
            fs::read_symlink("/proc/self/fd/" + std::to_string(given[0])));
  ::close(given[0]);
  ::kill(p, SIGKILL);
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kelvor::platform
