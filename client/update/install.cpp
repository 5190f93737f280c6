// InstallUpdate and AcknowledgeUpdate: the running program's side of the hand-over.
#include "client/update/install.h"

#include <mutex>
#include <thread>

#include "client/core/app.h"
#include "client/core/files.h"
#include "client/core/locations.h"
#include "client/core/version.h"
#include "client/update/manager.h"
#include "client/update/staging.h"
#include "client/update/verify.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace kelvor::update {

namespace {

// queryMu guards tunnelQuery, because setTunnelQuery may run on a different thread than the
// install path or the helper's query.
std::mutex queryMu;
tunnelQueryFunc tunnelQuery;  // guarded by queryMu

// The helper's nonce is 32 random bytes hex-encoded, so a valid one is exactly 64 hex characters.
bool validNonce(std::string_view n) {
  return n.size() == 64 && hexDecode(n).ok();
}

// Up to max+1 bytes are read, so an oversized file is detected without reading all of it. With max
// 64, a 65-byte file fills the buffer and is refused. An empty file yields "" with ok set.
std::string readSmall(const std::string& path, size_t max, bool& ok) {
  ok = false;
  auto f = platform::File::open(path, platform::File::kRead);
  if (!f) return "";
  std::string text(max + 1, '\0');
  size_t have = 0;
  while (have < text.size()) {
    auto r = f->read(text.data() + have, text.size() - have);
    if (!r) return "";
    if (*r == 0) break;
    have += *r;
  }
  if (have > max) return "";
  text.resize(have);
  ok = true;
  return text;
}

}  // namespace

Json toJson(const updateJob& j) {
  return Json{{"build", j.Build},
              {"parent_pid", j.ParentPID},
              {"nonce", j.Nonce},
              {"previous_hash", j.PreviousHash}};
}

// Type errors thrown by the JSON library become an Error. The callers then reject a job whose
// build, parent id or nonce do not match.
Result<updateJob> updateJobFromJson(const Json& j) {
  if (!j.is_object()) return Error::make("update job is not a JSON object");
  try {
    updateJob u;
    getIfPresent(j, "build", u.Build);
    getIfPresent(j, "parent_pid", u.ParentPID);
    getIfPresent(j, "nonce", u.Nonce);
    getIfPresent(j, "previous_hash", u.PreviousHash);
    return u;
  } catch (const Json::exception& e) {
    return Error::make(std::string("decode update job: ") + e.what());
  }
}

void setTunnelQuery(tunnelQueryFunc fn) {
  std::lock_guard lk(queryMu);
  tunnelQuery = std::move(fn);
}

// The function is copied under the lock and called outside it, so a slow query never blocks
// setTunnelQuery.
tunnelServiceQuery queryTunnelService() {
  tunnelQueryFunc fn;
  {
    std::lock_guard lk(queryMu);
    fn = tunnelQuery;
  }
  if (!fn) return {};
  return fn();
}

Error InstallUpdate(core::App& app) {
  if (!platform::getEnv("KELVOR_PORTABLE").empty() || !core::isInstalledCopy(app.exe)) {
    return Error::make("Open the installed Kelvor app to install updates.");
  }
  {
    std::lock_guard lk(app.mu);
    // Setting busy under app.mu claims the app for the hand-over. A second InstallUpdate, or a
    // connect attempt that checks busy, is refused while it is set.
    if (app.want || app.busy || app.routeTesting) {
      return Error::make("Disconnect Kelvor before installing the update.");
    }
    app.busy = true;
  }
  bool handedOver = false;
  // Every early return below clears busy again. Only after handedOver is set does busy stay set,
  // because the program is about to quit.
  struct ClearBusy {
    core::App& app;
    bool& keep;
    ~ClearBusy() {
      if (keep) return;
      std::lock_guard lk(app.mu);
      app.busy = false;
    }
  } clearBusy{app, handedOver};

  auto q = queryTunnelService();
  if (q.err) {
    return Error::make(
        "Could not confirm that the tunnel is stopped. Disconnect Kelvor and retry.");
  }
  if (q.state != tunnelServiceState::kNotInstalled && q.state != tunnelServiceState::kStopped) {
    return Error::make("Disconnect the active tunnel before updating.");
  }

  releaseManager& rm = releaseManagerOf(app);
  signedRelease envelope;
  {
    std::lock_guard lk(rm.mu);
    if (rm.status.State != "ready" || !rm.envelope)
      return Error::make("Download the update first.");
    envelope = *rm.envelope;
  }
  auto m = verifyRelease(envelope.Payload, envelope.Signature, releaseSigningKey());
  if (!m || core::buildNumber() >= m->Build)
    return Error::make("The update could not be verified.");

  auto dir = ensureUpdateDirectory(m->Build);
  if (!dir) return dir.error();
  // The staged executable is checked against the signed size and digest once more before anything
  // is handed over.
  if (Error e = verifyArtifactFile(platform::joinPath(*dir, "Kelvor.exe"), m->Size, m->SHA256)) {
    return e;
  }
  // The helper compares both its own copy and the installed file with this digest, and it
  // relaunches a previous version only if it still matches.
  core::FileDigest previous = core::fileSHA256(app.exe);
  if (previous.err || previous.hex.empty()) {
    return previous.err ? previous.err : Error::make("hash the installed executable");
  }
  // The parent id is this process, whose exit the helper waits for. The nonce is a fresh
  // 64-character hex value that ready and boot.ok must echo back.
  updateJob job{m->Build, platform::currentProcessId(), hexEncode(randomBytes(32)), previous.hex};
  if (Error e = core::writeFileAtomic(platform::joinPath(*dir, "job.json"), marshal(toJson(job)))) {
    return e;
  }
  const std::string helper = platform::joinPath(*dir, "updater.exe");
  // The helper is a copy of the running executable. Its digest must equal previous.hex, because
  // the helper refuses to run if it does not.
  if (platform::copyFileAs(app.exe, helper, true) || core::fileSHA256(helper).hex != previous.hex) {
    return Error::make("Could not prepare the update helper.");
  }
  const std::string ready = platform::joinPath(*dir, "ready");
  (void)platform::removeFile(ready);
  (void)platform::removeFile(platform::joinPath(*dir, "boot.ok"));

  auto child =
      platform::startProcess({helper, {"/apply-update", std::to_string(m->Build)}, "", {}});
  if (!child) return child.error();
  const updateLimits lim = limits();
  const auto until = std::chrono::steady_clock::now() + lim.helperReady;
  bool seen = false;
  for (;;) {
    bool ok = false;
    // Old ready and boot.ok files were removed above, and the nonce must match exactly, so only
    // this helper's answer ends the wait.
    if (readSmall(ready, 64, ok) == job.Nonce && ok) {
      seen = true;
      break;
    }
    // A helper that has already given up will never write it.
    if (child->wait(std::chrono::milliseconds(0))) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(lim.helperReadyPoll);
  }
  // The helper writes ready before it waits for this process and before any swap, so killing it
  // here leaves the installed executable untouched.
  if (!seen) {
    child->kill();
    (void)child->wait(std::chrono::milliseconds(5000));
    return Error::make("Update preparation failed. The current version is unchanged.");
  }

  handedOver = true;  // busy stays set: the program is on its way out
  {
    std::lock_guard lk(rm.mu);
    rm.status.State = "installing";
  }
  releaseEvent(app);
  logf("update: helper for build %lld is ready; quitting", static_cast<long long>(m->Build));
  // Once this process exits, the helper's wait on ParentPID ends and the swap begins.
  stopReleaseServices(app);
  if (core::WindowShell* s = app.shell()) s->quit();
  return Error();
}

// Runs in the newly started version. It writes the nonce to boot.ok, which the helper polls for.
// Any mismatch returns silently, so the helper times out and rolls back.
void AcknowledgeUpdate(core::App& app) {
  const std::string buildText = platform::getEnv("KELVOR_UPDATE_BUILD");
  const std::string nonce = platform::getEnv("KELVOR_UPDATE_NONCE");
  // At most 18 digits keeps stoll inside the int64 range.
  if (buildText.empty() || buildText.size() > 18 ||
      buildText.find_first_not_of("0123456789") != std::string::npos) {
    return;
  }
  const int64_t build = std::stoll(buildText);
  if (build != core::buildNumber() || !validNonce(nonce) || !core::isInstalledCopy(app.exe)) return;
  const std::string dir = updateDirectory(build);
  bool ok = false;
  std::string text = readSmall(platform::joinPath(dir, "job.json"), 4096, ok);
  if (!ok) return;
  auto doc = decodeDocument(text);
  if (!doc) return;
  auto job = updateJobFromJson(*doc);
  if (!job || job->Build != build || job->Nonce.size() != 64 || job->Nonce != nonce) return;
  if (core::writeFileAtomic(platform::joinPath(dir, "boot.ok"), nonce)) return;
  // The variables are cleared so that processes started later do not inherit them.
  platform::unsetEnv("KELVOR_UPDATE_BUILD");
  platform::unsetEnv("KELVOR_UPDATE_NONCE");
  logf("update: build %lld acknowledged", static_cast<long long>(build));
}

}  // namespace kelvor::update
