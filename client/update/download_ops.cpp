// DownloadUpdate and CancelUpdate over the application object: the checks before a download,
// the download thread and the status it reports to the page.
#include "client/core/app.h"
#include "client/core/files.h"
#include "client/core/version.h"
#include "client/update/download.h"
#include "client/update/manager.h"
#include "client/update/staging.h"
#include "client/update/update_ops.h"
#include "client/update/verify.h"
#include "internal/base/log.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace kelvor::update {

namespace {

// The base the decision examined is still the running executable.
bool baseStillSame(const releaseDownloadChoice& c, const std::string& exe) {
  if (!c.baseUnchanged(exe)) return false;
  // When the decision recorded a base digest and size, the running executable is hashed again. Any
  // error from that check, whether a mismatch or a failed read, counts as a changed base.
  if (!c.BaseSHA256.empty() && c.BaseInfo) {
    if (verifyArtifactFileContext(Context(), exe, static_cast<int64_t>(c.BaseInfo->size),
                                  c.BaseSHA256)) {
      return false;
    }
  }
  return true;
}

// Runs on the download thread with its own copies of the envelope, manifest and choice. Progress
// and phase changes, and the final status, are written under rm.mu, and each event is raised after
// that lock is released.
void runDownload(core::App& app, Context ctx, signedRelease envelope, releaseManifest m,
                 releaseDownloadChoice choice) {
  releaseManager& rm = releaseManagerOf(app);
  auto progress = [&](int64_t received) {
    {
      std::lock_guard lk(rm.mu);
      rm.status.Received = received;
    }
    releaseEvent(app);
  };
  auto phase = [&](const std::string& state) {
    {
      std::lock_guard lk(rm.mu);
      rm.status.State = state;
    }
    releaseEvent(app);
  };
  // This is the same figure DownloadUpdate stores as status.Total: the patch size for a delta with
  // patch details, otherwise the full size. For example, a 3 MB patch for a 40 MB build records 3
  // MB.
  const int64_t total = choice.Kind == "delta" && choice.Delta ? choice.Delta->Size : m.Size;

  Error err;
  std::string dir;
  // Each later step runs only while err is empty, so err ends up holding the first failure.
  if (auto d = ensureUpdateDirectory(m.Build); !d) {
    err = d.error();
  } else {
    dir = *d;
  }
  if (!err) {
    // The signed envelope is stored in the build's folder before any download. The helper later
    // reads it from there and verifies it again before it swaps anything.
    err = core::writeFileAtomic(platform::joinPath(dir, "release.json"), marshal(toJson(envelope)));
  }
  if (!err) err = downloadReleaseChoice(ctx, app.exe, dir, progress, phase, m, choice);
  // A cancellation that lands after downloadReleaseChoice has succeeded still stops here, so a
  // cancelled download is never renamed into place or reported "ready".
  if (!err) err = ctx.err();
  if (!err) {
    const std::string staged = platform::joinPath(dir, "Kelvor.exe");
    // Any earlier Kelvor.exe is removed first; the finished .part then takes its name, which is
    // the file InstallUpdate and the helper check against the signed size and digest.
    err = platform::removeFile(staged);
    if (!err) err = platform::renameFile(platform::joinPath(dir, "Kelvor.exe.part"), staged);
  }
  if (!err) {
    releaseTransfer t{choice.Kind, total, m.SHA256};
    err = core::writeFileAtomic(platform::joinPath(dir, "transfer.json"), marshal(toJson(t)));
  }
  {
    std::lock_guard lk(rm.mu);
    rm.downloadCancel = CancelFunc();
    // The cancel function is dropped, so CancelUpdate no longer reaches this run. A failure
    // returns the state to "available" so the download can be retried. A cancellation shows no
    // error, and only "ready" lets InstallUpdate proceed.
    rm.status.State = err ? "available" : "ready";
    if (!err) {
      rm.status.Error.clear();
      rm.status.Received = rm.status.Total;
    } else if (isError(err, kCanceled())) {
      rm.status.Error.clear();
    } else {
      rm.status.Error = err.message();
    }
  }
  if (err) logf("update download: %s", err.message().c_str());
  releaseEvent(app);
}

}  // namespace

Error DownloadUpdate(core::App& app) {
  if (core::isPortableEdition()) {
    return Error::make(
        "For portable updates, download the latest portable ZIP, quit Kelvor, and replace the "
        "executable. Keep your data folder.");
  }
  releaseManager& rm = releaseManagerOf(app);
  // Held for the whole call. The busy check and the start of the thread happen under two separate
  // rm.mu sections, so two concurrent calls cannot both pass the check.
  std::lock_guard check(rm.checkMu);
  signedRelease envelope;
  releaseManifest stored;
  releaseDownloadChoice choice;
  Context loopCtx;
  {
    std::lock_guard lk(rm.mu);
    if (!rm.envelope || !rm.manifest || !rm.status.Available) {
      return Error::make("Check for an update first.");
    }
    if (busyState(rm.status.State)) return Error::make("An update is already in progress.");
    envelope = *rm.envelope;
    stored = *rm.manifest;
    choice = rm.choice;
    loopCtx = rm.ctx;
  }
  // The stored envelope is verified again. Its build and digest must equal the stored manifest's,
  // and the build must be newer than the running one: running build 120 with a manifest of build
  // 120 is refused.
  auto m = verifyRelease(envelope.Payload, envelope.Signature, releaseSigningKey());
  if (!m || m->Build != stored.Build || m->SHA256 != stored.SHA256 ||
      core::buildNumber() >= m->Build) {
    return Error::make("The update could not be verified. Check for updates again.");
  }
  if (choice.Kind.empty()) return Error::make("Refresh update details before downloading.");
  if (!baseStillSame(choice, app.exe)) {
    std::lock_guard lk(rm.mu);
    rm.choicePayload.clear();
    return Error::make("The installed file changed. Check for updates again before downloading.");
  }

  std::thread previous;
  {
    std::lock_guard lk(rm.mu);
    // The earlier thread is taken out under the lock but joined outside it, because runDownload
    // locks rm.mu for its final status update and would otherwise never finish.
    previous = std::move(rm.downloadThread);
  }
  // A finished earlier download thread is only waited for here, never while it runs.
  if (previous.joinable()) previous.join();

  // The download's context is derived from the manager's context saved in rm.ctx, and its cancel
  // function is what CancelUpdate calls.
  auto [ctx, cancel] = withCancel(loopCtx);
  {
    // The thread starts and is stored under the same lock that stopReleaseServices takes, so
    // a download either starts before the stop (and is cancelled and joined by it) or not at
    // all.
    std::lock_guard lk(rm.mu);
    if (rm.stopped) {
      cancel();
      return Error::make("Kelvor is closing. Download the update after it starts again.");
    }
    rm.downloadCancel = cancel;
    rm.status.State = "downloading";
    rm.status.Error.clear();
    rm.status.Total = choice.Kind == "delta" && choice.Delta ? choice.Delta->Size : m->Size;
    rm.status.FullSize = m->Size;
    rm.status.DownloadKind = choice.Kind;
    // The thread gets copies of everything except app. Calling cancel after runDownload ends the
    // derived context whether or not the download was cancelled.
    rm.downloadThread = std::thread([&app, ctx = ctx, cancel = cancel, envelope, m = *m, choice] {
      runDownload(app, ctx, envelope, m, choice);
      cancel();
    });
  }
  releaseEvent(app);
  return Error();
}

Error CancelUpdate(core::App& app) {
  releaseManager& rm = releaseManagerOf(app);
  std::lock_guard lk(rm.mu);
  // This runs under rm.mu, which runDownload also takes when it clears downloadCancel. A cancel
  // therefore either reaches a running download or finds nothing to cancel.
  if (rm.downloadCancel) rm.downloadCancel();
  return Error();
}

}  // namespace kelvor::update
