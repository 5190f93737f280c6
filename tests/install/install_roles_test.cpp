// The installer's hooks, the uninstall entry and both ways of uninstalling, through the real
// Kelvor.exe copied into the installation folder of a temporary root: what the setup program
// calls, in its order, and what is on disk and in the registry store afterwards.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "client/core/testenv.h"
#include "client/install/hooks.h"
#include "platform/registry.h"
#include "platform/service_manager.h"

extern char** environ;

namespace kelvor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kBinary = std::string(KELVOR_BINARY_DIR) + "/bin/Kelvor.exe";

struct Outcome {
  int code = -1;
  std::string err;
};

using ::kelvor::core::testing::put;
using ::kelvor::core::testing::slurp;

class InstallRolesTest : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ::unsetenv("KELVOR_PORTABLE");
    ::unsetenv("KELVOR_DEV_MESSAGEBOX_ANSWER");
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    inst = root / "programfiles/Kelvor";
    data = root / "programdata/Kelvor";
    exe = inst / "Kelvor.exe";
    fs::create_directories(inst);
    fs::copy_file(kBinary, exe);
  }

  void TearDown() override {
    stopStarted();
    // A tunnel service a test started ends with the test, whatever way it left.
    if (auto mgr = services().connect(platform::ManagerAccess::kAll); mgr.ok()) {
      if (auto svc = (*mgr)->open("WireGuardTunnel$Kelvor", platform::ServiceAccess::kAll);
          svc.ok()) {
        (void)(*svc)->kill();
        (void)(*svc)->remove();
      }
    }
    TempRoot::TearDown();
  }

  void stopStarted() {
    for (pid_t pid : started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    started.clear();
  }

  pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& err) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  Outcome run(const std::string& hook) {
    fs::path err = root / "stderr.txt";
    pid_t pid = spawn(exe, {hook}, err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(err)};
  }

  // The service manager the program sees in this root (the process-wide one keeps the folder
  // of the first root it saw).
  platform::ServiceControl& services() {
    if (!sc) sc = platform::newServiceControl((root / "programdata/Services").string());
    return *sc;
  }

  // A program of ours that runs until the test ends, under the given path.
  void startLookalike(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    started.push_back(spawn(path, {"600"}, root / "lookalike.txt"));
  }

  std::string value(const char* name) {
    auto v = platform::systemRegistry().value(platform::RegRoot::kLocalMachine,
                                              install::kUninstallKey, name);
    if (!v.ok()) return "<missing>";
    if (v->type == platform::RegType::kDword) return "dword:" + std::to_string(v->number);
    return v->text;
  }

  // Every file (and link) below the root, relative to it.
  std::set<std::string> files() {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      if (!it->is_directory() || it->is_symlink())
        out.insert(fs::relative(it->path(), root).string());
    }
    return out;
  }

  fs::path inst, data, exe;
  std::vector<pid_t> started;
  std::unique_ptr<platform::ServiceControl> sc;
};

TEST_F(InstallRolesTest, HooksInOrderThenCleanupRemovesExactlyKelvorsFiles) {
  // The setup program's order: readiness, components and entry.
  Outcome r = run("/check-install-ready");
  ASSERT_EQ(r.code, 0) << r.err;
  r = run("/install-prerequisites");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(inst / "wireguard.dll"));
  EXPECT_TRUE(fs::is_regular_file(data / "engine/sing-box-1.14.4.exe"));
  EXPECT_TRUE(fs::is_regular_file(data / "engine/LICENSE-sing-box"));
  std::vector<fs::path> companions;
  for (const auto& e : fs::directory_iterator(inst / "desktop")) companions.push_back(e.path());
  ASSERT_EQ(companions.size(), 1u);
  EXPECT_THAT(companions[0].filename().string(),
              ::testing::MatchesRegex("KelvorDesktop-[0-9a-f]{16}\\.exe"));

  const std::pair<const char*, std::string> want[] = {
      {"DisplayName", "Kelvor"},     {"Publisher", "Kelvor"},
      {"DisplayVersion", "1.6.1"},   {"InstallLocation", inst.string()},
      {"DisplayIcon", exe.string()}, {"UninstallString", "\"" + exe.string() + "\" /uninstall"},
      {"NoModify", "dword:1"},       {"NoRepair", "dword:1"},
  };
  for (const auto& [name, text] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(value(name), text);
  }

  // A second run refreshes the entry: a changed value comes back, and the setup program's
  // uninstaller, now there, becomes the uninstall command.
  ASSERT_FALSE(platform::systemRegistry().setValue(platform::RegRoot::kLocalMachine,
                                                   install::kUninstallKey, "DisplayVersion",
                                                   platform::RegValue::string("0.9")));
  put(inst / "unins000.exe", "setup's uninstaller");
  r = run("/install-prerequisites");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(value("DisplayVersion"), "1.6.1");
  EXPECT_EQ(value("UninstallString"), "\"" + (inst / "unins000.exe").string() + "\"");

  // What Kelvor and its user made meanwhile; a stopped tunnel service is left over too.
  put(data / "Kelvor.conf.dpapi");
  put(data / "app-router.json");
  put(data / "app-router-stats.json");
  put(data / "split.json");
  put(data / "updates/job.json");
  put(inst / "Kelvor.exe.old");
  put(inst / "Kelvor.exe.new");
  put(inst / "desktop/notes.txt");
  put(root / "roaming/Kelvor/state.dat");
  put(root / "local/Kelvor/kelvor.log");
  put(root / "local/Kelvor/kelvor.log.old");
  {
    auto mgr = services().connect(platform::ManagerAccess::kAll);
    ASSERT_TRUE(mgr.ok());
    platform::ServiceDefinition def;
    def.name = "WireGuardTunnel$Kelvor";
    def.commandLine = "/bin/true";
    ASSERT_TRUE((*mgr)->create(def).ok());
  }
  std::set<std::string> before = files();

  r = run("/uninstall-cleanup");
  ASSERT_EQ(r.code, 0) << r.err;
  // What went, leaving out the service manager's own record of the deleted service.
  std::set<std::string> removed;
  std::set<std::string> after = files();
  for (const auto& f : before) {
    if (!after.count(f) && f.rfind("programdata/Services/", 0) != 0) removed.insert(f);
  }
  const std::string companion = fs::relative(companions[0], root).string();
  EXPECT_THAT(
      removed,
      ::testing::UnorderedElementsAre(
          "programdata/Kelvor/Kelvor.conf.dpapi", "programdata/Kelvor/app-router.json",
          "programdata/Kelvor/engine/sing-box-1.14.4.exe",
          "programdata/Kelvor/engine/LICENSE-sing-box", "programfiles/Kelvor/wireguard.dll",
          "programfiles/Kelvor/Kelvor.exe.old", "programfiles/Kelvor/Kelvor.exe.new", companion));
  // The state, the logs and the machine folder's other files stay; so does the engine's
  // folder's absence, and the companion folder that still holds the user's file.
  EXPECT_FALSE(fs::exists(data / "engine"));
  EXPECT_TRUE(fs::is_directory(inst / "desktop"));
  auto mgr = services().connect(platform::ManagerAccess::kConnect);
  ASSERT_TRUE(mgr.ok());
  EXPECT_EQ(
      platform::systemErrorCode(
          (*mgr)->open("WireGuardTunnel$Kelvor", platform::ServiceAccess::kQueryStatus).error()),
      platform::kErrServiceDoesNotExist);
}

// While a tunnel service is not stopped, or a Kelvor program runs from the installation
// folder, every hook refuses and the clean-up removes nothing.
TEST_F(InstallRolesTest, HooksRefuseWhileKelvorIsActive) {
  const std::string tray = "Disconnect and quit Kelvor from its tray menu, then retry.";
  struct Case {
    const char* name;
    std::function<void()> activate;
    std::string says;  // empty: nothing blocks
  } cases[] = {
      {"a portable copy elsewhere", [&] { startLookalike(root / "portable/Kelvor.exe"); }, ""},
      {"a companion of the installed copy",
       [&] { startLookalike(inst / "desktop/KelvorDesktop-0011223344556677.exe"); }, tray},
      {"a Kelvor.exe inside the installation folder",
       [&] { startLookalike(inst / "old/Kelvor.exe"); }, tray},
      {"a starting tunnel service",
       [&] {
         auto mgr = services().connect(platform::ManagerAccess::kAll);
         ASSERT_TRUE(mgr.ok());
         platform::ServiceDefinition def;
         def.name = "WireGuardTunnel$Kelvor";
         def.commandLine = "/bin/sleep 600";
         auto svc = (*mgr)->create(def);
         ASSERT_TRUE(svc.ok());
         ASSERT_FALSE((*svc)->start());
       },
       "The Kelvor tunnel service is active (state 2). Disconnect and quit Kelvor, then retry."},
  };
  put(inst / "wireguard.dll");
  put(data / "Kelvor.conf.dpapi");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.activate();
    for (const char* hook :
         {"/check-install-ready", "/install-prerequisites", "/uninstall-cleanup"}) {
      SCOPED_TRACE(hook);
      Outcome r = run(hook);
      if (c.says.empty()) {
        EXPECT_EQ(r.code, 0) << r.err;
        put(inst / "wireguard.dll");
        put(data / "Kelvor.conf.dpapi");
      } else {
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.says + "\n");
        EXPECT_TRUE(fs::exists(inst / "wireguard.dll"));
        EXPECT_TRUE(fs::exists(data / "Kelvor.conf.dpapi"));
      }
    }
    stopStarted();
  }
  auto mgr = services().connect(platform::ManagerAccess::kAll);
  ASSERT_TRUE(mgr.ok());
  auto svc = (*mgr)->open("WireGuardTunnel$Kelvor", platform::ServiceAccess::kAll);
  ASSERT_TRUE(svc.ok());
  EXPECT_FALSE((*svc)->kill());
  EXPECT_FALSE((*svc)->remove());
}

// Without the setup program's uninstaller "/uninstall" asks, then removes Kelvor itself: the
// clean-up, the executable moved aside for deletion at the next start, the shortcuts, the entry.
TEST_F(InstallRolesTest, SelfUninstallWithoutSetupUninstaller) {
  ASSERT_EQ(run("/install-prerequisites").code, 0);
  const fs::path startMenu = root / "programdata/Microsoft/Windows/Start Menu/Programs/Kelvor.lnk";
  const fs::path desktop = root / "public/Desktop/Kelvor.lnk";
  put(startMenu);
  put(desktop);
  put(root / "roaming/Kelvor/state.dat");
  put(root / "local/Kelvor/kelvor.log");

  ::setenv("KELVOR_DEV_MESSAGEBOX_ANSWER", "7", 1);  // No: nothing changes
  Outcome r = run("/uninstall");
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("[message box 36] Uninstall Kelvor: Remove Kelvor? Saved account "
                               "settings are retained."));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(inst / "wireguard.dll"));
  EXPECT_EQ(value("DisplayName"), "Kelvor");

  ::setenv("KELVOR_DEV_MESSAGEBOX_ANSWER", "6", 1);  // Yes
  r = run("/uninstall");
  ::unsetenv("KELVOR_DEV_MESSAGEBOX_ANSWER");
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("[message box 64] Uninstall Kelvor: Kelvor was uninstalled. Restart "
                               "Windows to finish removing the executable. Saved account settings "
                               "were retained."));
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_FALSE(fs::exists(inst / "wireguard.dll"));
  EXPECT_FALSE(fs::exists(data / "engine"));
  EXPECT_FALSE(fs::exists(startMenu));
  EXPECT_FALSE(fs::exists(desktop));
  EXPECT_EQ(value("DisplayName"), "<missing>");
  EXPECT_TRUE(fs::exists(root / "roaming/Kelvor/state.dat"));
  EXPECT_TRUE(fs::exists(root / "local/Kelvor/kelvor.log"));

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(inst)) {
    if (e.path().filename().string().rfind("Kelvor-uninstall-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].extension(), ".exe");
  auto pending = platform::systemRegistry().value(
      platform::RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
      "PendingFileRenameOperations");
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  EXPECT_THAT(pending->list, ::testing::ElementsAre("\\??\\" + aside[0].string(), ""));
}

// With the setup program's uninstaller present, "/uninstall" starts it, in its folder and
// without arguments, and changes nothing itself.
TEST_F(InstallRolesTest, UninstallHandsOverToSetupUninstaller) {
  const fs::path marker = root / "ran.txt";
  put(inst / "unins000.exe", "#!/bin/sh\necho \"$PWD $#\" > " + marker.string() + ".tmp && mv " +
                                 marker.string() + ".tmp " + marker.string() + "\n");
  fs::permissions(inst / "unins000.exe", fs::perms::owner_all);
  Outcome r = run("/uninstall");
  EXPECT_EQ(r.code, 0) << r.err;
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slurp(marker), inst.string() + " 0\n");
  EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
}  // namespace kelvor
