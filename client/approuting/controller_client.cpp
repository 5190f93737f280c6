/*
 * Talks over HTTP to the local routing engine's controller and turns its connection list into
 * per-app traffic rows. Each request first checks that the controller address is an IPv4 loopback
 * port, and that the expected program owns it, before the bearer secret is sent. Selector
 * switching reads every selector before changing any of them, and it returns a closure that
 * restores the previous choices. appTrafficTracker keeps each flow's byte counters and each app's
 * last activity between polls, so rates and states come from the difference between two
 * consecutive snapshots.
 */
#include "client/approuting/controller_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "client/api/transport.h"
#include "client/core/files.h"
#include "client/routes/addr.h"
#include "platform/netinfo.h"
#include "platform/process.h"

namespace kelvor::approuting {

namespace {

// Shared by onData and onProgress through libcurl's user pointer for one transfer.
struct transfer {
  std::string body;
  size_t limit = kAnswerLimit;
  bool overLimit = false;
  const Context* ctx = nullptr;
};

// Returning fewer bytes than libcurl delivered aborts the transfer with a write error. overLimit
// records the reason, so the caller reports the size instead of that error.
size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->limit) {
    t->overLimit = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, len);
  return len;
}

// A non-zero return aborts the transfer, which lets a cancelled or expired context stop a request
// already in flight.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  return t->ctx && t->ctx->done() ? 1 : 0;
}

struct httpAnswer {
  long status = 0;
  std::string body;
  bool overLimit = false;
};

// One request on a handle of its own, so no connection outlives it. Never through a proxy.
Result<httpAnswer> httpCall(const Context& ctx, const std::string& method, const std::string& url,
                            const std::vector<std::string>& headers, const std::string* body,
                            long timeoutMs, size_t limit) {
  // The timeout is cut to the context's remaining time, but never below 1 ms, because libcurl
  // reads 0 as no timeout. For example, 3000 ms asked with 1200 ms left gives 1200, and 0.4 ms
  // left gives 1.
  api::ensureTransport();
  if (ctx.done()) return ctx.err();
  if (auto left = ctx.remaining()) {
    long ms =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
    timeoutMs = std::max(1L, std::min(timeoutMs, ms));
  }
  // The handle and the header list are freed on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Error::make("app router request: no transfer handle");
  curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hl(list, curl_slist_free_all);
  transfer t;
  t.limit = limit;
  t.ctx = &ctx;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only plain http is accepted, and redirects are not followed. routerRequest turns 3xx answers
  // into kErrRedirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this, libcurl may use signals for its timeouts, which is not usable from several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function only when NOPROGRESS is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // The explicit size sends the body exactly. CUSTOMREQUEST still sets the verb, so PUT bodies
  // work.
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  httpAnswer a;
  // The status is read even after an abort. An over-limit answer carries the status but no body.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  if (t.overLimit) {
    a.overLimit = true;
    return a;
  }
  // An abort caused by the context reports the context's error, not libcurl's.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.done()) return ctx.err();
  if (rc != CURLE_OK)
    return Error::format("app router %s %s: %s", method.c_str(), url.c_str(),
                         curl_easy_strerror(rc));
  a.body = std::move(t.body);
  return a;
}

// Every byte outside the unreserved set is percent-encoded with two upper-case hex digits, for
// example "app:x y" becomes "app%3Ax%20y".
std::string escapeSegment(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

// A flow counts as tunnelled when any of its chains is "games".
bool tunnelFlow(const routerFlow& f) {
  return std::find(f.Chains.begin(), f.Chains.end(), "games") != f.Chains.end();
}

bool inChains(const routerFlow& f, const std::string& tag) {
  return std::find(f.Chains.begin(), f.Chains.end(), tag) != f.Chains.end();
}

}  // namespace

// A missing or null "connections" gives an empty list. Fields and metadata are read only when
// present. An exception thrown while reading becomes an error.
Result<std::vector<routerFlow>> decodeRouterFlows(const Json& answer) {
  std::vector<routerFlow> out;
  try {
    if (!answer.is_object()) return Error::make("app router connections: not an object");
    auto it = answer.find("connections");
    if (it == answer.end() || it->is_null()) return out;
    for (const auto& f : *it) {
      routerFlow r;
      getIfPresent(f, "id", r.ID);
      getIfPresent(f, "chains", r.Chains);
      getIfPresent(f, "upload", r.Upload);
      getIfPresent(f, "download", r.Download);
      if (auto m = f.find("metadata"); m != f.end() && m->is_object()) {
        getIfPresent(*m, "network", r.Network);
        getIfPresent(*m, "process", r.Process);
        getIfPresent(*m, "processPath", r.ProcessPath);
      }
      out.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    return Error::format("app router connections: %s", e.what());
  }
  return out;
}

// The loopback listener's owning process must have the same image path as the engine, resolved
// through links. If resolving fails, the given path is compared as it is.
listenerCheck engineListener(std::string enginePath) {
  return [enginePath](uint16_t port) -> Error {
    auto owner = platform::loopbackListenerProcess(port);
    if (!owner.ok()) return owner.error();
    if (!*owner) return Error::make("app router controller is not listening");
    auto image = core::processImage(**owner);
    auto expected = platform::resolveLinks(enginePath);
    if (!image.ok() || image->path != (expected.ok() ? *expected : enginePath)) {
      return Error::make("app router controller port belongs to another program");
    }
    return Error();
  };
}

listenerCheck processListener(platform::ProcessId pid) {
  return [pid](uint16_t port) -> Error {
    auto held = platform::processHoldsLoopbackListener(pid, port);
    if (!held.ok()) return held.error();
    if (!*held) return Error::make("app router controller port belongs to another program");
    return Error();
  };
}

Result<uint16_t> controllerPort(const std::string& controller) {
  size_t colon = controller.rfind(':');
  if (colon == std::string::npos) return Error::make(kErrInvalidController);
  std::string host = controller.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto ip = routes::parseIP(host);
  std::string port = controller.substr(colon + 1);
  if (!ip || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return Error::make(kErrInvalidController);
  }
  // Any address in 127/8 counts as IPv4 loopback, and for IPv6 only ::1 does.
  const bool loopback =
      ip->v4 ? ip->b[0] == 127
             : std::all_of(ip->b.begin(), ip->b.end() - 1, [](uint8_t x) { return x == 0; }) &&
                   ip->b[15] == 1;
  int n = std::stoi(port);
  if (!loopback || n == 0 || n > 65535) return Error::make(kErrInvalidController);
  // Only the IPv4 loopback listener can be checked for its owner, so only it gets the secret.
  if (!ip->v4) return Error::make(kErrInvalidController);
  return static_cast<uint16_t>(n);
}

// The address and owner checks run before the secret leaves the process. The 3xx case is checked
// before the general status test, so redirects get their own error. The size limit is checked only
// after a 2xx status. Only the first JSON value of the body is decoded.
Error routerRequest(const Context& ctx, const std::string& method, const std::string& path,
                    const Json* body, Json* result, const appRouterConfig& c,
                    const listenerCheck& check) {
  auto port = controllerPort(c.Controller);
  if (!port.ok()) return port.error();
  if (!check) return Error::make(kErrInvalidController);
  if (Error e = check(*port)) return e;
  std::string text;
  if (body) text = marshal(*body, JsonEscape::kNone);
  auto answer = httpCall(ctx, method, "http://" + c.Controller + path,
                         {"Authorization: Bearer " + c.Secret, "Content-Type: application/json"},
                         body ? &text : nullptr, 3000, kAnswerLimit);
  if (!answer.ok()) return answer.error();
  if (answer->status >= 300 && answer->status < 400) return Error::make(kErrRedirect);
  if (answer->status < 200 || answer->status > 299) {
    return Error::format("App router returned %ld.", answer->status);
  }
  if (answer->overLimit) return Error::make("app router answer is larger than 4 MiB");
  if (result) {
    auto j = decodeFirstValue(answer->body);
    if (!j.ok()) return j.error();
    *result = std::move(*j);
  }
  return Error();
}

// The main selector follows enabled. The download selector exists only for apps with download
// domains, and it goes to "games" only when downloads are also on. All selectors are read before
// any is changed, so a failed or unexpected read changes nothing. Only selectors whose current
// choice differs are written.
Result<std::function<void()>> switchAppSelectors(const Context& ctx, bool enabled, bool downloads,
                                                 const appRouterConfig& c, const appDefinition& app,
                                                 const listenerCheck& check) {
  struct sel {
    std::string name, target, previous;
  };
  std::vector<sel> sels{{selector(app), enabled ? "games" : "normal", ""}};
  if (!app.DownloadDomains.empty()) {
    sels.push_back({downloadSelector(app), enabled && downloads ? "games" : "normal", ""});
  }
  for (auto& s : sels) {
    Json answer;
    if (Error e = routerRequest(ctx, "GET", "/proxies/" + escapeSegment(s.name), nullptr, &answer,
                                c, check)) {
      return e;
    }
    auto now = answer.is_object() ? answer.find("now") : answer.end();
    if (now == answer.end() || !now->is_string() || (*now != "games" && *now != "normal")) {
      return Error::make(kErrSelectorUnavailable);
    }
    s.previous = now->get<std::string>();
  }
  // The closure holds copies and uses a background context, so a later undo works after the
  // caller's context ends. Restore errors are ignored.
  auto putBack = [sels, c, check] {
    for (const auto& s : sels) {
      Json b{{"name", s.previous}};
      (void)routerRequest(Context::background(), "PUT", "/proxies/" + escapeSegment(s.name), &b,
                          nullptr, c, check);
    }
  };
  for (const auto& s : sels) {
    if (s.previous == s.target) continue;
    Json b{{"name", s.target}};
    if (Error e =
            routerRequest(ctx, "PUT", "/proxies/" + escapeSegment(s.name), &b, nullptr, c, check)) {
      putBack();
      return e;
    }
  }
  return std::function<void()>(putBack);
}

// A flow belongs to the app when its process path maps to the app or a chain names the app's or
// download selector tag. Flows without an id are skipped, and the first failed delete stops the
// loop.
Error closeAppConnections(const Context& ctx, const std::string& id, const appRouterConfig& c,
                          const listenerCheck& check) {
  Json answer;
  if (Error e = routerRequest(ctx, "GET", "/connections", nullptr, &answer, c, check)) return e;
  auto flows = decodeRouterFlows(answer);
  if (!flows.ok()) return flows.error();
  const appIndex index(c.Policy.Apps);
  for (const auto& f : *flows) {
    const appDefinition* owner = index.find(f.ProcessPath);
    bool mine =
        (owner && owner->ID == id) || inChains(f, "app:" + id) || inChains(f, "download:" + id);
    if (!mine || f.ID.empty()) continue;
    if (Error e = routerRequest(ctx, "DELETE", "/connections/" + escapeSegment(f.ID), nullptr,
                                nullptr, c, check)) {
      return e;
    }
  }
  return Error();
}

namespace {

// Sort rank: tunneling first, then idle, waiting, and every other state.
int stateRank(const std::string& s) {
  if (s == "tunneling") return 0;
  if (s == "idle") return 1;
  if (s == "waiting") return 2;
  return 3;
}

}  // namespace

// Rows are created for running apps first, then for flow owners, in the order of first appearance.
// Rates are counter growth since the previous poll divided by the elapsed seconds. For example, an
// upload of 1000 then 6000 bytes over 2 s gives 2500 B/s. A flow not seen before counts from zero,
// and a counter that went down counts as zero.
std::vector<routedApp> appTrafficTracker::snapshotCatalog(const std::vector<routerFlow>& flows,
                                                          const std::vector<appDefinition>& defs,
                                                          const std::vector<std::string>& running,
                                                          Clock::TimePoint now) {
  std::map<std::string, routedApp> rows;
  std::vector<std::string> order;
  auto rowFor = [&](const appDefinition& d) -> routedApp& {
    auto it = rows.find(d.ID);
    if (it != rows.end()) return it->second;
    routedApp r;
    r.ID = d.ID;
    r.Name = d.Name;
    r.Category = d.Category;
    r.Enabled = d.Enabled;
    r.IconKey = d.ID;
    r.State = d.Enabled ? "waiting" : "direct";
    r.Running = true;
    order.push_back(d.ID);
    return rows.emplace(d.ID, r).first->second;
  };
  for (const auto& p : running) {
    if (const appDefinition* d = appForPath(defs, p)) rowFor(*d);
  }
  double elapsed = 0;
  if (prevAt_) elapsed = std::chrono::duration<double>(now - *prevAt_).count();
  std::map<std::string, flowBytes> seen;
  std::map<std::string, int> tunnelFlows;
  // A poll lists many flows of few processes: each path is attributed once, and a flow
  // without a known path finds its app by selector name instead of trying every app.
  const appIndex index(defs);
  std::unordered_map<std::string, const appDefinition*> byPath;
  std::unordered_map<std::string, size_t> bySelector;
  for (size_t i = 0; i < defs.size(); ++i) {
    bySelector.emplace(selector(defs[i]), i);
    bySelector.emplace(downloadSelector(defs[i]), i);
  }
  for (const auto& f : flows) {
    // Each distinct process path is looked up once per poll, including paths that match no app.
    auto known = byPath.find(f.ProcessPath);
    if (known == byPath.end()) {
      known = byPath.emplace(f.ProcessPath, index.find(f.ProcessPath)).first;
    }
    const appDefinition* owner = known->second;
    if (!owner) {
      // The first app in catalogue order that one of the flow's chains names.
      size_t first = defs.size();
      for (const auto& c : f.Chains) {
        if (auto it = bySelector.find(c); it != bySelector.end())
          first = std::min(first, it->second);
      }
      if (first < defs.size()) owner = &defs[first];
    }
    if (!owner) continue;
    routedApp& r = rowFor(*owner);
    // Direct flows are counted but are not stored in seen, so their counters are not kept for the
    // next poll.
    if (!tunnelFlow(f)) {
      r.Direct++;
      continue;
    }
    (f.Network == "udp" ? r.UDP : r.TCP)++;
    tunnelFlows[owner->ID]++;
    if (prevAt_ && elapsed > 0) {
      uint64_t up0 = 0, down0 = 0;
      if (auto it = prevFlows_.find(f.ID); it != prevFlows_.end()) {
        up0 = it->second.Upload;
        down0 = it->second.Download;
      }
      uint64_t up = f.Upload >= up0 ? f.Upload - up0 : 0;
      uint64_t down = f.Download >= down0 ? f.Download - down0 : 0;
      r.TxRate += static_cast<double>(up) / elapsed;
      r.RxRate += static_cast<double>(down) / elapsed;
      if (up + down > 0) lastActive_[owner->ID] = now;
    } else if (f.Download > 0) {
      lastActive_[owner->ID] = now;
    }
    seen[f.ID] = {f.Upload, f.Download};
  }
  std::vector<routedApp> out;
  for (const auto& id : order) {
    routedApp r = rows[id];
    // An app with tunnelled flows is tunneling when it was active within 5 s, and idle otherwise.
    // Without such flows, direct traffic or a disabled app gives direct, and the row otherwise
    // keeps its initial state.
    if (tunnelFlows.count(id)) {
      auto it = lastActive_.find(id);
      r.State = it != lastActive_.end() && now - it->second < std::chrono::seconds(5) ? "tunneling"
                                                                                      : "idle";
    } else if (r.Direct > 0 || !r.Enabled) {
      r.State = "direct";
    }
    out.push_back(std::move(r));
  }
  // Activity times are dropped for apps with no row in this poll.
  for (auto it = lastActive_.begin(); it != lastActive_.end();) {
    it = rows.count(it->first) ? std::next(it) : lastActive_.erase(it);
  }
  prevFlows_ = std::move(seen);
  prevAt_ = now;
  // The stable sort keeps first-appearance order among rows with equal state and name.
  std::stable_sort(out.begin(), out.end(), [](const routedApp& a, const routedApp& b) {
    int ra = stateRank(a.State), rb = stateRank(b.State);
    if (ra != rb) return ra < rb;
    return a.Name < b.Name;
  });
  return out;
}

void countFlows(const std::vector<routerFlow>& flows, appRouterStats& s) {
  for (const auto& f : flows) {
    if (tunnelFlow(f)) {
      s.Games++;
      (f.Network == "udp" ? s.UDP : s.TCP)++;
    } else {
      s.Direct++;
    }
  }
}

// out is reset first, so every error return leaves only the session id and library count. The
// request sends only the authorization header and waits at most 1 s. The engine counts as ready
// only after an exact 200, and it loses that state again if the answer cannot be decoded.
Error routerConnections(const Context& ctx, appTrafficTracker& tracker, const appRouterConfig& c,
                        const listenerCheck& check, const pollSources& src, appRouterStats& out) {
  out = appRouterStats{};
  out.SessionID = routerSessionID(c);
  out.Libraries = static_cast<int>(c.Policy.Apps.size());
  auto port = controllerPort(c.Controller);
  if (!port.ok()) return port.error();
  if (!check) return Error::make(kErrInvalidController);
  if (Error e = check(*port)) return e;
  auto answer = httpCall(ctx, "GET", "http://" + c.Controller + "/connections",
                         {"Authorization: Bearer " + c.Secret}, nullptr, 1000, src.answerLimit);
  if (!answer.ok()) return answer.error();
  if (answer->status != 200) return Error::format("app router status %ld", answer->status);
  out.Ready = true;
  // An engine with more flows than the answer limit is alive and routing: it stays ready, only
  // its counts are unknown for this poll.
  if (answer->overLimit) return Error();
  auto j = decodeFirstValue(answer->body);
  if (!j.ok()) {
    out.Ready = false;
    return j.error();
  }
  auto flows = decodeRouterFlows(*j);
  if (!flows.ok()) {
    out.Ready = false;
    return flows.error();
  }
  // The clock and the running-process list are optional. Without a list, rows come only from
  // flows.
  const Clock& clock = src.clock ? *src.clock : systemClock();
  std::vector<std::string> running = src.running ? src.running() : std::vector<std::string>();
  out.Apps = tracker.snapshotCatalog(*flows, c.Policy.Apps, running, clock.now());
  countFlows(*flows, out);
  return Error();
}

}  // namespace kelvor::approuting
