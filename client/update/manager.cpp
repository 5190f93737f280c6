/*
 * Keeps the windowed program's update state for each application object and runs the background
 * check. startReleaseServices starts a thread that calls CheckUpdates and then the installed loop
 * extra, once per loop period, until stopReleaseServices cancels its context and joins it.
 * CheckUpdates fetches the latest signed release, verifies it, drops it if this build is already
 * as new, reuses or recomputes the download choice, reads what a valid staging folder holds, and
 * only then publishes the status under mu. ReleaseStatus combines that stored status with the
 * application's own flags to decide whether installing is offered.
 */
#include "client/update/manager.h"

#include "client/api/client.h"
#include "client/core/app.h"
#include "client/core/locations.h"
#include "client/core/version.h"
#include "client/desktop/manager.h"
#include "client/update/staging.h"
#include "client/update/verify.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace kelvor::update {

namespace {

std::mutex limitsMu;
updateLimits currentLimits;  // guarded by limitsMu
std::mutex extraMu;
std::function<void(core::App&, const Context&)> loopExtra;  // guarded by extraMu

constexpr const char* kPreviousFailed =
    "The previous update did not finish. Your previous version was kept. ";

// "error.txt" of a staging folder when it is shorter than 2048 bytes.
std::optional<std::string> helperError(const std::string& dir) {
  const std::string path = platform::joinPath(dir, "error.txt");
  // Only a regular file whose reported size is below 2048 bytes is read; anything else counts as
  // no message.
  auto info = platform::linkInfo(path);
  if (!info || !info->regular || info->size >= 2048) return std::nullopt;
  auto f = platform::File::open(path, platform::File::kRead);
  if (!f) return std::nullopt;
  // The buffer is filled to at most 2048 bytes, so a file that grew after the size check fills it
  // and is rejected at the check below. For example, 100 reported bytes that became 3000 give have
  // = 2048 and no message.
  std::string text(2048, '\0');
  size_t have = 0;
  while (have < text.size()) {
    auto r = f->read(text.data() + have, text.size() - have);
    if (!r) return std::nullopt;
    if (*r == 0) break;
    have += *r;
  }
  if (have >= 2048) return std::nullopt;
  text.resize(have);
  return text;
}

}  // namespace

Json toJson(const releaseStatus& s) {
  return Json{{"state", s.State},
              {"error", s.Error},
              {"version", s.Version},
              {"notes", s.Notes},
              {"total", s.Total},
              {"received", s.Received},
              {"available", s.Available},
              {"can_install", s.CanInstall},
              {"portable", s.Portable},
              {"build", s.Build},
              {"download_kind", s.DownloadKind},
              {"full_size", s.FullSize}};
}

bool busyState(const std::string& state) {
  return state == "downloading" || state == "verifying" || state == "applying" ||
         state == "installing";
}

updateLimits limits() {
  std::lock_guard lk(limitsMu);
  return currentLimits;
}

void setLimitsForTest(const updateLimits& l) {
  std::lock_guard lk(limitsMu);
  currentLimits = l;
}

void setLoopExtra(std::function<void(core::App&, const Context&)> fn) {
  std::lock_guard lk(extraMu);
  loopExtra = std::move(fn);
}

releaseManager& releaseManagerOf(core::App& app) {
  std::lock_guard lk(app.releaseMu);
  if (!app.releases) app.releases = std::make_shared<releaseManager>();
  return *app.releases;
}

void startReleaseServices(core::App& app, const Context& parent) {
  releaseManager& rm = releaseManagerOf(app);
  std::lock_guard lk(rm.mu);
  // A set cancel means the loop already runs, so a second start does nothing. stopReleaseServices
  // clears cancel so that a later start can run again.
  if (rm.cancel) return;
  // Cleared again so that downloads may start after a stop followed by a restart.
  rm.stopped = false;
  auto [ctx, cancel] = withCancel(parent);
  rm.ctx = ctx;
  rm.cancel = cancel;
  rm.loopThread = std::thread([&app, ctx = ctx] {
    // The period is read once. A later setLimitsForTest therefore changes only loops started after
    // it.
    const auto period = limits().loopPeriod;
    do {
      // Background results only show in the status.
      (void)CheckUpdates(app);
      // The extra is copied under extraMu and called outside it, so setLoopExtra never waits on a
      // running extra, and an extra that calls setLoopExtra does not block on the same mutex.
      std::function<void(core::App&, const Context&)> extra;
      {
        std::lock_guard lk(extraMu);
        extra = loopExtra;
      }
      if (extra) extra(app, ctx);
    } while (!ctx.sleep(period));
  });
}

void stopReleaseServices(core::App& app) {
  releaseManager& rm = releaseManagerOf(app);
  std::thread loop, download;
  {
    std::lock_guard lk(rm.mu);
    // Set first, under mu, so that no download can start between the cancel and the joins below.
    rm.stopped = true;
    if (rm.cancel) rm.cancel();
    rm.cancel = CancelFunc();
    if (rm.downloadCancel) rm.downloadCancel();
    loop = std::move(rm.loopThread);
    download = std::move(rm.downloadThread);
  }
  // Joined outside mu: both threads take it on their way out.
  if (loop.joinable() && loop.get_id() != std::this_thread::get_id()) loop.join();
  // When stop runs on the loop thread itself, that thread cannot join itself, so it is detached
  // instead.
  if (loop.joinable()) loop.detach();
  if (download.joinable() && download.get_id() != std::this_thread::get_id()) download.join();
  if (download.joinable()) download.detach();
  rm.markSenders.joinAll();
}

void releaseEvent(core::App& app) {
  if (!app.hasWindow()) return;
  app.emit("release", toJson(ReleaseStatus(app)));
}

// Copies the status under rm.mu and reads the application flags under app.mu in a separate block,
// so app.mu is never taken while mu is held.
releaseStatus ReleaseStatus(core::App& app) {
  releaseManager& rm = releaseManagerOf(app);
  releaseStatus s;
  {
    std::lock_guard lk(rm.mu);
    s = rm.status;
  }
  bool want, busy, testing;
  {
    std::lock_guard lk(app.mu);
    want = app.want;
    busy = app.busy;
    testing = app.routeTesting;
  }
  // Installing is offered only for a ready download, while the application is neither wanting,
  // busy nor route testing, from an installed copy, and with KELVOR_PORTABLE unset.
  s.CanInstall = s.State == "ready" && !want && !busy && !testing &&
                 core::isInstalledCopy(app.exe) && platform::getEnv("KELVOR_PORTABLE").empty();
  s.Portable = core::isPortableEdition();
  return s;
}

void clearAvailableRelease(core::App& app) {
  releaseManager& rm = releaseManagerOf(app);
  {
    std::lock_guard lk(rm.mu);
    // During a download or installation the release it works on is kept. The event below is still
    // sent, and it reports the unchanged status.
    if (!busyState(rm.status.State)) {
      rm.envelope.reset();
      rm.manifest.reset();
      rm.choice = releaseDownloadChoice();
      rm.choicePayload.clear();
      rm.status = releaseStatus();
    }
  }
  releaseEvent(app);
}

void showReleaseNotice(core::App& app, int64_t build, const std::string& version) {
  desktop::showDesktopNotification(app, "release-" + std::to_string(build),
                                   "Kelvor update available", version + " is ready to download.",
                                   "update");
}

Error CheckUpdates(core::App& app) {
  releaseManager& rm = releaseManagerOf(app);
  // checkMu lets only one check run at a time. It is taken before mu, as the lock order requires.
  std::lock_guard check(rm.checkMu);
  Context loopCtx;
  {
    std::lock_guard lk(rm.mu);
    if (busyState(rm.status.State)) return Error();
    // Without a running loop this is a default context; either way the timeout below ends when the
    // loop is cancelled.
    loopCtx = rm.ctx;
  }
  const std::string key = releaseSigningKey();
  // An empty signing key switches checking off without any error or status change.
  if (key.empty()) return Error();

  auto [ctx, cancel] = withTimeout(loopCtx, limits().checkLimit);
  // Runs the timeout's cancel on every return path.
  struct Cancel {
    CancelFunc c;
    ~Cancel() { c(); }
  } cancelOnExit{cancel};

  Json answer;
  // The page gets a fixed message, while the caller gets the underlying error.
  if (Error err = api::call(ctx, "GET", "/api/releases/latest", "", nullptr, &answer)) {
    {
      std::lock_guard lk(rm.mu);
      rm.status.Error = "Could not check for updates. Try again later.";
    }
    releaseEvent(app);
    return err;
  }
  // A null answer means no release is published, so any earlier offer is withdrawn.
  if (answer.is_null()) {
    clearAvailableRelease(app);
    return Error();
  }
  auto envelope = signedReleaseFromJson(answer);
  // An envelope that does not decode is turned into the same error path as a failed verification.
  Result<releaseManifest> m = envelope ? verifyRelease(envelope->Payload, envelope->Signature, key)
                                       : Result<releaseManifest>(envelope.error());
  if (!m) {
    {
      std::lock_guard lk(rm.mu);
      rm.status.Error = m.error().message();
    }
    releaseEvent(app);
    return m.error();
  }
  const int64_t own = core::buildNumber();
  if (own >= m->Build) {
    clearAvailableRelease(app);
    return Error();
  }

  releaseDownloadChoice stored;
  std::string storedPayload;
  int64_t storedBuild = 0;
  {
    std::lock_guard lk(rm.mu);
    stored = rm.choice;
    storedPayload = rm.choicePayload;
    storedBuild = rm.manifest ? rm.manifest->Build : 0;
  }
  releaseDownloadChoice choice;
  // The earlier choice is reused only for exactly the same signed payload and an unchanged base
  // executable. Otherwise chooseReleaseDownload decides anew, and its failure leaves the status
  // untouched.
  if (storedPayload == envelope->Payload && stored.baseUnchanged(app.exe)) {
    choice = stored;
  } else {
    auto c = chooseReleaseDownload(ctx, own, app.exe, *m);
    if (!c) return c.error();
    choice = std::move(c).value();
  }

  // What an earlier download or installation left is read only from a staging folder that
  // passes its checks: a folder others could write to says nothing about this release.
  std::optional<releaseTransfer> staged;
  std::optional<std::string> previousError;
  // The staging folder is only consulted for a build not seen before, so a repeat check of the
  // same build does not reread it.
  if (storedBuild != m->Build) {
    if (auto dir = checkedUpdateDirectory(core::programData(), m->Build, false); dir.ok()) {
      // A null Error means success, so the staged Kelvor.exe matched the signed size and hash.
      // Only then is its transfer record read. The helper's error text is read either way.
      if (!verifyArtifactFileContext(ctx, platform::joinPath(*dir, "Kelvor.exe"), m->Size,
                                     m->SHA256)) {
        staged = readReleaseTransfer(*dir, *m);
      }
      previousError = helperError(*dir);
    }
  }

  int64_t announced = 0;
  {
    std::lock_guard lk(rm.mu);
    // mu was released during the network and file work, so the busy test is repeated before
    // anything is overwritten.
    if (busyState(rm.status.State)) return Error();
    rm.envelope = *envelope;
    rm.manifest = *m;
    rm.choice = choice;
    rm.choicePayload = envelope->Payload;
    // A build that is already ready keeps its status and progress. The status is rebuilt only for
    // a new build or a state other than ready.
    if (storedBuild != m->Build || rm.status.State != "ready") {
      releaseStatus s;
      s.State = "available";
      s.Available = true;
      s.Version = m->Version;
      s.Notes = m->Notes;
      s.Build = m->Build;
      s.FullSize = m->Size;
      s.DownloadKind = choice.Kind;
      // A chosen delta sets the download total. For example, a Size 1000 release with a 100-byte
      // delta gives Total 100; otherwise Total is 1000.
      s.Total = choice.Kind == "delta" && choice.Delta ? choice.Delta->Size : m->Size;
      if (staged) {
        s.State = "ready";
        s.DownloadKind = staged->Kind;
        s.Total = staged->Total;
        s.Received = s.Total;
      }
      if (storedBuild != m->Build && previousError) s.Error = kPreviousFailed + *previousError;
      rm.status = s;
    }
    // The swap makes the desktop notice appear once per build. For example, checks every 30
    // seconds that keep finding build 14 show it only on the first.
    announced = rm.notifiedBuild;
    rm.notifiedBuild = m->Build;
  }
  releaseEvent(app);
  if (announced != m->Build) showReleaseNotice(app, m->Build, m->Version);
  return Error();
}

}  // namespace kelvor::update
