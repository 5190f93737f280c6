/*
 * Downloads release files over curl into a part file, resuming from the part's size when it was
 * started for the same digest. It turns a release choice into either a full download or a patch
 * download followed by applying the patch. A releaseIdleContext wraps the caller's context with a
 * timer thread that cancels it when no body data arrives within the idle limit; each body chunk
 * touches the timer. Within one transfer, onHeader keeps the last Content-Range, and onBody checks
 * status and length once through startBody before appending within the signed size. onXfer aborts
 * the transfer when the context ends, and downloadReleaseArtifact tries each endpoint in turn.
 */
#include "client/update/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "client/api/client.h"
#include "client/api/server_info.h"
#include "client/api/transport.h"
#include "client/update/delta.h"
#include "client/update/manager.h"
#include "client/update/verify.h"
#include "platform/file.h"
#include "platform/fileio.h"
#include "platform/folders.h"

namespace kelvor::update {

// ---- idle limit ----

struct releaseIdleContext::State {
  // The owner and the timer thread share this state through a shared_ptr; the thread holds its own
  // copy, so the state outlives either side.
  std::mutex mu;
  std::condition_variable cv;
  std::chrono::steady_clock::time_point last;  // guarded by mu
  bool stopped = false;                        // guarded by mu
  // Set in the constructor before the thread starts. stop() calls it last, so the derived context
  // has ended once the idle context is stopped.
  CancelFunc cancel;
  std::thread timer;
};

const Error& errUpdateStalled() {
  static const Error e = Error::make("Update server stopped sending data.");
  return e;
}

releaseIdleContext::releaseIdleContext(const Context& parent, std::chrono::milliseconds idle)
    : s_(std::make_shared<State>()) {
  auto [ctx, cancel] = withCancel(parent);
  ctx_ = ctx;
  s_->cancel = cancel;
  s_->last = std::chrono::steady_clock::now();
  // The timer sleeps until last + idle. A touch moves last forward and wakes it to recompute the
  // deadline: with a 30 s limit, a touch at 10 s moves the deadline to 40 s. The thread exits
  // without cancelling when stopped is set or the context ends; otherwise, once now reaches the
  // deadline, it cancels with errUpdateStalled.
  s_->timer = std::thread([s = s_, idle, ctx = ctx] {
    std::unique_lock lk(s->mu);
    while (!s->stopped && !ctx.done()) {
      auto due = s->last + idle;
      if (std::chrono::steady_clock::now() >= due) {
        s->cancel(errUpdateStalled());
        return;
      }
      s->cv.wait_until(lk, due);
    }
  });
  // The parent ending wakes the timer too.
  ctx_.onDone([s = s_] { s->cv.notify_all(); });
}

releaseIdleContext::~releaseIdleContext() {
  stop();
}

// Touches after stop() are ignored.
void releaseIdleContext::touch() {
  std::lock_guard lk(s_->mu);
  if (s_->stopped) return;
  s_->last = std::chrono::steady_clock::now();
  s_->cv.notify_all();
}

// stopped is set under the lock so the timer sees it on its next check. The join happens outside
// the lock because the timer needs mu to wake and return.
void releaseIdleContext::stop() {
  {
    std::lock_guard lk(s_->mu);
    s_->stopped = true;
  }
  s_->cv.notify_all();
  if (s_->timer.joinable()) s_->timer.join();
  s_->cancel();
}

// ---- one transfer ----

namespace {

std::string lowerHex(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// State for one curl_easy_perform, handed to all three callbacks as user data. offset is first the
// resume point and then the end of the bytes written so far.
struct transfer {
  CURL* h = nullptr;
  releaseIdleContext* idle = nullptr;
  const progressFunc* progress = nullptr;
  std::string outPath;
  int64_t size = 0;
  int64_t offset = 0;
  bool started = false;  // headers checked, file open
  Error err;             // why the transfer was stopped from a callback
  std::string contentRange;
  std::optional<platform::File> out;
  std::chrono::steady_clock::time_point lastReport;
  bool reported = false;
  std::chrono::milliseconds every{150};
};

std::string lowerHeader(std::string_view line) {
  std::string s(line);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// curl calls this once per header line, including the lines of any earlier answer in the same
// transfer. A status line clears the remembered range, so only the final answer's Content-Range
// counts. Names are matched case-insensitively.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) t->contentRange.clear();  // a new answer starts
  std::string lower = lowerHeader(line);
  if (lower.rfind("content-range:", 0) == 0) {
    // 14 is the length of "content-range:"; the value keeps its original case, with surrounding
    // spaces and the line end trimmed.
    t->contentRange = trim(std::string(line.substr(14)));
  }
  return size * n;
}

// Checks the answer before its first body byte and opens the file at the right offset.
Error startBody(transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400) return Error::make("Update redirects are not allowed.");
  // A 200 carries the whole file (for example when If-Range did not match), so writing restarts at
  // 0 and the file is truncated below.
  if (status == 200) {
    t.offset = 0;
  } else if (status == 206) {
    // With size 1000 resumed at offset 400, the only accepted header is exactly "bytes
    // 400-999/1000".
    std::string want = "bytes " + std::to_string(t.offset) + "-" + std::to_string(t.size - 1) +
                       "/" + std::to_string(t.size);
    if (t.contentRange != want) return Error::make("Update range response is invalid.");
  } else {
    return Error::format("Update server returned %ld", status);
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // A known Content-Length must equal what is still missing. An unknown length (-1) is accepted.
  if (length >= 0 && length != t.size - t.offset) return Error::make("Update length is invalid.");
  unsigned mode = platform::File::kWrite | platform::File::kCreate;
  // Only a fresh start truncates; a resumed file keeps its bytes and is written from offset.
  if (t.offset == 0) mode |= platform::File::kTruncate;
  auto f = platform::File::open(t.outPath, mode);
  if (!f) return f.error();
  if (Error e = f->seek(static_cast<uint64_t>(t.offset))) return e;
  t.out = std::move(f).value();
  t.started = true;
  return Error();
}

// Returning anything but len makes curl abort with a write error, so t->err carries the real
// reason for the caller to report.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const size_t len = size * n;
  if (!t->started) {
    if ((t->err = startBody(*t))) return 0;
  }
  if (t->idle->context().done()) return 0;
  // For an empty chunk, 0 equals len, so curl carries on.
  if (len == 0) return 0;
  t->idle->touch();
  // Bytes past the signed size are refused before they are written, so the part file never grows
  // beyond size.
  if (t->offset + static_cast<int64_t>(len) > t->size) {
    t->err = Error::make("Update exceeds its signed size.");
    return 0;
  }
  if ((t->err = t->out->writeAll(data, len))) return 0;
  t->offset += static_cast<int64_t>(len);
  auto now = std::chrono::steady_clock::now();
  // Progress is reported on the first chunk and then at most once per `every`.
  if (*t->progress && (!t->reported || now - t->lastReport > t->every)) {
    (*t->progress)(t->offset);
    t->reported = true;
    t->lastReport = now;
  }
  return len;
}

// curl calls this while the transfer runs, even when no data flows. A nonzero return aborts it, so
// a cancel or an idle stall takes effect without waiting for data.
int onXfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  return t->idle->context().done() ? 1 : 0;
}

// The idle context's cause when it ended, else the given error.
Error idleCause(releaseIdleContext& idle, Error fallback) {
  // Prefers the cause given to cancel, such as errUpdateStalled, over the context's generic error.
  if (idle.context().done()) {
    Error c = idle.context().cause();
    return c ? c : idle.context().err();
  }
  return fallback;
}

}  // namespace

Error downloadReleaseAtWithIdle(const Context& ctx, const std::string& url,
                                const std::string& outPath, const progressFunc& progress,
                                std::chrono::milliseconds idle, int64_t size,
                                const std::string& sha256) {
  transfer t;
  t.outPath = outPath;
  t.size = size;
  t.progress = &progress;
  t.every = limits().progressEvery;
  // An existing part file's size is the resume offset.
  if (auto info = platform::fileInfo(outPath); info.ok())
    t.offset = static_cast<int64_t>(info->size);
  auto truncateOut = [&]() -> Error {
    auto f = platform::File::open(outPath, platform::File::kWrite | platform::File::kTruncate);
    if (!f) return f.error();
    t.offset = 0;
    return Error();
  };
  // A part longer than the signed size cannot be a prefix of it, so it is emptied.
  if (t.offset > size) {
    if (Error e = truncateOut()) return e;
  }
  // verifyArtifactFile returns an Error, so an empty result means the full-size file already
  // verified and no request is made. A full-size file that fails verification is emptied and
  // fetched again.
  if (t.offset == size) {
    if (!verifyArtifactFile(outPath, size, sha256)) {
      if (progress) progress(size);
      return Error();
    }
    if (Error e = truncateOut()) return e;
  }
  // A partial file is resumed only for the digest it was started for: the digest is kept
  // beside it from the moment it starts anew. A part of another release (re-signed under the
  // same build, or left by an older program without the record) starts over.
  const std::string startedFor = outPath + ".sha256";
  if (t.offset > 0) {
    auto mark = platform::readWholeFile(startedFor);
    if (!mark || lowerHex(*mark) != lowerHex(sha256)) {
      if (Error e = truncateOut()) return e;
    }
  }
  // A fresh start records the digest before any body byte is written, so a later resume can check
  // which release the part belongs to.
  if (t.offset == 0) {
    if (Error e = platform::writeThenRename(startedFor, lowerHex(sha256), 0600)) return e;
  }

  releaseIdleContext idleCtx(ctx, idle);
  t.idle = &idleCtx;
  api::ensureTransport();
  CURL* h = curl_easy_init();
  if (!h) return Error::make("update download: no transfer handle");
  t.h = h;
  // Frees the header list and the handle on every return from here on.
  struct Cleanup {
    CURL* h;
    curl_slist* headers = nullptr;
    ~Cleanup() {
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
    }
  } cleanup{h};
  // Only a resume sends Range from offset to the end.
  if (t.offset > 0) {
    cleanup.headers = curl_slist_append(cleanup.headers,
                                        ("Range: bytes=" + std::to_string(t.offset) + "-").c_str());
    // The signed digest serves as the entity tag: a server holding another file answers 200.
    cleanup.headers = curl_slist_append(cleanup.headers, ("If-Range: \"" + sha256 + "\"").c_str());
  }
  const std::string pinned = api::pinnedKey(api::servers().Pin);
  // The same transport and trust as every service call; redirects stay off for downloads.
  api::setServiceTransport(h, url, pinned, static_cast<long>(api::limits().connect.count()),
                           static_cast<long>(limits().downloadRequest.count()));
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, cleanup.headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress callbacks must be enabled, or curl never calls onXfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onXfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  // A callback's error is reported first, since curl reports only a generic write failure in that
  // case.
  if (t.err) return t.err;
  if (rc != CURLE_OK) {
    return idleCause(idleCtx, Error::format("update download: %s", curl_easy_strerror(rc)));
  }
  // When no body bytes arrived, onBody never ran, so the status and length are checked here
  // instead.
  if (!t.started) {
    // An answer without a body: still checked as one.
    if ((t.err = startBody(t))) return t.err;
  }
  // A transfer that ended short of the signed size keeps its part file for a later resume.
  if (t.offset != size) return errUnexpectedEOF();
  if (Error e = t.out->sync()) return e;
  if (progress) progress(t.offset);
  return Error();
}

// Each endpoint is tried at most once, starting at the shared index: with 3 endpoints and index 4,
// the order is 1, 2, 0. The context is checked before and after each attempt, so a cancel returns
// the context's own error rather than the wrapped one. Each attempt resumes from what the previous
// one left in the part file.
Error downloadReleaseArtifact(const Context& ctx, const std::string& path,
                              const std::string& outPath, const progressFunc& progress,
                              int64_t size, const std::string& sha256) {
  const std::vector<std::string> list = api::endpoints();
  if (list.empty()) return Error::make("Update download interrupted; retry to resume: no address");
  const size_t n = list.size();
  const size_t start = api::endpointIndex().load() % n;
  Error last;
  for (size_t i = 0; i < n; ++i) {
    if (Error e = ctx.err()) return e;
    Error err = downloadReleaseAtWithIdle(ctx, list[(start + i) % n] + path, outPath, progress,
                                          limits().downloadIdle, size, sha256);
    if (Error e = ctx.err()) return e;
    if (!err) return Error();
    last = err;
  }
  return Error::wrap("Update download interrupted; retry to resume: ", last);
}

// Both kinds write the executable to the same part file in dir. A patch is checked against the
// signed list before it is downloaded and again inside applyReleaseDelta. A "full" choice that
// carries a patch is refused, and so is any other kind.
Error downloadReleaseChoice(const Context& ctx, const std::string& exe, const std::string& dir,
                            const progressFunc& progress, const phaseFunc& phase,
                            const releaseManifest& m, const releaseDownloadChoice& choice) {
  const std::string out = platform::joinPath(dir, "Kelvor.exe.part");
  const std::string build = std::to_string(m.Build);
  if (choice.Kind == "delta") {
    if (!choice.Delta) return Error::make("Missing signed update patch.");
    if (Error e = validateReleaseDeltas(m)) return e;
    const releaseDelta& d = *choice.Delta;
    if (std::find(m.Deltas.begin(), m.Deltas.end(), d) == m.Deltas.end()) {
      return Error::make("Patch is not in the signed release.");
    }
    const std::string from = std::to_string(d.FromBuild);
    const std::string patchPath = platform::joinPath(dir, "Kelvor.delta-" + from + ".part");
    if (Error e = downloadReleaseArtifact(ctx, "/api/releases/" + build + "/delta/" + from,
                                          patchPath, progress, d.Size, d.SHA256)) {
      return e;
    }
    if (Error e = applyReleaseDelta(ctx, exe, patchPath, out, phase, m, d)) {
      return Error::wrap(
          "Smaller update could not be applied. Retry the patch or check for updates again: ", e);
    }
    return Error();
  }
  if (choice.Kind == "full" && !choice.Delta) {
    if (Error e = downloadReleaseArtifact(ctx, "/api/releases/" + build + "/artifact", out,
                                          progress, m.Size, m.SHA256)) {
      return e;
    }
    if (phase) phase("verifying");
    // The complete download is verified once more, this time under the caller's context.
    return verifyArtifactFileContext(ctx, out, m.Size, m.SHA256);
  }
  return Error::make("Invalid update download choice.");
}

}  // namespace kelvor::update
