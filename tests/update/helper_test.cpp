// The update helper's checks and its failures after the swap, run in this process against
// real files and real child processes: a copy of a system program stands for the installed
// executable and for the running program that waits for the helper.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "client/core/app.h"
#include "client/core/locations.h"
#include "client/tunnel/config.h"
#include "client/update/install.h"
#include "client/update/manager.h"
#include "client/update/staging.h"
#include "cmd/kelvor/tunnel_query.h"
#include "devservice/releases.h"
#include "internal/base/encoding.h"
#include "platform/service_manager.h"
#include "platform/spawn.h"
#include "tests/update/releases.h"

namespace kelvor::update {
namespace {

using namespace std::chrono_literals;
using testing::readAll;
using testing::writeAll;
namespace fs = std::filesystem;

// Fixture that builds a complete helper run in a temporary root. A copy of /bin/sleep is the
// installed executable, and the staging folder for build 14 holds a signed release record and a
// helper copy. A live parent process plays the running program, and the job ties them together.
class Helper : public core::testing::TempRoot {
 public:
  using TempRoot::root;
  // The job is written only after the parent has started, because it records the parent's pid.
  // oldBytes is read before anything is staged, so the job's digest is the digest of the untouched
  // installed file.
  void SetUp() override {
    TempRoot::SetUp();
    fs::create_directories(root / "programdata");
    fs::create_directories(root / "programfiles" / "Kelvor");
    installed = core::installedExe();
    // The installed file is a real executable, so the parent started from it below is a genuine
    // process running that file.
    fs::copy_file("/bin/sleep", installed);
    oldBytes = readAll(installed);
    auto keyResult = dev::makeReleaseKey();
    ASSERT_TRUE(keyResult.ok());
    ::setenv("KELVOR_DEV_RELEASE_KEY", keyResult->publicBase64.c_str(), 1);
    // Build 14 is the release under test. The helper's own build in env is 13, so 14 counts as
    // newer.
    auto d = ensureUpdateDirectory(14);
    ASSERT_TRUE(d.ok()) << d.error().message();
    dir = *d;
    key = *std::move(keyResult);
    // The staged script only sleeps, so a new version started from it stays up without ever
    // writing a boot proof. The "never proves it came up" case depends on this.
    stage("#!/bin/sh\nexec sleep 30\n");
    // The helper copy starts byte-identical to the installed file. The "helper differs" case
    // appends one byte to break that.
    fs::copy_file(installed, dir / "updater.exe");
    // The parent runs the installed file with argument 30, so it sleeps 30 seconds unless killed.
    // It is the process the helper waits on to end.
    auto parent = platform::startProcess({installed, {"30"}, "", {}});
    ASSERT_TRUE(parent.ok());
    parent_ = std::move(parent).value();
    // Fields, in order: target build 14, the parent's pid, a nonce of 64 hex characters from 32
    // random bytes, and the SHA-256 of the installed bytes the swap replaces.
    job = {14, static_cast<uint32_t>(parent_.pid()), hexEncode(randomBytes(32)),
           sha256Hex(oldBytes)};
    writeJob();
    env = {(dir / "updater.exe").string(), installed, 13};
    // Short limits keep the failing cases fast. The parent gets 5 s to end, and the new version
    // gets 1.5 s to prove it came up, polled every 20 ms.
    updateLimits l;
    l.parentExit = 5s;
    l.bootProof = 1500ms;
    l.bootPoll = 20ms;
    l.restoreRetry = 10ms;
    setLimitsForTest(l);
  }
  // The parent is killed before joining, but the ender thread may still poll for "ready" for up to
  // about 5 s before it finishes. The default limits and the key variable are restored so later
  // tests see a clean environment.
  void TearDown() override {
    parent_.kill();
    (void)parent_.wait(5s);
    if (ender_.joinable()) ender_.join();
    setLimitsForTest(updateLimits());
    ::unsetenv("KELVOR_DEV_RELEASE_KEY");
    TempRoot::TearDown();
  }
  // Stages the new executable with its signed release record.
  void stage(const std::string& bytes) {
    // Kept so that later checks can compare the installed or failed file with exactly what was
    // staged.
    newBytes = bytes;
    writeAll(dir / "Kelvor.exe", bytes);
    // The signed payload carries the size and SHA-256 of exactly these bytes. Rewriting Kelvor.exe
    // without calling stage again leaves them mismatched.
    Json m{{"build", 14},
           {"version", "1.6.2"},
           {"platform", "windows-amd64"},
           {"size", newBytes.size()},
           {"sha256", sha256Hex(newBytes)}};
    std::string payload = marshal(m);
    auto sig = dev::signRelease(key, payload);
    ASSERT_TRUE(sig.ok());
    // The record holds the base64 payload beside its signature. Changing one character of this
    // text therefore breaks either the decoding or the signature.
    writeAll(dir / "release.json",
             marshal(Json{{"payload", base64Encode(payload)}, {"signature", *sig}}));
  }
  // Writes job.json from the member, so a case edits job first and then calls this.
  void writeJob() { writeAll(dir / "job.json", marshal(toJson(job))); }
  // Plays the running program: it ends once the helper says it is ready.
  void endParentWhenReady() {
    // Polls every 10 ms for up to 500 rounds (about 5 s) until "ready" holds this job's nonce,
    // then kills the parent. The kill also happens on timeout, so the parent ends either way.
    ender_ = std::thread([this] {
      for (int i = 0; i < 500 && readAll(dir / "ready") != job.Nonce; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      parent_.kill();
    });
  }

  std::string installed, oldBytes, newBytes;
  dev::releaseKey key;
  fs::path dir;
  updateJob job;
  helperEnv env;
  platform::Child parent_;
  std::thread ender_;
};

// Every case starts from the good state and breaks one thing. The helper must answer 2 and leave
// the installed file, "ready" and "error.txt" untouched.
TEST_F(Helper, RefusesBeforeAnyChange) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(Helper&)> change;
  };
  const Case cases[] = {
      {"no build", {}, [](Helper&) {}},
      {"two arguments", {"14", "x"}, [](Helper&) {}},
      {"not a number", {"14a"}, [](Helper&) {}},
      {"not newer", {"14"}, [](Helper& t) { t.env.ownBuild = 14; }},
      {"started from elsewhere",
       {"14"},
       [](Helper& t) { t.env.self = (t.root / "updater.exe").string(); }},
      {"helper differs from the installed copy",
       {"14"},
       [](Helper& t) { writeAll(t.dir / "updater.exe", t.oldBytes + "x"); }},
      {"job for another build",
       {"14"},
       [](Helper& t) {
         t.job.Build = 15;
         t.writeJob();
       }},
      {"short nonce",
       {"14"},
       [](Helper& t) {
         t.job.Nonce.pop_back();
         t.writeJob();
       }},
      {"parent is not the program",
       {"14"},
       [](Helper& t) {
         t.job.ParentPID = platform::currentProcessId();
         t.writeJob();
       }},
      {"release altered",
       {"14"},
       [](Helper& t) {
         std::string text = readAll(t.dir / "release.json");
         // Swaps the character for A, or for B if it already is A, so the text always differs from
         // what was signed.
         text[20] = text[20] == 'A' ? 'B' : 'A';
         writeAll(t.dir / "release.json", text);
       }},
      {"staged executable differs", {"14"}, [](Helper& t) { writeAll(t.dir / "Kelvor.exe", "x"); }},
      {"staging writable by others",
       {"14"},
       [](Helper& t) { fs::permissions(t.dir, fs::perms::group_write, fs::perm_options::add); }},
      {"staged file is a link",
       {"14"},
       [](Helper& t) {
         fs::remove(t.dir / "Kelvor.exe");
         fs::create_symlink(t.root / "elsewhere", t.dir / "Kelvor.exe");
       }},
  };
  // Saved before the loop because cases change job and env in place.
  const updateJob good = job;
  const helperEnv goodEnv = env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job = good;
    env = goodEnv;
    writeJob();
    fs::remove(dir / "Kelvor.exe");
    // Staging again also rewrites release.json, undoing the previous case's altered record.
    stage(newBytes);
    fs::copy_file(installed, dir / "updater.exe", fs::copy_options::overwrite_existing);
    // Replacing the mode with owner_all removes the group write bit that an earlier case added.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    writeAll(dir / "release.json", readAll(dir / "release.json"));
    c.change(*this);
    EXPECT_EQ(runUpdateHelperWith(c.args, env), 2);
    EXPECT_TRUE(readAll(installed) == oldBytes);
    EXPECT_FALSE(fs::exists(dir / "ready"));
    EXPECT_FALSE(fs::exists(dir / "error.txt"));
  }
}

// With only 300 ms allowed and no ender thread, the parent sleeping 30 s outlives the limit. The
// helper has already written its nonce to "ready", yet it still refuses with 2 and leaves the
// install as it was.
TEST_F(Helper, RefusesWhenTheProgramDoesNotEnd) {
  updateLimits l = limits();
  l.parentExit = 300ms;
  setLimitsForTest(l);
  EXPECT_EQ(runUpdateHelperWith({"14"}, env), 2);
  EXPECT_EQ(readAll(dir / "ready"), job.Nonce);
  EXPECT_TRUE(readAll(installed) == oldBytes);
}

// These cases run after the parent has ended, so the helper answers 1, writes its reason to
// error.txt, and must leave the installed file as it was just before the run.
TEST_F(Helper, FailuresAfterTheProgramEndedKeepThePreviousVersion) {
  struct Case {
    const char* name;
    std::function<void(Helper&)> setup;
    std::string error;
    bool swapped;  // the new file went in and was rolled back
  };
  const Case cases[] = {
      {"earlier backup left", [](Helper& t) { writeAll(t.dir / "previous.exe", "old"); },
       "A previous update backup already exists; retry after reviewing it. Previous version "
       "reopened.",
       false},
      {"installed file changed",
       [](Helper& t) {
         // Replaced rather than written: the running program's file cannot be written.
         writeAll(t.root / "other.exe", t.oldBytes + "x");
         fs::rename(t.root / "other.exe", t.installed);
       },
       "The installed executable changed during update preparation. Previous version could not "
       "be reopened safely: The installed executable no longer matches the previous version.",
       false},
      {"tunnel running",
       [](Helper&) {
         // A fake query that reports the tunnel service as running with no error.
         setTunnelQuery([] { return tunnelServiceQuery{tunnelServiceState::kRunning, Error()}; });
       },
       "Disconnect the active tunnel before updating. Previous version reopened.", false},
      {"new version never proves it came up", [](Helper&) {},
       "New version did not finish starting. Previous version restored.", true},
      {"new version dies at start", [](Helper& t) { t.stage("#!/bin/sh\nexit 7\n"); },
       "New version exited before startup completed. Previous version restored.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh fixture, since the previous run may have swapped or rolled back
    // files. TearDown then SetUp rebuilds everything, including a new parent.
    TearDown();
    SetUp();
    c.setup(*this);
    // Captured after setup, because "installed file changed" replaces the file and that
    // replacement is what must remain.
    const std::string installedBefore = readAll(installed);
    endParentWhenReady();
    EXPECT_EQ(runUpdateHelperWith({"14"}, env), 1);
    // Reset right away so the fake query does not carry into the next case.
    setTunnelQuery(nullptr);
    EXPECT_EQ(readAll(dir / "error.txt"), c.error);
    EXPECT_TRUE(readAll(installed) == installedBefore);
    // After a rollback, the rejected file is kept next to the installed one with ".failed"
    // appended, and staging no longer holds previous.exe.
    if (c.swapped) {
      EXPECT_EQ(readAll(installed + ".failed"), newBytes);
      EXPECT_FALSE(fs::exists(dir / "previous.exe"));
    }
  }
}

// The helper role asks the service manager, as the window program does: a tunnel service that
// runs is seen and the swap is refused; one that stopped with a code of its own is stopped.
TEST_F(Helper, TunnelServiceIsSeenThroughTheServiceManager) {
  // A service control rooted in a temporary "Services" folder, through which the tunnel query
  // below is answered.
  auto sc = platform::newServiceControl((root / "Services").string());
  auto m = sc->connect(platform::ManagerAccess::kAll);
  ASSERT_TRUE(m.ok()) << m.error().message();
  useTunnelServiceQuery(*sc);
  std::vector<uint32_t> started;
  // Kills every pid seen and resets the tunnel query even when an assertion ends the test early.
  struct Guard {
    std::vector<uint32_t>& pids;
    ~Guard() {
      for (uint32_t pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
      setTunnelQuery(nullptr);
    }
  } guard{started};
  // Before any service exists, the query reports not installed, with no error.
  EXPECT_EQ(queryTunnelService().state, tunnelServiceState::kNotInstalled);
  EXPECT_FALSE(queryTunnelService().err);

  // Creates the tunnel service with the given arguments and starts it. It polls the status every
  // 20 ms for up to 500 rounds until reached holds, recording each pid it sees so the guard can
  // kill it.
  auto runService = [&](const std::string& args,
                        const std::function<bool(const platform::ServiceStatus&)>& reached)
      -> std::unique_ptr<platform::Service> {
    platform::ServiceDefinition def;
    def.name = tunnel::kServiceName;
    def.commandLine =
        platform::quoteArgument(std::string(KELVOR_BINARY_DIR) + "/tests/service body") + " " +
        args;
    auto svc = (*m)->create(def);
    if (!svc.ok()) {
      ADD_FAILURE() << svc.error().message();
      return nullptr;
    }
    EXPECT_FALSE((*svc)->start());
    for (int i = 0; i < 500; ++i) {
      auto st = (*svc)->query();
      if (st.ok() && st->processId) started.push_back(st->processId);
      if (st.ok() && reached(*st)) break;
      std::this_thread::sleep_for(20ms);
    }
    return std::move(svc).value();
  };

  // "fail 3" stops the service with its own exit code 3. That is still reported as stopped, not as
  // an error.
  auto failed = runService("fail 3", [](const platform::ServiceStatus& st) {
    return st.state == platform::ServiceState::kStopped && st.serviceExitCode == 3;
  });
  ASSERT_TRUE(failed);
  EXPECT_EQ(queryTunnelService().state, tunnelServiceState::kStopped);
  EXPECT_FALSE(queryTunnelService().err);
  // Removed before a service of the same name is created again below.
  ASSERT_FALSE(failed->remove());

  auto running = runService("run", [](const platform::ServiceStatus& st) {
    return st.state == platform::ServiceState::kRunning;
  });
  ASSERT_TRUE(running);
  ASSERT_EQ(queryTunnelService().state, tunnelServiceState::kRunning);
  // The parent is ended by the ender thread, so the helper gets past the wait and reaches the
  // tunnel check, which fails with 1.
  endParentWhenReady();
  EXPECT_EQ(runUpdateHelperWith({"14"}, env), 1);
  EXPECT_EQ(readAll(dir / "error.txt"),
            "Disconnect the active tunnel before updating. Previous version reopened.");
  EXPECT_TRUE(readAll(installed) == oldBytes);
  EXPECT_FALSE(fs::exists(dir / "previous.exe"));
  ASSERT_TRUE(running->stop().ok());
  // Polls every 20 ms for up to 500 rounds, since stopping is not immediate.
  for (int i = 0; i < 500 && queryTunnelService().state != tunnelServiceState::kStopped; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(queryTunnelService().state, tunnelServiceState::kStopped);
}

// A boot proof carrying the right nonce makes the helper answer 0. previous.exe keeps the old
// bytes, and the new process is killed by its recorded pid because it sleeps 30 s and is not a
// child of this test.
TEST_F(Helper, ProofOfLifeCompletesTheUpdate) {
  // The new version writes the nonce it was given to "boot.ok" in its staging folder, and
  // its process id so this test can end it.
  stage("#!/bin/sh\necho $$ > \"" + (root / "new.pid").string() +
        "\"\nprintf %s \"$KELVOR_UPDATE_NONCE\" > \"" + (dir / "boot.ok").string() +
        "\"\nexec sleep 30\n");
  endParentWhenReady();
  EXPECT_EQ(runUpdateHelperWith({"14"}, env), 0);
  EXPECT_TRUE(readAll(installed) == newBytes);
  EXPECT_TRUE(readAll(dir / "previous.exe") == oldBytes);
  EXPECT_FALSE(fs::exists(dir / "error.txt"));
  const pid_t started = std::stoi(readAll(root / "new.pid"));
  ASSERT_GT(started, 0);
  ::kill(started, SIGKILL);
}

}  // namespace
}  // namespace kelvor::update
