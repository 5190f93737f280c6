// The whole installation with real processes: an installed Kelvor.exe of build 13 finds build
// 14 at the devservice program, downloads it (by patch or in full), installs it through its
// update helper, and the new version proves that it came up; a new version that dies at start
// is rolled back and the previous one reopened, whose next check shows why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "client/core/locations.h"
#include "client/update/staging.h"
#include "tests/update/releases.h"

// Passed to posix_spawn so the program inherits the variables set in SetUp.
extern char** environ;

namespace kelvor::update {
namespace {

using namespace std::chrono_literals;
using testing::readAll;
using testing::writeAll;
namespace fs = std::filesystem;

const std::string kBinary = std::string(KELVOR_BINARY_DIR) + "/bin/Kelvor.exe";

// Fixture that runs the built program as installed build 13, reaching it over the bridge it
// announces in bridge.json.
class InstallE2E : public testing::ReleaseWorld {
 protected:
  void SetUp() override {
    ReleaseWorld::SetUp();
    // A fatal failure in the base setup leaves no world to build on.
    if (HasFatalFailure()) return;
    fs::create_directories(root / "run");
    // The runtime folder must be private to the owner, so its mode is set right after creation.
    fs::permissions(root / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("KELVOR_DEV_SHELL", "headless", 1);
    ::setenv("KELVOR_DEV_BRIDGE_FILE", (root / "bridge.json").c_str(), 1);
    ::setenv("KELVOR_DEV_SERVER_JSON", svc_->serverJSONPath().c_str(), 1);
    installed = core::installedExe();
    fs::copy_file(kBinary, installed);
    // An untouched copy of build 13, used as the patch base and to reset the installed file
    // between cases.
    fs::copy_file(kBinary, root / "base13.exe");
    oldBytes = readAll(installed);
  }
  void TearDown() override {
    endOurProcesses();
    for (const char* v : {"XDG_RUNTIME_DIR", "KELVOR_DEV_SHELL", "KELVOR_DEV_BRIDGE_FILE",
                          "KELVOR_DEV_SERVER_JSON"}) {
      ::unsetenv(v);
    }
    ReleaseWorld::TearDown();
  }

  // SIGTERM ends this test's own child and waitpid reaps it. endProcessesUnder then ends the rest,
  // such as programs the helper started.
  void endOurProcesses() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    testing::endProcessesUnder(root);
  }

  // Removing the old bridge.json makes waitBridge read only the new program's port and secret.
  // Stdin is /dev/null, and stderr is appended to a file shown on failure.
  void startProgram() {
    fs::remove(root / "bridge.json");
    std::string err = (root / "kelvor-stderr.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    char* argv[] = {const_cast<char*>(installed.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, installed.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(waitBridge()) << readAll(err);
  }
  // Waits for a program (this test's child or one the helper started) to serve its bridge.
  bool waitBridge(std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto j = decodeDocument(readAll(root / "bridge.json")); j.ok() && j->is_object()) {
        port_ = j->value("port", 0);
        secret_ = j->value("secret", "");
        if (page("Info").ok()) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Posts the method with empty arguments using the bearer secret. An "error" member becomes an
  // Error, and otherwise "result" is returned.
  Result<Json> page(const std::string& method) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    cli.set_bearer_token_auth(secret_);
    auto res = cli.Post("/bridge/call", marshal(Json{{"method", method}, {"args", Json::array()}}),
                        "application/json");
    if (!res) return Error::make("bridge unreachable");
    auto j = decodeDocument(res->body);
    if (!j) return j.error();
    if (j->contains("error")) return Error::make((*j)["error"].get<std::string>());
    return (*j)["result"];
  }
  // Polls 1200 times at 50 ms, about 60 s. On timeout the failure is recorded and the last status
  // seen is returned.
  Json waitStatus(const std::string& state) {
    Json s;
    for (int i = 0; i < 1200; ++i) {
      auto r = page("ReleaseStatus");
      if (r.ok()) {
        s = *r;
        if (s.value("state", "") == state) return s;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "release status stayed " << marshal(s);
    return s;
  }
  // Downloads build 14 and hands over to the helper; the program of build 13 then ends.
  void downloadAndInstall(const std::string& kind) {
    startProgram();
    auto checked = page("CheckUpdates");
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    auto s = page("ReleaseStatus");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)["download_kind"], kind);
    ASSERT_TRUE(page("DownloadUpdate").ok());
    Json ready = waitStatus("ready");
    EXPECT_TRUE(ready.value("can_install", false)) << marshal(ready);
    // Removed before InstallUpdate, so the next waitBridge sees only the program the helper
    // starts.
    fs::remove(root / "bridge.json");
    auto r = page("InstallUpdate");
    ASSERT_TRUE(r.ok()) << r.error().message();
    int st = 0;
    // After handing over, the build 13 program must end on its own with status 0.
    ASSERT_EQ(::waitpid(pid_, &st, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  fs::path staging() { return updateDirectory(14); }
  bool waitFile(const fs::path& p, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(p)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string installed, oldBytes;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string secret_;
};

// New build: the real binary with text appended, so it still runs but differs. "delta" publishes a
// patch against base13.exe, and "full" publishes none.
TEST_F(InstallE2E, NewVersionInstalledByPatchAndInFull) {
  const std::string newBytes = oldBytes + "\nkelvor test build 14\n";
  writeAll(root / "new.exe", newBytes);
  struct Case {
    const char* kind;
    std::vector<fs::path> bases;
  };
  const Case cases[] = {{"delta", {root / "base13.exe"}}, {"full", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    endOurProcesses();
    // Clears program data so each case begins with no staging or job left over.
    fs::remove_all(root / "programdata" / "Kelvor");
    fs::copy_file(root / "base13.exe", installed, fs::copy_options::overwrite_existing);
    publish(root / "new.exe", c.bases);
    downloadAndInstall(c.kind);
    if (HasFatalFailure()) return;

    // The helper swapped the files and started the new version; its page says it is up.
    ASSERT_TRUE(waitBridge()) << readAll(root / "kelvor-stderr.txt");
    // Acknowledging is what writes boot.ok, and it must carry the same nonce the helper put in
    // "ready".
    ASSERT_TRUE(page("AcknowledgeUpdate").ok());
    ASSERT_TRUE(waitFile(staging() / "boot.ok"));
    EXPECT_EQ(readAll(staging() / "boot.ok"), readAll(staging() / "ready"));
    EXPECT_EQ(readAll(installed), newBytes);
    EXPECT_EQ(readAll(staging() / "previous.exe"), oldBytes);
    EXPECT_FALSE(fs::exists(staging() / "error.txt"));
    // The new version runs as build 14: the release is not newer than itself.
    ASSERT_TRUE(page("CheckUpdates").ok());
    EXPECT_EQ((*page("ReleaseStatus"))["state"], "idle");
  }
}

// The new version exits with code 3 at once. The helper restores build 13 and reopens it, and that
// program's next check reports why.
TEST_F(InstallE2E, CrashingNewVersionIsRolledBack) {
  writeAll(root / "new.exe", "#!/bin/sh\nexit 3\n");
  publish(root / "new.exe", {});
  downloadAndInstall("full");
  if (HasFatalFailure()) return;

  // The previous version comes back on its own.
  ASSERT_TRUE(waitBridge()) << readAll(root / "kelvor-stderr.txt");
  EXPECT_EQ(readAll(installed), oldBytes);
  EXPECT_EQ(readAll(installed + ".failed"), "#!/bin/sh\nexit 3\n");
  EXPECT_FALSE(fs::exists(staging() / "previous.exe"));
  ASSERT_TRUE(page("CheckUpdates").ok());
  Json s = *page("ReleaseStatus");
  EXPECT_EQ(
      s["error"],
      "The previous update did not finish. Your previous version was kept. New version exited "
      "before startup completed. Previous version restored.");
}

}  // namespace
}  // namespace kelvor::update
