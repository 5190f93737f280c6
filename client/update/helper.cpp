// The update helper ("/apply-update"): checks everything before touching anything, says it is
// ready, waits for the running program to end, swaps the executables, starts the new version
// and waits for its proof of life; after the swap every failure puts the previous executable
// back and leaves its reason in "error.txt" for the next update check.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "client/core/files.h"
#include "client/core/locations.h"
#include "client/core/version.h"
#include "client/update/install.h"
#include "client/update/manager.h"
#include "client/update/staging.h"
#include "client/update/verify.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "platform/file.h"
#include "platform/fileio.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace kelvor::update {

namespace {

constexpr int kDone = 0, kFailed = 1, kRefused = 2;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool samePath(const std::string& a, const std::string& b) {
  return lower(platform::cleanPath(a)) == lower(platform::cleanPath(b));
}

std::string readUpTo(const std::string& path, size_t max, bool& ok) {
  ok = false;
  auto info = platform::linkInfo(path);
  if (!info || !info->regular || info->size > max) return "";
  auto text = platform::readWholeFile(path);
  if (!text || text->size() > max) return "";
  ok = true;
  return *text;
}

// "error.txt" replaced as a whole; a failure to write it changes nothing else.
void writeError(const std::string& dir, const std::string& text) {
  (void)core::writeFileAtomic(platform::joinPath(dir, "error.txt"), text);
  logf("update helper: %s", text.c_str());
}

std::string sha256Of(const std::string& path) {
  core::FileDigest d = core::fileSHA256(path);
  return d.err ? "" : d.hex;
}

// Starts an executable without arguments in its own folder.
Result<platform::Child> restart(const std::string& exe,
                                std::vector<std::pair<std::string, std::string>> env) {
  return platform::startProcess({exe, {}, platform::dirName(exe), std::move(env)});
}

Result<int64_t> parseBuild(const std::string& s) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) {
    return Error::make("invalid build");
  }
  return std::stoll(s);
}

// Developer builds halt at the named step of the swap or the rollback when asked to, so that
// a test can kill the helper there and look at what a crash at that moment leaves behind.
void haltPoint(const std::string& step) {
#ifndef KELVOR_RELEASE
  static const std::string at = platform::getEnv("KELVOR_DEV_UPDATE_HALT_AT");
  if (at.empty() || at != step) return;
  logf("update helper: halted at %s", step.c_str());
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#else
  (void)step;
#endif
}

// Copies source to a file beside target, flushed to disk, and moves it over target with one
// rename: at every moment target names either the whole old file or the whole new one.
Error placeFile(const std::string& source, const std::string& target, const std::string& step) {
  const std::string staged = target + ".update";
  if (Error e = platform::copyFileAs(source, staged, true)) return e;
  haltPoint(step + "-staged");
  if (Error e = platform::renameFile(staged, target)) {
    (void)platform::removeFile(staged);
    return e;
  }
  haltPoint(step + "-placed");
  return Error();
}

}  // namespace

helperEnv currentHelperEnv() {
  helperEnv env;
  auto self = platform::executablePath();
  if (self) env.self = *self;
  env.installed = core::installedExe();
  env.ownBuild = core::buildNumber();
  return env;
}

int runUpdateHelper(const std::vector<std::string>& args) {
  return runUpdateHelperWith(args, currentHelperEnv());
}

Error launchVerifiedPrevious(const std::string& installed, const std::string& previousHash) {
  if (sha256Of(installed) != previousHash) {
    return Error::make("The installed executable no longer matches the previous version.");
  }
  auto child = restart(installed, {});
  return child ? Error() : child.error();
}

int postExitUpdateFailure(const std::string& dir, const std::string& installed,
                          const std::string& previousHash, const Error& err) {
  writeError(dir, err.message());
  if (Error e = launchVerifiedPrevious(installed, previousHash)) {
    writeError(dir,
               err.message() + " Previous version could not be reopened safely: " + e.message());
  } else {
    writeError(dir, err.message() + " Previous version reopened.");
  }
  return kFailed;
}

Error swapUpdateFiles(const std::string& installed, const std::string& fresh,
                      const std::string& backup) {
  if (platform::linkInfo(backup).ok()) {
    return Error::make("A previous update backup already exists; retry after reviewing it.");
  }
  // The backup is a copy: the installed file never leaves its place, so a crash at any moment
  // leaves a whole program there, and the staging folder may lie on another file system.
  if (Error e = platform::copyFileAs(installed, backup, true)) return e;
  haltPoint("backup-kept");
  Error copyErr = placeFile(fresh, installed, "new");
  if (!copyErr) return Error();
  // The installed file is still the previous one: the copy of it is not needed.
  if (Error e = platform::removeFile(backup)) {
    return Error::withCause(strformat("%s; remove the backup %s: %s", copyErr.message().c_str(),
                                      backup.c_str(), e.message().c_str()),
                            e);
  }
  return copyErr;
}

Error restoreUpdateFiles(const std::string& installed, const std::string& backup) {
  const std::string failed = installed + ".failed";
  if (Error e = platform::removeFile(failed)) return e;
  // The failed version is kept by a copy, so the installed path is never empty.
  if (Error e = platform::copyFileAs(installed, failed, true); e && !platform::isNotExist(e)) {
    return e;
  }
  haltPoint("failed-kept");
  if (!platform::renameFile(backup, installed)) {
    haltPoint("restored");
    return Error();
  }
  // The backup lies on another file system (or the rename failed otherwise): the same
  // staged copy and one rename as the swap, then the backup goes. A backup that stays only
  // makes the next update ask for a review; the restore itself is done.
  if (Error e = placeFile(backup, installed, "previous")) return e;
  haltPoint("restored");
  if (Error e = platform::removeFile(backup)) logf("update helper: %s", e.message().c_str());
  return Error();
}

int rollbackUpdate(const std::string& dir, const std::string& installed, const std::string& backup,
                   const std::string& previousHash, const Error& err) {
  const std::string text = err.message();
  if (sha256Of(backup) != previousHash) {
    writeError(dir, text + " Rollback backup no longer matches the previous version.");
    return kFailed;
  }
  Error last;
  bool restored = false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!(last = restoreUpdateFiles(installed, backup))) {
      restored = true;
      break;
    }
    std::this_thread::sleep_for(limits().restoreRetry);
  }
  if (!restored) {
    writeError(dir, text + " Rollback could not replace the executable: " + last.message() +
                        ". The backup is retained at " + backup);
    return kFailed;
  }
  writeError(dir, text + " Previous version restored.");
  if (Error e = launchVerifiedPrevious(installed, previousHash)) {
    writeError(dir, text + " Previous version restored; reopen Kelvor. " + e.message());
  } else {
    writeError(dir, text + " Previous version restored.");
  }
  return kFailed;
}

int runUpdateHelperWith(const std::vector<std::string>& args, const helperEnv& env) {
  auto refuse = [](const char* why) {
    logf("update helper: refused: %s", why);
    return kRefused;
  };
  if (args.size() != 1) return refuse("one build number expected");
  auto build = parseBuild(args[0]);
  if (!build || env.ownBuild >= *build) return refuse("not a newer build");
  if (Error e = validateUpdateDirectory(*build)) return refuse(e.message().c_str());
  const std::string dir = updateDirectory(*build);

  bool ok = false;
  std::string text = readUpTo(platform::joinPath(dir, "job.json"), 4096, ok);
  if (!ok) return refuse("job.json unreadable");
  auto doc = decodeDocument(text);
  auto job = doc ? updateJobFromJson(*doc) : Result<updateJob>(doc.error());
  if (!job || job->Build != *build || job->ParentPID == 0 || job->Nonce.size() != 64 ||
      !hexDecode(job->Nonce).ok()) {
    return refuse("job.json invalid");
  }
  if (!samePath(env.self, platform::joinPath(dir, "updater.exe"))) {
    return refuse("not the staged helper");
  }
  if (sha256Of(env.self) != job->PreviousHash) return refuse("helper is not the installed copy");
  auto parent = core::processImage(static_cast<platform::ProcessId>(job->ParentPID));
  if (!parent || !samePath(parent->path, env.installed)) return refuse("parent is not the program");

  text = readUpTo(platform::joinPath(dir, "release.json"), 32768, ok);
  if (!ok) return refuse("release.json unreadable");
  auto relDoc = decodeDocument(text);
  auto rel = relDoc ? signedReleaseFromJson(*relDoc) : Result<signedRelease>(relDoc.error());
  if (!rel) return refuse("release.json invalid");
  auto m = verifyRelease(rel->Payload, rel->Signature, releaseSigningKey());
  if (!m || m->Build != *build) return refuse("release does not verify");
  const std::string staged = platform::joinPath(dir, "Kelvor.exe");
  if (verifyArtifactFile(staged, m->Size, m->SHA256)) return refuse("staged executable differs");

  if (core::writeFileAtomic(platform::joinPath(dir, "ready"), job->Nonce)) {
    return refuse("cannot write ready");
  }
  const updateLimits lim = limits();
  if (!parent->handle.waitExit(lim.parentExit)) return refuse("the program did not end");

  const std::string installed = env.installed;
  const std::string& prev = job->PreviousHash;
  auto q = queryTunnelService();
  if (q.err) {
    return postExitUpdateFailure(
        dir, installed, prev,
        Error::make("Could not confirm that the tunnel is stopped. Disconnect Kelvor and retry."));
  }
  if (q.state != tunnelServiceState::kNotInstalled && q.state != tunnelServiceState::kStopped) {
    return postExitUpdateFailure(dir, installed, prev,
                                 Error::make("Disconnect the active tunnel before updating."));
  }
  if (sha256Of(installed) != prev) {
    return postExitUpdateFailure(
        dir, installed, prev,
        Error::make("The installed executable changed during update preparation."));
  }
  const std::string backup = platform::joinPath(dir, "previous.exe");
  if (Error e = swapUpdateFiles(installed, staged, backup)) {
    return postExitUpdateFailure(dir, installed, prev, e);
  }

  std::vector<std::pair<std::string, std::string>> vars{
      {"KELVOR_UPDATE_BUILD", std::to_string(*build)}, {"KELVOR_UPDATE_NONCE", job->Nonce}};
#ifndef KELVOR_RELEASE
  // A developer build that runs under a build number of the developer's choosing gives the
  // new version the number of the release it installs.
  if (!platform::getEnv("KELVOR_DEV_BUILD").empty()) {
    vars.emplace_back("KELVOR_DEV_BUILD", std::to_string(*build));
  }
#endif
  auto child = restart(installed, vars);
  if (!child) return rollbackUpdate(dir, installed, backup, prev, child.error());

  const std::string bootOK = platform::joinPath(dir, "boot.ok");
  const auto until = std::chrono::steady_clock::now() + lim.bootProof;
  for (;;) {
    std::string proof = readUpTo(bootOK, 64, ok);
    if (ok && proof == job->Nonce) {
      logf("update helper: build %lld started", static_cast<long long>(*build));
      return kDone;
    }
    if (child->wait(std::chrono::milliseconds(0))) {
      return rollbackUpdate(dir, installed, backup, prev,
                            Error::make("New version exited before startup completed."));
    }
    if (std::chrono::steady_clock::now() >= until) {
      child->kill();
      (void)child->wait(std::chrono::milliseconds(10000));
      return rollbackUpdate(dir, installed, backup, prev,
                            Error::make("New version did not finish starting."));
    }
    std::this_thread::sleep_for(
        std::min(lim.bootPoll, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   until - std::chrono::steady_clock::now()) +
                                   std::chrono::milliseconds(1)));
  }
}

}  // namespace kelvor::update
