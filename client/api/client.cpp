#include "client/api/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "client/api/server_info.h"
#include "client/api/transport.h"
#include "internal/base/encoding.h"

namespace kelvor::api {

namespace {

constexpr std::string_view kReleasePath = "/api/releases/latest";
constexpr curl_off_t kReleaseMaxBytes = 32768;

std::mutex limitsMu;
clientLimits currentLimits;  // guarded by limitsMu

clientLimits limitsCopy() {
  std::lock_guard lk(limitsMu);
  return currentLimits;
}

// The shared transport is a pool of idle easy handles. A handle keeps its own connections
// alive between requests (curl_easy_reset keeps them), so a health check followed by the real
// request on the same thread goes over one connection, and concurrent callers each take a
// handle of their own. A handle is used by one thread at a time, which is all libcurl asks.
class HandlePool {
 public:
  static HandlePool& get() {
    static HandlePool* p = new HandlePool();  // lives for the whole process
    return *p;
  }

  CURL* take(uint64_t& generation) {
    std::lock_guard lk(mu_);
    generation = generation_;
    if (idle_.empty()) return curl_easy_init();
    CURL* h = idle_.back();
    idle_.pop_back();
    return h;
  }

  void give(CURL* h, uint64_t generation) {
    {
      std::lock_guard lk(mu_);
      if (generation == generation_) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);  // its connections belong to a dropped generation
  }

  void drop() {
    std::vector<CURL*> old;
    {
      std::lock_guard lk(mu_);
      ++generation_;
      old.swap(idle_);
    }
    for (CURL* h : old) curl_easy_cleanup(h);
  }

 private:
  HandlePool() { ensureTransport(); }
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
  uint64_t generation_ = 0;  // guarded by mu_
};

// What one transfer collects.
struct Exchange {
  CURL* h = nullptr;
  const Context* ctx = nullptr;
  bool limited = false;  // the release manifest's size rule applies
  // The largest answer body this call takes: the manifest's own limit, or the limit of every
  // other answer, so that no service (or whoever answers in its place) fills our memory.
  curl_off_t maxBody = 0;
  bool tooLarge = false;
  bool bodyStarted = false;
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  // At the end of a header block the announced length is known; an answer that announces
  // more than its limit is refused before a byte of its body is read. Redirect answers are
  // skipped: their bodies are never delivered.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t announced = -1;
    curl_easy_getinfo(x->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if ((status < 300 || status >= 400) && announced > x->maxBody) {
      x->tooLarge = true;
      return 0;
    }
  }
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  x->bodyStarted = true;
  if (x->body.size() + len > static_cast<size_t>(x->maxBody)) {
    x->tooLarge = true;
    return 0;
  }
  x->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->ctx->done() ? 1 : 0;
}

// The context's error once it ended, also in the moment between its deadline passing and the
// deadline timer marking it done.
Error contextEnded(const Context& ctx) {
  if (Error e = ctx.err()) return e;
  auto left = ctx.remaining();
  if (left && left->count() <= 0) return kDeadlineExceeded();
  return Error();
}

// A pin is usable only in its exact form: Base64 of 32 bytes. Anything else (the empty pin
// included) matches no server key, so no connection is even attempted.
bool usablePin(const std::string& pin) {
  auto raw = base64Decode(pin);
  return raw.ok() && raw->size() == 32;
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Error serviceError(long status, const std::string& body) {
  std::string text;
  if (auto j = decodeFirstValue(body); j.ok() && j->is_object()) {
    auto it = j->find("error");
    if (it != j->end() && it->is_string()) text = it->get<std::string>();
  }
  if (text.empty()) text = strformat("Server error (%ld).", status);
  return Error::make(std::move(text));
}

}  // namespace

const Error& errUnreachable() {
  static const Error e =
      Error::make("Can't reach the Kelvor server. Check your internet connection and try again.");
  return e;
}

const Error& errUnauthorized() {
  static const Error e = Error::make("unauthorized");
  return e;
}

clientLimits limits() {
  return limitsCopy();
}

void setLimitsForTest(const clientLimits& l) {
  {
    std::lock_guard lk(limitsMu);
    currentLimits = l;
  }
  HandlePool::get().drop();
}

void closeIdleConnections() {
  HandlePool::get().drop();
}

namespace {

using Headers = std::unique_ptr<curl_slist, SlistFree>;

Headers requestHeaders(std::string_view token) {
  Headers headers;
  auto addHeader = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  addHeader("Content-Type: application/json");
  if (!token.empty()) addHeader("Authorization: Bearer " + std::string(token));
  addHeader("Expect:");  // no 100-continue round trip before a body
  return headers;
}

// The whole request may take the configured time, and never longer than the context has left.
long requestTimeoutMs(const clientLimits& lim, const Context& ctx) {
  long timeoutMs = static_cast<long>(lim.request.count());
  if (auto left = ctx.remaining()) {
    long leftMs = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(*left).count());
    timeoutMs = std::max(1L, std::min(timeoutMs, leftMs + 1));
  }
  return timeoutMs;
}

// The service's transport plus what a JSON call adds: kept connections for at most the idle
// limit, the request headers and the callbacks that fill x. The strings must stay alive until
// the transfer ends.
void setTransport(CURL* h, const std::string& url, const std::string& pinned,
                  const clientLimits& lim, long timeoutMs, curl_slist* headers, Exchange& x) {
  setServiceTransport(h, url, pinned, static_cast<long>(lim.connect.count()), timeoutMs);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(lim.idle.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
}

// The method and its body; only GET and HEAD follow redirects. The strings must stay alive
// until the transfer ends.
void setMethod(CURL* h, const std::string& method, bool hasBody, const std::string& payload) {
  const bool follows = method == "GET" || method == "HEAD";
  if (follows) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (method == "GET" && !hasBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Every other method goes out with its body, or an empty one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// Turns the finished transfer into the caller's answer: the transport's failures, the session
// that ended, the decoded 200 answer, or the service's error.
Error readAnswer(const Context& ctx, CURLcode rc, long status, const Exchange& x,
                 std::string_view token, Json* out) {
  if (x.tooLarge) {
    return Error::make(x.limited ? "Release response is too large."
                                 : "Service response is too large.");
  }
  if (rc != CURLE_OK) {
    if (Error e = contextEnded(ctx)) return e;
    if (x.limited && x.bodyStarted) {
      return Error::make(std::string("read release response: ") + curl_easy_strerror(rc));
    }
    return errUnreachable();
  }
  if (status == 401 && !token.empty()) return errUnauthorized();
  if (status == 200) {
    if (!out) return Error();
    auto decoded = x.limited ? decodeDocument(x.body) : decodeFirstValue(x.body);
    if (!decoded) return decoded.error();
    *out = std::move(decoded).value();
    return Error();
  }
  return serviceError(status, x.body);
}

}  // namespace

Error callAt(const Context& ctx, std::string_view base, std::string_view method,
             std::string_view path, std::string_view token, const Json* body, Json* out) {
  std::string payload;
  if (body) payload = marshal(*body);
  if (Error e = contextEnded(ctx)) return e;
  if (!validHeaderValue(token)) return Error::make("session token holds control characters");

  const clientLimits lim = limitsCopy();
  const std::string pin = servers().Pin;
  if (!usablePin(pin)) return errUnreachable();

  Exchange x;
  x.ctx = &ctx;
  x.limited = path == kReleasePath;
  x.maxBody = x.limited ? kReleaseMaxBytes : static_cast<curl_off_t>(lim.maxAnswer);

  uint64_t generation = 0;
  HandlePool& pool = HandlePool::get();
  CURL* h = pool.take(generation);
  if (!h) return errUnreachable();
  curl_easy_reset(h);
  x.h = h;

  const Headers headers = requestHeaders(token);
  const std::string url = std::string(base) + std::string(path);
  const std::string pinned = pinnedKey(pin);
  const std::string methodName(method);
  setTransport(h, url, pinned, lim, requestTimeoutMs(lim, ctx), headers.get(), x);
  setMethod(h, methodName, body != nullptr, payload);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  pool.give(h, generation);
  return readAnswer(ctx, rc, status, x, token, out);
}

Error call(const Context& ctx, std::string_view method, std::string_view path,
           std::string_view token, const Json* body, Json* out) {
  const std::vector<std::string> list = endpoints();
  if (list.size() == 1) return callAt(ctx, list[0], method, path, token, body, out);

  const uint32_t n = static_cast<uint32_t>(list.size());
  const uint32_t start = endpointIndex().load() % n;
  const auto healthLimit = limitsCopy().health;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t d = (start + i) % n;
    Json health;
    auto [hctx, cancel] = withTimeout(ctx, healthLimit);
    Error herr = callAt(hctx, list[d], "GET", "/api/health", "", nullptr, &health);
    cancel();
    if (Error e = contextEnded(ctx)) return e;
    const bool healthy = !herr && health.is_object() && health.contains("ok") &&
                         health["ok"].is_boolean() && health["ok"].get<bool>();
    if (!healthy) continue;
    endpointIndex().store(d);
    // The real request is not repeated elsewhere: it may have reached the service already.
    Error err = callAt(ctx, list[d], method, path, token, body, out);
    if (isError(err, errUnreachable())) endpointIndex().store((d + 1) % n);
    return err;
  }
  return errUnreachable();
}

}  // namespace kelvor::api
