// The update check and downloads of the application object against the devservice program
// over real TLS on loopback: patch and full downloads, resumption, stalls, cancellation and a
// hostile service whose every trick is refused before anything is staged.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <random>
#include <thread>

#include "client/core/app.h"
#include "client/core/locations.h"
#include "client/desktop/manager.h"
#include "client/update/install.h"
#include "client/update/manager.h"
#include "client/update/staging.h"
#include "client/update/update_ops.h"
#include "internal/base/encoding.h"
#include "tests/update/releases.h"

namespace kelvor::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::readAll;
using testing::writeAll;

std::string randomBytesOf(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class RecordingShell : public core::WindowShell {
 public:
  void emit(std::string_view event, const std::string* payload) override {
    std::lock_guard lk(mu);
    events.push_back(std::string(event) + (payload ? " " + *payload : ""));
  }
  std::mutex mu;
  std::vector<std::string> events;
};

class ReleaseService : public testing::ReleaseWorld {
 protected:
  void SetUp() override {
    ReleaseWorld::SetUp();
    if (HasFatalFailure()) return;
    api::setServersForTest(svc_->serverRecord());
    updateLimits l;
    l.downloadIdle = 700ms;
    l.progressEvery = 0ms;
    setLimitsForTest(l);
    oldExe = randomBytesOf(600000, 13);
    newExe = oldExe.substr(0, 300000) + randomBytesOf(20000, 14) + oldExe.substr(300000);
    installed = core::installedExe();
    writeAll(installed, oldExe);
    writeAll(root / "new.exe", newExe);
    writeAll(root / "base13.exe", oldExe);
    core::AppConfig cfg;
    cfg.exe = installed;
    app = std::make_unique<core::App>(std::move(cfg));
    app->startup(&shell);
  }
  void TearDown() override {
    if (app) stopReleaseServices(*app);
    app.reset();
    setLimitsForTest(updateLimits());
    ReleaseWorld::TearDown();
  }
  releaseStatus waitState(const std::string& state, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    releaseStatus s;
    while (std::chrono::steady_clock::now() < until) {
      s = ReleaseStatus(*app);
      if (s.State == state) return s;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "state stayed " << s.State << " (error: " << s.Error << ")";
    return s;
  }
  fs::path staging() { return updateDirectory(14); }
  // A program started afresh over the same files.
  void restartProgram() {
    stopReleaseServices(*app);
    core::AppConfig cfg;
    cfg.exe = installed;
    app = std::make_unique<core::App>(std::move(cfg));
  }
  // Publishes the new build without patches, checks and downloads it until it is staged.
  void downloadInFull(const Json& faults = Json::object()) {
    ASSERT_FALSE(svc_->clearRequests());
    publish(root / "new.exe", {}, faults);
    ASSERT_FALSE(CheckUpdates(*app));
    ASSERT_FALSE(DownloadUpdate(*app));
    waitState("ready");
    EXPECT_EQ(readAll(staging() / "Kelvor.exe"), newExe);
  }

  RecordingShell shell;
  std::unique_ptr<core::App> app;
  std::string oldExe, newExe, installed;
};

TEST_F(ReleaseService, PatchDownloadBuildsTheNewExecutable) {
  publish(root / "new.exe", {root / "base13.exe"});
  // The notice of a new release reaches a ready companion once for the build: a marker sent
  // after the second check is the next thing the companion gets.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  auto companion = desktopbridge::NewConn(sv[1]);
  auto desk = std::make_shared<desktop::desktopManager>(desktop::DesktopConfig{});
  desk->conn = desktopbridge::NewConn(sv[0]);
  desk->ready = true;
  {
    std::lock_guard lk(app->mu);
    app->desktop = desk;
  }
  ASSERT_FALSE(CheckUpdates(*app));
  ASSERT_FALSE(CheckUpdates(*app));
  desktop::showDesktopNotification(*app, "marker", "m", "m", "inbox");
  auto notice = companion->Receive();
  ASSERT_TRUE(notice.ok()) << notice.error().message();
  EXPECT_EQ(*notice, (desktopbridge::Message{"notify", "release-14", "Kelvor update available",
                                             "1.6.2 is ready to download.", "update"}));
  auto marker = companion->Receive();
  ASSERT_TRUE(marker.ok()) << marker.error().message();
  EXPECT_EQ(marker->ID, "marker");
  releaseStatus s = ReleaseStatus(*app);
  EXPECT_EQ(s.State, "available");
  EXPECT_TRUE(s.Available);
  EXPECT_EQ(s.Build, 14);
  EXPECT_EQ(s.Version, "1.6.2");
  EXPECT_EQ(s.Notes, "Faster routes.");
  EXPECT_EQ(s.DownloadKind, "delta");
  EXPECT_EQ(s.FullSize, static_cast<int64_t>(newExe.size()));
  EXPECT_LT(s.Total, 30000);

  ASSERT_FALSE(DownloadUpdate(*app));
  s = waitState("ready");
  EXPECT_EQ(s.Received, s.Total);
  EXPECT_EQ(readAll(staging() / "Kelvor.exe"), newExe);
  EXPECT_EQ(decodeDocument(readAll(staging() / "transfer.json"))->value("kind", ""), "delta");
  EXPECT_TRUE(fs::exists(staging() / "Kelvor.delta-13.part"));
  EXPECT_TRUE(fs::exists(staging() / "release.json"));
  auto reqs = artifactRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].value("path", ""), "/api/releases/14/delta/13");
  {
    std::lock_guard lk(shell.mu);
    std::string all;
    for (auto& e : shell.events) all += e + "\n";
    EXPECT_NE(all.find("\"state\":\"downloading\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"state\":\"applying\""), std::string::npos) << all;
  }
  // A program started again finds it staged: ready at once, nothing downloaded.
  restartProgram();
  ASSERT_FALSE(CheckUpdates(*app));
  s = ReleaseStatus(*app);
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.DownloadKind, "delta");
  EXPECT_EQ(s.Received, s.Total);
  EXPECT_EQ(artifactRequests().size(), 1u);
}

TEST_F(ReleaseService, FullDownloadWhenNoPatchFitsTheRunningBase) {
  // Same size as the patch's base, another digest: the patch does not fit.
  writeAll(installed, randomBytesOf(oldExe.size(), 99));
  publish(root / "new.exe", {root / "base13.exe"});
  ASSERT_FALSE(CheckUpdates(*app));
  EXPECT_EQ(ReleaseStatus(*app).DownloadKind, "full");
  ASSERT_FALSE(DownloadUpdate(*app));
  waitState("ready");
  EXPECT_EQ(readAll(staging() / "Kelvor.exe"), newExe);
  auto reqs = artifactRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].value("path", ""), "/api/releases/14/artifact");
}

TEST_F(ReleaseService, CutAndStalledTransfersResumeWhereTheyStopped) {
  struct Case {
    const char* name;
    Json faults;
  };
  const Case cases[] = {
      {"cut", Json{{"cut_at", 250000}}},
      {"stalled", Json{{"stall_at", 250000}, {"stall_ms", 5000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "programdata" / "Kelvor");
    downloadInFull(c.faults);
    // The first address stopped at the cut; the second resumed from there.
    auto reqs = artifactRequests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].contains("range"));
    EXPECT_EQ(reqs[1].value("range", ""), "bytes=250000-");
    EXPECT_NE(reqs[0].value("endpoint", -1), reqs[1].value("endpoint", -1));
  }
}

TEST_F(ReleaseService, CancelKeepsThePartialFileForTheNextAttempt) {
  publish(root / "new.exe", {}, Json{{"stall_at", 100000}, {"stall_ms", 20000}, {"times", 2}});
  updateLimits l = limits();
  l.downloadIdle = 30s;
  setLimitsForTest(l);
  ASSERT_FALSE(CheckUpdates(*app));
  ASSERT_FALSE(DownloadUpdate(*app));
  // Wait until the stall: the partial file holds the first part.
  for (int i = 0; i < 500 && ReleaseStatus(*app).Received < 100000; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(ReleaseStatus(*app).Received, 100000);
  // A check while the download runs changes nothing.
  EXPECT_FALSE(CheckUpdates(*app));
  EXPECT_EQ(ReleaseStatus(*app).State, "downloading");
  EXPECT_EQ(DownloadUpdate(*app).message(), "An update is already in progress.");
  EXPECT_FALSE(CancelUpdate(*app));
  releaseStatus s = waitState("available");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(fs::file_size(staging() / "Kelvor.exe.part"), 100000u);

  ASSERT_FALSE(svc_->clearRequests());
  publish(root / "new.exe", {});
  ASSERT_FALSE(DownloadUpdate(*app));
  waitState("ready");
  auto reqs = artifactRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].value("range", ""), "bytes=100000-");
  EXPECT_EQ(readAll(staging() / "Kelvor.exe"), newExe);
}

TEST_F(ReleaseService, PartialFileOfAnotherReleaseStartsOver) {
  // A part of an earlier build 14 whose artifact differs from the one now signed: resuming it
  // with a range would splice two files together.
  const std::string other = randomBytesOf(newExe.size(), 77);
  struct Case {
    const char* name;
    std::optional<std::string> startedFor;  // the digest recorded beside the part
  };
  const Case cases[] = {
      {"started for another digest", sha256Hex(other)},
      {"no record of its digest", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "programdata" / "Kelvor");
    ASSERT_TRUE(ensureUpdateDirectory(14).ok());
    writeAll(staging() / "Kelvor.exe.part", other.substr(0, 1000));
    if (c.startedFor) writeAll(staging() / "Kelvor.exe.part.sha256", *c.startedFor);
    downloadInFull();
    auto reqs = artifactRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].contains("range"));
  }
}

TEST_F(ReleaseService, NoDownloadStartsAfterTheServicesStopped) {
  publish(root / "new.exe", {});
  ASSERT_FALSE(CheckUpdates(*app));
  stopReleaseServices(*app);
  EXPECT_EQ(DownloadUpdate(*app).message(),
            "Kelvor is closing. Download the update after it starts again.");
  releaseManager& rm = releaseManagerOf(*app);
  std::lock_guard lk(rm.mu);
  EXPECT_FALSE(rm.downloadThread.joinable());
  EXPECT_EQ(rm.status.State, "available");
}

TEST_F(ReleaseService, HostileServiceIsRefusedAndNothingIsStaged) {
  const std::string patchFailed =
      "Smaller update could not be applied. Retry the patch or check for updates again: ";
  const std::string interrupted = "Update download interrupted; retry to resume: ";
  struct Case {
    const char* name;
    Json faults;
    bool patch;
    std::string checkError;     // the check's status error, empty when the check passes
    std::string downloadError;  // the download's status error
  };
  const Case cases[] = {
      {"signed with another key", Json{{"signature", "other_key"}}, true,
       "Update signature verification failed.", ""},
      {"altered after signing", Json{{"signature", "altered"}}, true,
       "Update signature verification failed.", ""},
      {"oversize manifest", Json{{"oversize", 33000}}, true,
       "Could not check for updates. Try again later.", ""},
      {"other platform", Json{{"platform", "linux-amd64"}}, true, "Invalid update details.", ""},
      {"one byte short", Json{{"serve_short", 1}}, false, "",
       interrupted + "Update length is invalid."},
      // The first address sends more than the signed size and nothing of that piece is
      // kept; the second is asked for the rest and announces the longer file.
      {"one byte long", Json{{"serve_extra", 1}, {"chunked", true}}, false, "",
       interrupted + "Update range response is invalid."},
      {"digest mismatch", Json{{"sha256", "wrong"}}, false, "",
       "Update file verification failed. Retry the download."},
      {"patch result digest wrong", Json{{"sha256", "wrong"}}, true, "",
       patchFailed + "Update file verification failed. Retry the download."},
      {"patch with a second gzip member", Json{{"patch_trailing", "member"}}, true, "",
       patchFailed + "Patch has trailing compressed data."},
      {"patch with trailing bytes", Json{{"patch_trailing", "byte"}}, true, "",
       patchFailed + "Patch has trailing compressed data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stopReleaseServices(*app);
    core::AppConfig cfg;
    cfg.exe = installed;
    app = std::make_unique<core::App>(std::move(cfg));
    fs::remove_all(root / "programdata" / "Kelvor");
    publish(root / "new.exe",
            c.patch ? std::vector<fs::path>{root / "base13.exe"} : std::vector<fs::path>{},
            c.faults);
    Error err = CheckUpdates(*app);
    releaseStatus s = ReleaseStatus(*app);
    if (!c.checkError.empty()) {
      EXPECT_TRUE(err);
      EXPECT_EQ(s.Error, c.checkError);
      EXPECT_EQ(s.State, "idle");
      EXPECT_EQ(DownloadUpdate(*app).message(), "Check for an update first.");
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(s.DownloadKind, c.patch ? "delta" : "full");
      ASSERT_FALSE(DownloadUpdate(*app));
      s = waitState("available");
      EXPECT_EQ(s.Error, c.downloadError);
    }
    EXPECT_FALSE(fs::exists(staging() / "Kelvor.exe"));
  }
  // The oversize answer's own error comes back from the check.
  publish(root / "new.exe", {}, Json{{"oversize", 33000}});
  EXPECT_EQ(CheckUpdates(*app).message(), "Release response is too large.");
}

TEST_F(ReleaseService, RedirectsAndOtherServerKeysAreRefused) {
  publish(root / "new.exe", {});
  ASSERT_FALSE(CheckUpdates(*app));
  ASSERT_FALSE(svc_->addFault(Json{{"path", "/api/releases/14/artifact"}, {"mode", "redirect"}}));
  ASSERT_FALSE(DownloadUpdate(*app));
  releaseStatus s = waitState("available");
  EXPECT_EQ(s.Error,
            "Update download interrupted; retry to resume: Update redirects are not allowed.");
  EXPECT_EQ(artifactRequests().size(), 2u);  // each address once, no redirect followed
  EXPECT_FALSE(fs::exists(staging() / "Kelvor.exe"));

  // Downloads trust the pinned key alone, as every service call does: a server with another
  // key fails the handshake before any request reaches it.
  ASSERT_FALSE(svc_->clearFaults());
  ASSERT_FALSE(svc_->clearRequests());
  api::serverInfo other = svc_->serverRecord();
  other.Pin = base64Encode(randomBytes(32));
  api::setServersForTest(other);
  ASSERT_FALSE(DownloadUpdate(*app));
  s = waitState("available");
  EXPECT_EQ(s.Error,
            std::string("Update download interrupted; retry to resume: update download: ") +
                curl_easy_strerror(CURLE_SSL_PINNEDPUBKEYNOTMATCH));
  EXPECT_TRUE(artifactRequests().empty());
  EXPECT_FALSE(fs::exists(staging() / "Kelvor.exe"));
}

TEST_F(ReleaseService, ChecksThatChangeNothing) {
  publish(root / "new.exe", {root / "base13.exe"});
  // The same build as the release: idle.
  ::setenv("KELVOR_DEV_BUILD", "14", 1);
  ASSERT_FALSE(CheckUpdates(*app));
  EXPECT_EQ(ReleaseStatus(*app).State, "idle");
  ::setenv("KELVOR_DEV_BUILD", "13", 1);
  // No key: the check is off.
  ASSERT_FALSE(svc_->clearRequests());
  ::setenv("KELVOR_DEV_RELEASE_KEY", "", 1);
  EXPECT_FALSE(CheckUpdates(*app));
  EXPECT_EQ(ReleaseStatus(*app).State, "idle");
  EXPECT_TRUE(svc_->requests().empty());
  // A key of the wrong size: every verification fails.
  ::setenv("KELVOR_DEV_RELEASE_KEY", base64Encode(std::string(31, 'k')).c_str(), 1);
  EXPECT_EQ(CheckUpdates(*app).message(), "Updates are not configured for this build.");
  ::setenv("KELVOR_DEV_RELEASE_KEY", svc_->releaseKey().c_str(), 1);

  // The running file replaced after the decision: no download, a new decision next time.
  ASSERT_FALSE(CheckUpdates(*app));
  writeAll(installed, oldExe + "x");
  EXPECT_EQ(DownloadUpdate(*app).message(),
            "The installed file changed. Check for updates again before downloading.");
  ASSERT_FALSE(CheckUpdates(*app));
  EXPECT_EQ(ReleaseStatus(*app).DownloadKind, "full");
}

TEST_F(ReleaseService, HelperErrorIsShownOnceForTheOfferedBuild) {
  ASSERT_TRUE(ensureUpdateDirectory(14).ok());
  writeAll(staging() / "error.txt",
           "New version exited before startup completed. Previous version restored.");
  publish(root / "new.exe", {});
  ASSERT_FALSE(CheckUpdates(*app));
  EXPECT_EQ(
      ReleaseStatus(*app).Error,
      "The previous update did not finish. Your previous version was kept. New version exited "
      "before startup completed. Previous version restored.");
  // The next check of the same release rebuilds the status without it.
  ASSERT_FALSE(CheckUpdates(*app));
  EXPECT_EQ(ReleaseStatus(*app).Error, "");
}

TEST_F(ReleaseService, CheckTrustsOnlyAStagingFolderThatPassesItsChecks) {
  // A staging folder that others could write to holds a file matching the release and a
  // helper message: neither may make the update "ready" or show a message.
  ASSERT_TRUE(ensureUpdateDirectory(14).ok());
  writeAll(staging() / "Kelvor.exe", newExe);
  writeAll(staging() / "error.txt", "Planted.");
  fs::permissions(staging(), fs::perms::others_write, fs::perm_options::add);
  publish(root / "new.exe", {});
  ASSERT_FALSE(CheckUpdates(*app));
  releaseStatus s = ReleaseStatus(*app);
  EXPECT_EQ(s.State, "available");
  EXPECT_EQ(s.Error, "");

  // The same folder, checked and sound, is taken as it is.
  fs::permissions(staging(), fs::perms::others_write, fs::perm_options::remove);
  restartProgram();
  ASSERT_FALSE(CheckUpdates(*app));
  s = ReleaseStatus(*app);
  EXPECT_EQ(s.State, "ready");
  EXPECT_NE(s.Error.find("Planted."), std::string::npos);
}

TEST_F(ReleaseService, InstallRefusesBeforeWritingAnything) {
  publish(root / "new.exe", {root / "base13.exe"});
  ASSERT_FALSE(CheckUpdates(*app));
  EXPECT_EQ(InstallUpdate(*app).message(), "Download the update first.");
  ASSERT_FALSE(DownloadUpdate(*app));
  waitState("ready");
  EXPECT_TRUE(ReleaseStatus(*app).CanInstall);
  struct Case {
    const char* name;
    std::function<void()> setup, undo;
    std::string want;
  };
  const Case cases[] = {
      {"portable environment", [] { ::setenv("KELVOR_PORTABLE", "1", 1); },
       [] { ::unsetenv("KELVOR_PORTABLE"); }, "Open the installed Kelvor app to install updates."},
      {"tunnel wanted",
       [&] {
         std::lock_guard lk(app->mu);
         app->want = true;
       },
       [&] {
         std::lock_guard lk(app->mu);
         app->want = false;
       },
       "Disconnect Kelvor before installing the update."},
      {"tunnel service running",
       [] {
         setTunnelQuery([] { return tunnelServiceQuery{tunnelServiceState::kRunning, Error()}; });
       },
       [] { setTunnelQuery(nullptr); }, "Disconnect the active tunnel before updating."},
      {"tunnel service state unknown",
       [] {
         setTunnelQuery([] {
           return tunnelServiceQuery{tunnelServiceState::kStopped, Error::make("access denied")};
         });
       },
       [] { setTunnelQuery(nullptr); },
       "Could not confirm that the tunnel is stopped. Disconnect Kelvor and retry."},
      {"staging writable by others",
       [&] { fs::permissions(staging(), fs::perms::group_write, fs::perm_options::add); },
       [&] { fs::permissions(staging(), fs::perms::group_write, fs::perm_options::remove); },
       "Update staging is writable by another account."},
      {"staged file hard-linked",
       [&] { fs::create_hard_link(staging() / "Kelvor.exe", root / "planted"); },
       [&] { fs::remove(root / "planted"); },
       "Update staging must contain only ordinary directories and single-link files."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    EXPECT_EQ(InstallUpdate(*app).message(), c.want);
    c.undo();
    EXPECT_FALSE(fs::exists(staging() / "job.json"));
    EXPECT_FALSE(fs::exists(staging() / "updater.exe"));
    std::lock_guard lk(app->mu);
    EXPECT_FALSE(app->busy);
  }
  EXPECT_EQ(ReleaseStatus(*app).State, "ready");
  // A program that was not started by the helper acknowledges nothing.
  AcknowledgeUpdate(*app);
  EXPECT_FALSE(fs::exists(staging() / "boot.ok"));
}

}  // namespace
}  // namespace kelvor::update
