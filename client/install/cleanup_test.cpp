// The guarded clean-up against the real file system, attacked as a local user would attack it:
// links and hard links planted among Kelvor's files, folders that are not Kelvor's, and a
// folder swapped for a link between its check and the removal. Nothing outside may change.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/core/locations.h"
#include "client/core/testenv.h"
#include "client/install/hooks.h"
#include "engine/install.h"
#include "platform/fake/process_list.h"
#include "platform/fake/service_manager.h"
#include "platform/registry.h"

namespace kelvor::install {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

using ::kelvor::core::testing::put;
using ::kelvor::core::testing::slurp;

class CleanupTest : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    owned = root / "owned";
    outside = root / "outside";
    fs::create_directories(owned / "sub");
    put(outside / "secret.txt", "secret");
    put(outside / "sub" / "f.exe", "outside");
  }
  // The outside files are all there with their content.
  void expectOutsideIntact() {
    EXPECT_EQ(slurp(outside / "secret.txt"), "secret");
    EXPECT_EQ(slurp(outside / "sub" / "f.exe"), "outside");
  }
  fs::path owned, outside;
};

TEST_F(CleanupTest, RemoveOwnedFileRefusesWhatIsNotKelvors) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string path;   // relative to owned (or absolute when it starts with '/')
    std::string error;  // empty: success
    bool gone;          // the path is gone afterwards
  } cases[] = {
      {"plain file", [&] { put(owned / "sub/f.exe"); }, "sub/f.exe", "", true},
      {"missing file", [] {}, "sub/none.exe", "", true},
      {"missing folder", [] {}, "nofolder/f.exe", "", true},
      {"the root itself", [] {}, "", kOutsideFolder, false},
      {"beside the root", [&] { put(root / "owned2/f.exe"); }, (root / "owned2/f.exe").string(),
       kOutsideFolder, false},
      {"climbing out", [] {}, "sub/../../outside/secret.txt", kOutsideFolder, false},
      {"symbolic link to a file outside",
       [&] { fs::create_symlink(outside / "secret.txt", owned / "sub/f.exe"); }, "sub/f.exe",
       kLinkRefused, false},
      {"hard link to a file outside",
       [&] { fs::create_hard_link(outside / "sub/f.exe", owned / "sub/f.exe"); }, "sub/f.exe",
       std::string(kHardLinkRefused) + ": " + (owned / "sub/f.exe").string(), false},
      {"folder that is a link to outside",
       [&] {
         fs::remove_all(owned / "sub");
         fs::create_directory_symlink(outside / "sub", owned / "sub");
       },
       "sub/f.exe", kLinkRefused, false},
      {"a folder where a file was", [&] { fs::create_directories(owned / "sub/f.exe"); },
       "sub/f.exe", kNonFileRefused, false},
      {"folder owned by another user",
       [&] {
         put(owned / "sub/f.exe");
         ASSERT_EQ(::chown((owned / "sub").c_str(), kNobody, kNobody), 0);
       },
       "sub/f.exe", std::string(kForeignFolderRefused) + ": " + (owned / "sub/f.exe").string(),
       false},
      {"folder anyone may change",
       [&] {
         put(owned / "sub/f.exe");
         fs::permissions(owned / "sub", fs::perms::all);
       },
       "sub/f.exe", std::string(kForeignFolderRefused) + ": " + (owned / "sub/f.exe").string(),
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(owned);
    fs::create_directories(owned / "sub");
    c.plant();
    std::string path = c.path.rfind('/', 0) == 0 ? c.path : (owned / c.path).string();
    if (c.path.empty()) path = owned.string();
    Error err = removeOwnedFile(owned.string(), path);
    EXPECT_EQ(err.message(), c.error);
    std::error_code ec;
    EXPECT_EQ(!fs::exists(fs::symlink_status(path, ec)), c.gone);
    expectOutsideIntact();
  }
}

// Whatever replaces the folder after it was checked, the removal stays in the folder that was
// checked: the file of the same name behind the link survives.
TEST_F(CleanupTest, FolderSwappedForLinkAfterCheck) {
  put(owned / "sub/f.exe");
  int probes = 0;
  Error err =
      removeOwnedFile(owned.string(), (owned / "sub/f.exe").string(), [&](const std::string& rel) {
        ++probes;
        EXPECT_EQ(rel, "sub/f.exe");
        fs::rename(owned / "sub", owned / "moved");
        fs::create_directory_symlink(outside / "sub", owned / "sub");
      });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(probes, 1);
  expectOutsideIntact();
  EXPECT_FALSE(fs::exists(owned / "moved/f.exe"));  // the checked folder's file went
}

TEST_F(CleanupTest, RootThatIsNotKelvors) {
  put(owned / "f.exe");
  fs::create_directory_symlink(outside / "sub", root / "linked");
  EXPECT_EQ(removeOwnedFile((root / "linked").string(), (root / "linked/f.exe").string()).message(),
            kLinkRefused);
  ASSERT_EQ(::chown(owned.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(removeOwnedFile(owned.string(), (owned / "f.exe").string()).message(),
            std::string(kForeignFolderRefused) + ": " + (owned / "f.exe").string());
  EXPECT_TRUE(fs::exists(owned / "f.exe"));
  expectOutsideIntact();
}

// The whole clean-up over a planted tree: Kelvor's own files go, the attacks are refused and
// reported one per line, and nothing outside changes.
class UninstallCleanupTest : public CleanupTest {
 protected:
  void SetUp() override {
    CleanupTest::SetUp();
    data = core::programData();
    inst = core::installDir();
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    env.services = &services;
    env.processes = &procs;
    registry =
        platform::newFileRegistry((root / "reg/hklm").string(), (root / "reg/hkcu").string());
    env.registry = registry.get();
  }
  platform::fake::FakeServiceControl services;
  platform::fake::StaticProcessList procs;
  std::unique_ptr<platform::Registry> registry;
  HooksEnv env;
  fs::path data, inst;
};

TEST_F(UninstallCleanupTest, PlantedLinksAndForeignFoldersTouchNothingOutside) {
  const std::string engineDir = (data / "engine").string();
  put(data / "Kelvor.conf.dpapi");
  put(data / "app-router.json");
  put(engineDir + "/sing-box-1.14.4.exe");
  fs::create_hard_link(outside / "sub/f.exe", engineDir + "/LICENSE-sing-box");
  put(inst / "wireguard.dll");
  put(inst / "Kelvor.exe");
  put(inst / "desktop/KelvorDesktop-0011223344556677.exe");
  fs::create_symlink(outside / "secret.txt", inst / "desktop/KelvorDesktop-8899aabbccddeeff.exe");
  fs::create_symlink(outside / "secret.txt", inst / "Kelvor.exe.old");

  Error err = uninstallCleanup(env);
  EXPECT_EQ(err.message(), std::string(kHardLinkRefused) + ": " + engineDir +
                               "/LICENSE-sing-box\n" + kLinkRefused + "\n" + kLinkRefused);
  expectOutsideIntact();
  EXPECT_FALSE(fs::exists(data / "Kelvor.conf.dpapi"));
  EXPECT_FALSE(fs::exists(data / "app-router.json"));
  EXPECT_FALSE(fs::exists(engineDir + "/sing-box-1.14.4.exe"));
  EXPECT_FALSE(fs::exists(inst / "wireguard.dll"));
  EXPECT_FALSE(fs::exists(inst / "desktop/KelvorDesktop-0011223344556677.exe"));
  EXPECT_TRUE(fs::exists(inst / "Kelvor.exe"));
  // Folders that still hold something stay.
  EXPECT_TRUE(fs::exists(engineDir));
  EXPECT_TRUE(fs::is_directory(inst / "desktop"));

  // A "desktop" folder that is a link to another folder: nothing in that folder goes.
  fs::remove_all(inst / "desktop");
  fs::create_directory_symlink(outside / "sub", inst / "desktop");
  put(outside / "sub/KelvorDesktop-0011223344556677.exe", "outside");
  EXPECT_EQ(uninstallCleanup(env).message(), std::string(kHardLinkRefused) + ": " + engineDir +
                                                 "/LICENSE-sing-box\n" + kLinkRefused + "\n" +
                                                 kLinkRefused);
  EXPECT_EQ(slurp(outside / "sub/KelvorDesktop-0011223344556677.exe"), "outside");
  EXPECT_TRUE(fs::is_symlink(inst / "desktop"));
  expectOutsideIntact();
}

TEST_F(UninstallCleanupTest, InstallationFolderThatIsNotKelvors) {
  fs::create_directories(root / "programfiles");
  // The installation folder is a link to another folder holding files of Kelvor's names.
  put(outside / "inst/wireguard.dll", "theirs");
  put(outside / "inst/desktop/KelvorDesktop-0011223344556677.exe", "theirs");
  fs::create_directory_symlink(outside / "inst", inst);
  put(data / "Kelvor.conf.dpapi");
  Error err = uninstallCleanup(env);
  EXPECT_THAT(err.message(), ::testing::HasSubstr(kLinkRefused));
  EXPECT_EQ(slurp(outside / "inst/wireguard.dll"), "theirs");
  EXPECT_EQ(slurp(outside / "inst/desktop/KelvorDesktop-0011223344556677.exe"), "theirs");
  EXPECT_FALSE(fs::exists(data / "Kelvor.conf.dpapi"));  // the machine folder is still ours

  // An installation folder that another user owns.
  fs::remove(inst);
  put(inst / "wireguard.dll", "theirs");
  ASSERT_EQ(::chown(inst.c_str(), kNobody, kNobody), 0);
  err = uninstallCleanup(env);
  EXPECT_THAT(err.message(), ::testing::HasSubstr(kForeignFolderRefused));
  EXPECT_EQ(slurp(inst / "wireguard.dll"), "theirs");
}

TEST_F(UninstallCleanupTest, ActiveTunnelStopsBeforeAnythingIsRemoved) {
  put(data / "Kelvor.conf.dpapi");
  platform::ServiceDefinition def;
  def.name = "WireGuardTunnel$Kelvor";
  services.install(def, platform::ServiceStatus{platform::ServiceState::kRunning});
  EXPECT_EQ(
      uninstallCleanup(env).message(),
      "The Kelvor tunnel service is active (state 4). Disconnect and quit Kelvor, then retry.");
  EXPECT_TRUE(fs::exists(data / "Kelvor.conf.dpapi"));
}

}  // namespace
}  // namespace kelvor::install
