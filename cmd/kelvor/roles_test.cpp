// Runs the real Kelvor.exe with each command line of the role table and checks the role it
// chose through its exit code and what it printed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/core/testenv.h"

extern char** environ;

namespace kelvor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = std::string(KELVOR_BINARY_DIR) + "/bin/Kelvor.exe";

struct Outcome {
  int code = -1;
  std::string err;
};

class RolesTest : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ::unsetenv("KELVOR_PORTABLE");
    ::unsetenv("KELVOR_DEV_SHELL");
    ::unsetenv("KELVOR_DEV_BRIDGE_FILE");
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_directories(root / "programdata");
  }

  pid_t spawn(const std::string& exe, const std::vector<std::string>& args, const fs::path& err) {
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  Outcome run(const std::vector<std::string>& args, const std::string& exe = kBinary) {
    fs::path err = root / "stderr.txt";
    pid_t pid = spawn(exe, args, err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(err);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
  }

  // Copies the program to the installation folder.
  std::string install() {
    fs::path dir = root / "programfiles/Kelvor";
    fs::create_directories(dir);
    fs::copy_file(kBinary, dir / "Kelvor.exe", fs::copy_options::overwrite_existing);
    return (dir / "Kelvor.exe").string();
  }
};

TEST_F(RolesTest, DispatchTable) {
  const std::string installBox =
      "[message box 64] Install Kelvor: Run Kelvor-Setup.exe to install Kelvor and its "
      "required components. Then open Kelvor from the Start menu.";
  const std::string settingsBox =
      "[message box 16] Uninstall Kelvor: Use Windows Settings > Apps to uninstall Kelvor.";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  } cases[] = {
      {{"/apply-update"}, 2, "update helper: refused: one build number expected"},
      {{"/apply-update", "--job", "x"}, 2, "update helper: refused: one build number expected"},
      // Without a session the diagnosis stops before it tests anything.
      {{"-diagnose-routes"}, 1, "Log in to Kelvor first."},
      {{"-diagnose-routes", "direct>x"}, 1, "Log in to Kelvor first."},
      // A folder without "app-router.json": the worker has nothing to serve and ends at once.
      {{"/app-router", "/tmp/x"}, 0, ""},
      // Outside the service manager the body refuses; the role logs it and ends with 0.
      {{"/service", "/tmp/x/Kelvor.conf.dpapi"},
       0,
       "this process was not started by the service manager"},
      {{"/service", "a", "b"}, 0, installBox},
      {{"/app-router", "a", "b"}, 0, installBox},
      // Nothing of Kelvor runs in the temporary root.
      {{"/check-install-ready"}, 0, ""},
      {{"/check-install-ready", "x"}, 0, installBox},
      {{"/install-prerequisites"},
       1,
       "Setup must install Kelvor in Program Files before preparing components.\n"},
      {{"/install-prerequisites", "x"}, 0, installBox},
      {{"/uninstall-cleanup"}, 2, ""},
      {{"/uninstall-cleanup", "x"}, 0, installBox},
      {{"/uninstall"}, 0, settingsBox},
      {{"/uninstall", "x"}, 0, installBox},
      {{}, 0, installBox},
      {{"/APPLY-UPDATE"}, 0, installBox},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(RolesTest, InstalledCopyRunsItsHooks) {
  std::string exe = install();
  Outcome r = run({"/uninstall-cleanup"}, exe);  // the installed copy reaches the hook
  EXPECT_EQ(r.code, 0) << r.err;
  // The uninstaller asks first; unanswered, the question counts as No and nothing changes.
  ::unsetenv("KELVOR_DEV_MESSAGEBOX_ANSWER");
  r = run({"/uninstall"}, exe);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("[message box 36] Uninstall Kelvor: Remove Kelvor?"), std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(exe));
}

// The window opens for the installed copy and with KELVOR_PORTABLE; it keeps its files in the
// ordinary folders and ends cleanly on SIGTERM.
TEST_F(RolesTest, WindowGateOpensHeadlessShell) {
  for (bool viaEnv : {true, false}) {
    SCOPED_TRACE(viaEnv);
    std::string exe = viaEnv ? kBinary : install();
    if (viaEnv) ::setenv("KELVOR_PORTABLE", "1", 1);
    ::setenv("KELVOR_DEV_SHELL", "headless", 1);
    fs::path bridgeFile = root / "bridge.json";
    fs::remove(bridgeFile);
    ::setenv("KELVOR_DEV_BRIDGE_FILE", bridgeFile.c_str(), 1);
    fs::path err = root / "window.txt";
    pid_t pid = spawn(exe, {}, err);
    for (int i = 0; i < 600 && !fs::exists(bridgeFile); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(bridgeFile));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(root / "local/Kelvor/kelvor.log"));
    // Only the installed copy refreshes its uninstall entry at start.
    const fs::path entry = root /
                           "programdata/Registry/HKEY_LOCAL_MACHINE/Software/Microsoft/Windows/"
                           "CurrentVersion/Uninstall/{3B8E5D17-C4A2-4F69-9E31-7A0C2D6B5F48}_is1/"
                           "values.json";
    EXPECT_EQ(fs::exists(entry), !viaEnv);
    std::ifstream log(root / "local/Kelvor/kelvor.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("app 1.6.1 started (saved mtu 0)"), std::string::npos) << text;
    EXPECT_EQ(text.find("installation metadata"), std::string::npos) << text;
    // SIGTERM took the one shutdown path: the release services, then the companion link.
    size_t release = text.find("shutdown: stopping the release services");
    size_t desktop = text.find("shutdown: stopping the desktop companion link");
    EXPECT_NE(release, std::string::npos) << text;
    EXPECT_NE(desktop, std::string::npos) << text;
    EXPECT_LT(release, desktop) << text;
    ::unsetenv("KELVOR_PORTABLE");
  }
}

// A log of exactly 512 KiB stays; one byte more is moved aside at the next start.
TEST_F(RolesTest, LogRotationBoundary) {
  fs::path dir = root / "local/Kelvor";
  fs::create_directories(dir);
  for (long long size : {524288LL, 524289LL}) {
    SCOPED_TRACE(size);
    fs::remove(dir / "kelvor.log.old");
    {
      std::ofstream f(dir / "kelvor.log", std::ios::trunc);
      f << std::string(static_cast<size_t>(size), 'x');
    }
    ::setenv("KELVOR_PORTABLE", "1", 1);
    ::setenv("KELVOR_DEV_SHELL", "headless", 1);
    fs::path bridgeFile = root / "bridge.json";
    fs::remove(bridgeFile);
    ::setenv("KELVOR_DEV_BRIDGE_FILE", bridgeFile.c_str(), 1);
    pid_t pid = spawn(kBinary, {}, root / "window.txt");
    for (int i = 0; i < 600 && !fs::exists(bridgeFile); ++i) std::this_thread::sleep_for(50ms);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    bool rotated = size > 524288;
    EXPECT_EQ(fs::exists(dir / "kelvor.log.old"), rotated);
    if (rotated) {
      EXPECT_EQ(fs::file_size(dir / "kelvor.log.old"), static_cast<uintmax_t>(size));
    }
    EXPECT_EQ(fs::file_size(dir / "kelvor.log") > static_cast<uintmax_t>(size), !rotated);
  }
}

}  // namespace
}  // namespace kelvor
