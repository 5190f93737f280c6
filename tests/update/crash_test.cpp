// The update helper killed at every step of the swap and of the rollback: the real program in
// its helper role, halted at a step and then ended with SIGKILL, must leave a whole, working
// Kelvor.exe at the installed path. Also the whole helper with its staging folder (and so the
// backup) on a file system of its own: a tmpfs mounted in a private mount namespace that ends
// with the helper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "client/core/files.h"
#include "client/core/locations.h"
#include "client/update/install.h"
#include "client/update/staging.h"
#include "devservice/releases.h"
#include "internal/base/encoding.h"
#include "tests/update/releases.h"

extern char** environ;

namespace kelvor::update {
namespace {

using namespace std::chrono_literals;
using testing::readAll;
using testing::writeAll;
namespace fs = std::filesystem;

const std::string kBinary = std::string(KELVOR_BINARY_DIR) + "/bin/Kelvor.exe";

// A started process: its id and, when asked for, the read end of its standard error.
struct Proc {
  pid_t pid = -1;
  int err = -1;
};

Proc spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
           bool captureErr) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (captureErr) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  }
  Proc p;
  if (posix_spawn(&p.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (captureErr) {
    ::close(fds[1]);
    p.err = fds[0];
  }
  return p;
}

int exitCode(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Reads the process's standard error until a line holds `text` or the stream ends; returns
// what was read.
std::string readUntil(int fd, const std::string& text, std::chrono::seconds limit) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class HelperCrash : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    fs::create_directories(root / "programdata");
    fs::create_directories(root / "programfiles" / "Kelvor");
    ::setenv("KELVOR_DEV_BUILD", "13", 1);
    auto key = dev::makeReleaseKey();
    ASSERT_TRUE(key.ok());
    key_ = *std::move(key);
    ::setenv("KELVOR_DEV_RELEASE_KEY", key_.publicBase64.c_str(), 1);
    installed = core::installedExe();
    oldHash = core::fileSHA256(kBinary).hex;
    ASSERT_EQ(oldHash.size(), 64u);
  }
  void TearDown() override {
    for (pid_t p : {helper_.pid, parent_}) {
      if (p > 0) {
        ::kill(p, SIGKILL);
        (void)exitCode(p);
      }
    }
    // A previous version the helper reopened after a rollback.
    testing::endProcessesUnder(root);
    if (helper_.err >= 0) ::close(helper_.err);
    ::unsetenv("KELVOR_DEV_BUILD");
    ::unsetenv("KELVOR_DEV_RELEASE_KEY");
    TempRoot::TearDown();
  }

  // The installed build 13 (the real program), build 14 staged as `fresh` with its signed
  // release, the helper's copy and the job naming a stopped process of the installed file as
  // the program that hands over. The staging files go to `dir`.
  void prepare(const fs::path& dir, const std::string& fresh) {
    fs::remove(installed);
    fs::remove(installed + ".failed");
    fs::copy_file(kBinary, installed);
    newBytes = fresh;
    writeAll(dir / "Kelvor.exe", fresh);
    fs::permissions(dir / "Kelvor.exe", fs::perms::owner_all, fs::perm_options::replace);
    Json m{{"build", 14},
           {"version", "1.6.2"},
           {"platform", "windows-amd64"},
           {"size", fresh.size()},
           {"sha256", sha256Hex(fresh)}};
    const std::string payload = marshal(m);
    auto sig = dev::signRelease(key_, payload);
    ASSERT_TRUE(sig.ok());
    writeAll(dir / "release.json",
             marshal(Json{{"payload", base64Encode(payload)}, {"signature", *sig}}));
    fs::copy_file(kBinary, dir / "updater.exe");
    startStoppedParent();
    nonce = hexEncode(randomBytes(32));
    updateJob job{14, static_cast<uint32_t>(parent_), nonce, oldHash};
    writeAll(dir / "job.json", marshal(toJson(job)));
  }

  // The program that hands over: the installed file, stopped before it does anything, so
  // that it only has to exist until the helper is ready. A start that ended before it could
  // be stopped is tried again.
  void startStoppedParent() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      Proc p = spawn({installed, "/apply-update"}, {}, false);
      ASSERT_GT(p.pid, 0);
      ::kill(p.pid, SIGSTOP);
      int st = 0;
      ASSERT_EQ(::waitpid(p.pid, &st, WUNTRACED), p.pid);
      if (WIFSTOPPED(st)) {
        parent_ = p.pid;
        return;
      }
    }
    FAIL() << "the handing-over program could not be held";
  }

  // Runs the helper role; stagingSeen is where the test sees the helper's staging folder
  // (through the helper's own root when it runs in a mount namespace of its own). Ends the
  // handing-over program once the helper is ready.
  void runHelper(const std::vector<std::string>& argv, const std::string& haltAt,
                 const std::function<fs::path()>& stagingSeen) {
    // A previous version the helper reopens runs headless, with its runtime files in the root.
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    helper_ = spawn(argv,
                    {"KELVOR_DEV_UPDATE_HALT_AT=" + haltAt, "KELVOR_DEV_SHELL=headless",
                     "XDG_RUNTIME_DIR=" + (root / "run").string()},
                    true);
    ASSERT_GT(helper_.pid, 0);
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
      ready = readAll(stagingSeen() / "ready") == nonce;
      if (!ready) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ready) << readUntil(helper_.err, "\n", 1s);
    ::kill(parent_, SIGKILL);
    (void)exitCode(parent_);
    parent_ = -1;
  }

  // A kill at the halt: the helper is ended by SIGKILL once it says it halted.
  void killAtHalt(const std::string& step) {
    std::string out = readUntil(helper_.err, "halted at " + step, 120s);
    ASSERT_NE(out.find("halted at " + step), std::string::npos) << out;
    ::kill(helper_.pid, SIGKILL);
    EXPECT_EQ(exitCode(helper_.pid), 128 + SIGKILL);
    helper_.pid = -1;
  }

  // The installed path holds one of the two versions, whole, and it runs: the previous
  // program refuses a helper run without a build (status 2), the new one ends with 7.
  void expectWorkingInstalled(bool wantNew) {
    const std::string have = core::fileSHA256(installed).hex;
    const std::string want = wantNew ? sha256Hex(newBytes) : oldHash;
    EXPECT_EQ(have, want) << (wantNew ? "expected the new version" : "expected the previous one");
    Proc p = spawn({installed, "/apply-update"}, {}, false);
    ASSERT_GT(p.pid, 0);
    EXPECT_EQ(exitCode(p.pid), wantNew ? 7 : 2);
  }

  std::string installed, oldHash, newBytes, nonce;
  dev::releaseKey key_;
  pid_t parent_ = -1;
  Proc helper_;
};

// The new version dies at its start, so the helper goes on into the rollback.
const std::string kDiesAtStart = "#!/bin/sh\nexit 7\n";

TEST_F(HelperCrash, KillAtEveryStepLeavesAWorkingProgram) {
  struct Case {
    const char* step;
    bool wantNew;  // what the installed path holds after the kill
  };
  const Case cases[] = {
      {"backup-kept", false}, {"new-staged", false}, {"new-placed", true},
      {"failed-kept", true},  {"restored", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove_all(updateDirectory(14));
    auto dir = ensureUpdateDirectory(14);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    prepare(*dir, kDiesAtStart);
    ASSERT_FALSE(HasFatalFailure());
    runHelper({(fs::path(*dir) / "updater.exe").string(), "/apply-update", "14"}, c.step,
              [&] { return fs::path(*dir); });
    ASSERT_FALSE(HasFatalFailure());
    killAtHalt(c.step);
    expectWorkingInstalled(c.wantNew);
    if (helper_.err >= 0) ::close(helper_.err);
    helper_.err = -1;
  }
}

// The staging folder on a tmpfs of its own: the backup cannot be renamed into place, and
// every copy crosses file systems. The mount lives in a mount namespace of the helper's own,
// so it goes away with the helper (and its new version) on every way out.
class HelperOtherFileSystem : public HelperCrash {
 protected:
  void SetUp() override {
    HelperCrash::SetUp();
    if (HasFatalFailure()) return;
    auto dir = ensureUpdateDirectory(14);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    staging = *dir;
    prep = root / "prep";
    fs::create_directories(prep);
  }
  // The helper started inside `unshare -m`: a tmpfs over the staging folder, the prepared
  // files copied in, then the helper itself.
  void run(const std::string& haltAt) {
    const std::string script =
        "set -e; mount --make-rprivate /; mount -t tmpfs -o mode=0700,size=512m kelvor-test "
        "\"$1\"; "
        "cp -p \"$2\"/* \"$1\"/; exec \"$1/updater.exe\" /apply-update 14";
    runHelper(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", staging.string(), prep.string()},
        haltAt, [this] {
          return fs::path("/proc/" + std::to_string(helper_.pid) + "/root") /
                 staging.relative_path();
        });
  }
  fs::path staging, prep;
};

TEST_F(HelperOtherFileSystem, InstallSucceeds) {
  // The new version proves it came up, and says which file system its staging folder is on.
  prepare(prep, "#!/bin/sh\nstat -f -c %T \"" + staging.string() + "\" > \"" +
                    (root / "fs.txt").string() + "\"\nprintf %s \"$KELVOR_UPDATE_NONCE\" > \"" +
                    (staging / "boot.ok").string() + "\"\nexit 7\n");
  ASSERT_FALSE(HasFatalFailure());
  run("");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(exitCode(helper_.pid), 0) << readUntil(helper_.err, "\x01", 1s);
  helper_.pid = -1;
  EXPECT_EQ(readAll(root / "fs.txt"), "tmpfs\n");
  expectWorkingInstalled(true);
}

TEST_F(HelperOtherFileSystem, RollbackRestoresAndKillsLeaveAWorkingProgram) {
  prepare(prep, kDiesAtStart);
  ASSERT_FALSE(HasFatalFailure());
  run("");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(exitCode(helper_.pid), 1) << readUntil(helper_.err, "\x01", 1s);
  helper_.pid = -1;
  testing::endProcessesUnder(root);  // the previous version, reopened
  expectWorkingInstalled(false);
  EXPECT_EQ(core::fileSHA256(installed + ".failed").hex, sha256Hex(newBytes));

  struct Case {
    const char* step;
    bool wantNew;
  };
  const Case cases[] = {{"previous-staged", true}, {"previous-placed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove_all(prep);
    fs::create_directories(prep);
    prepare(prep, kDiesAtStart);
    if (helper_.err >= 0) ::close(helper_.err);
    ASSERT_FALSE(HasFatalFailure());
    run(c.step);
    ASSERT_FALSE(HasFatalFailure());
    killAtHalt(c.step);
    expectWorkingInstalled(c.wantNew);
  }
}

}  // namespace
}  // namespace kelvor::update
