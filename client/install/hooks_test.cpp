// The readiness check, the prerequisites hook and the uninstall entry, over a fake service
// manager and process list and the real registry store in a temporary root.
#include "client/install/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "client/core/locations.h"
#include "client/core/testenv.h"
#include "client/tunnel/config.h"
#include "platform/fake/process_list.h"
#include "platform/fake/service_manager.h"
#include "platform/registry.h"

namespace kelvor::install {
namespace {

namespace fs = std::filesystem;
using platform::ServiceState;
using platform::ServiceStatus;

// Each test runs against a file-backed registry under the temporary root and the fake service
// manager and process list, with process id 100 standing for the running hook. The three
// components only record their call in steps, so a test can read back which ran and in what order;
// a component fails when failAt is a prefix of its label.
class HooksTest : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    registry =
        platform::newFileRegistry((root / "programdata/Registry/HKEY_LOCAL_MACHINE").string(),
                                  (root / "roaming/Registry/HKEY_CURRENT_USER").string());
    env.services = &services;
    env.processes = &procs;
    env.registry = registry.get();
    env.self = 100;
    env.components.ensureDLL = [this](const std::string& d) { return step("dll " + d); };
    env.components.ensureAppRouter = [this](const std::string& d) { return step("engine " + d); };
    env.components.ensureDesktopBinary = [this](const std::string& d) {
      return step("desktop " + d);
    };
  }

  // Returns "broken " plus the label when the label starts with failAt. The emptiness test matters
  // because rfind of an empty prefix matches at 0 for every label, which would fail each step.
  // With failAt "engine", "engine /pd" fails while "dll /pd" passes.
  Error step(const std::string& what) {
    steps.push_back(what);
    return what.rfind(failAt, 0) == 0 && !failAt.empty() ? Error::make("broken " + what) : Error();
  }

  // Reads a value of the uninstall entry as text. An error becomes its message in angle brackets,
  // so a missing entry can be matched by substring. A DWORD becomes "dword:" and its number, so 1
  // reads "dword:1".
  std::string value(const char* name) {
    auto v = registry->value(platform::RegRoot::kLocalMachine, kUninstallKey, name);
    if (!v.ok()) return "<" + v.error().message() + ">";
    if (v->type == platform::RegType::kDword) return "dword:" + std::to_string(v->number);
    return v->text;
  }

  platform::fake::FakeServiceControl services;
  platform::fake::StaticProcessList procs;
  std::unique_ptr<platform::Registry> registry;
  HooksEnv env;
  std::vector<std::string> steps;
  std::string failAt;
};

// An empty expected error means the folder is ready. The state number in the message is the enum's
// integer value: 4 for running and 2 for start pending here. Names are compared without case, and
// the test's own process is skipped. A path that only begins with the folder's name followed by
// "2" is not inside the folder.
TEST_F(HooksTest, ReadinessRefusesActiveTunnelAndInstalledProcesses) {
  const std::string inst = core::installDir();
  using P = platform::fake::StaticProcessList::Proc;
  struct Case {
    const char* name;
    std::optional<ServiceState> service;
    std::vector<P> procs;
    std::string error;  // empty: ready
  } cases[] = {
      {"nothing runs", std::nullopt, {}, ""},
      {"stopped service", ServiceState::kStopped, {}, ""},
      {"running service",
       ServiceState::kRunning,
       {},
       "The Kelvor tunnel service is active (state 4). Disconnect and quit Kelvor, then retry."},
      {"starting service",
       ServiceState::kStartPending,
       {},
       "The Kelvor tunnel service is active (state 2). Disconnect and quit Kelvor, then retry."},
      {"portable copy elsewhere", std::nullopt, {{7, "Kelvor.exe", "/media/usb/Kelvor.exe"}}, ""},
      {"installed copy",
       std::nullopt,
       {{7, "Kelvor.exe", inst + "/Kelvor.exe"}},
       "Disconnect and quit Kelvor from its tray menu, then retry."},
      {"companion, other case",
       std::nullopt,
       {{8, "KELVORDESKTOP-0011223344556677.EXE", inst + "/desktop/x.exe"}},
       "Disconnect and quit Kelvor from its tray menu, then retry."},
      {"this process", std::nullopt, {{100, "Kelvor.exe", inst + "/Kelvor.exe"}}, ""},
      {"other program in the folder", std::nullopt, {{9, "unins000.exe", inst + "/u.exe"}}, ""},
      {"beside the folder", std::nullopt, {{7, "Kelvor.exe", inst + "2/Kelvor.exe"}}, ""},
      {"cannot be inspected",
       std::nullopt,
       {{11, "kelvor.exe", ""}},
       "Could not inspect kelvor.exe (process 11): query process: access denied"},
  };
  // A fresh service manager per case keeps a service installed by one case from carrying into the
  // next, and env.services is pointed at it each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeServiceControl sc;
    env.services = &sc;
    if (c.service) {
      platform::ServiceDefinition def;
      def.name = tunnel::kServiceName;
      sc.install(def, ServiceStatus{*c.service});
    }
    procs.set(c.procs);
    Error err = checkInstallReady(env);
    EXPECT_EQ(err.message(), c.error);
  }
}

// With no service installed, the service check passes, so the failing snapshot is what surfaces.
// The connect failure is then checked first and comes back wrapped.
TEST_F(HooksTest, ReadinessReportsFailedQueries) {
  procs.failSnapshot(true);
  EXPECT_EQ(checkInstallReady(env).message(),
            "check running applications: process snapshot: refused");
  procs.failSnapshot(false);
  services.failConnect = Error::make("denied");
  EXPECT_EQ(checkInstallReady(env).message(), "Could not open the Windows service manager: denied");
}

TEST_F(HooksTest, PrerequisitesWriteComponentsThenEntry) {
  // An executable outside the installation folder is refused before any component runs. The
  // installed copy then writes the library, the engine and the companion in that order, and
  // finally the entry.
  EXPECT_EQ(installPrerequisites(env, "/somewhere/Kelvor.exe").message(),
            "Setup must install Kelvor in Program Files before preparing components.");
  EXPECT_TRUE(steps.empty());

  ASSERT_FALSE(installPrerequisites(env, core::installedExe()));
  EXPECT_THAT(steps,
              ::testing::ElementsAre("dll " + core::installDir(), "engine " + core::programData(),
                                     "desktop " + core::installDir() + "/desktop"));
  EXPECT_EQ(value("DisplayName"), "Kelvor");

  // The first failure ends the hook before the entry is written.
  ASSERT_FALSE(registry->deleteTree(platform::RegRoot::kLocalMachine, kUninstallKey));
  steps.clear();
  // The entry was deleted above, so the read at the end shows whether it was written again. With
  // failAt "engine", the library and engine run and the companion does not, and DisplayName
  // reports not found.
  failAt = "engine";
  EXPECT_EQ(installPrerequisites(env, core::installedExe()).message(),
            "broken engine " + core::programData());
  EXPECT_EQ(steps.size(), 2u);
  EXPECT_THAT(value("DisplayName"), ::testing::HasSubstr("not found"));
}

TEST_F(HooksTest, EntryValuesFollowTheSetupUninstaller) {
  const std::string inst = core::installDir();
  ASSERT_FALSE(registerInstallation(*registry));
  const std::pair<const char*, std::string> want[] = {
      {"DisplayName", "Kelvor"},
      {"Publisher", "Kelvor"},
      {"DisplayVersion", "1.6.1"},
      {"InstallLocation", inst},
      {"DisplayIcon", inst + "/Kelvor.exe"},
      {"UninstallString", "\"" + inst + "/Kelvor.exe\" /uninstall"},
      {"NoModify", "dword:1"},
      {"NoRepair", "dword:1"},
  };
  for (const auto& [name, text] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(value(name), text);
  }
  // A folder of that name is not the uninstaller; the file is.
  fs::create_directories(fs::path(inst) / "unins000.exe");
  ASSERT_FALSE(registerInstallation(*registry));
  // The entry keeps Kelvor.exe with /uninstall while only a directory has that name. Once a
  // regular file replaces it, the entry names the uninstaller, quoted and with no argument.
  EXPECT_EQ(value("UninstallString"), "\"" + inst + "/Kelvor.exe\" /uninstall");
  fs::remove(fs::path(inst) / "unins000.exe");
  std::ofstream(fs::path(inst) / "unins000.exe") << "x";
  ASSERT_FALSE(registerInstallation(*registry));
  EXPECT_EQ(value("UninstallString"), "\"" + inst + "/unins000.exe\"");
}

// An absent service counts as removed. A running one is refused and left in place, and once it
// reports stopped it is deleted.
TEST_F(HooksTest, TunnelServiceRemovedOnlyWhenStopped) {
  EXPECT_FALSE(removeStoppedTunnelService(services));  // absent
  platform::ServiceDefinition def;
  def.name = tunnel::kServiceName;
  services.install(def, ServiceStatus{ServiceState::kRunning});
  EXPECT_EQ(removeStoppedTunnelService(services).message(),
            "Disconnect Kelvor before uninstalling.");
  EXPECT_TRUE(services.exists(tunnel::kServiceName));
  services.setStatus(tunnel::kServiceName, ServiceStatus{ServiceState::kStopped});
  EXPECT_FALSE(removeStoppedTunnelService(services));
  EXPECT_FALSE(services.exists(tunnel::kServiceName));
}

}  // namespace
}  // namespace kelvor::install
