/*
 * Serves one set of registered API routes on several loopback TLS listeners, plus a plain-HTTP
 * administration listener. Each API request is logged by record and then checked by applyFault
 * against the test faults. A fault may answer the request, delay it, cut it short or close its
 * listener before the route's handler runs. install and installAdmin copy the routes onto each
 * listener as it is built, so routes must be registered before start. One mutex guards the fault
 * list, the log, the stopping flag and listener swaps, and pause waits on the condition variable
 * so that stop can cut every delay short.
 */
#include "devservice/service.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/base/encoding.h"
#include "internal/base/log.h"

namespace kelvor::dev {

// One listener's state. The port is kept after binding so that setDown can rebind the same port
// later, and down marks a listener that a test closed.
struct Service::Endpoint {
  int port = 0;
  bool down = false;
  std::unique_ptr<httplib::SSLServer> svr;
  std::thread thread;
  // Listeners closed from inside one of their own handlers; joined later from outside.
  std::vector<std::pair<std::unique_ptr<httplib::SSLServer>, std::thread>> retired;
};

namespace {

// rfind at position 0 only tests for a leading "Bearer " (case-sensitive), so an absent or
// differently written header yields an empty token.
std::string bearer(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  return h.rfind(prefix, 0) == 0 ? h.substr(prefix.size()) : "";
}

void send(httplib::Response& res, const answer& a) {
  res.status = a.status;
  res.set_content(marshal(a.body), "application/json");
}

// Missing keys fall back to the fault struct's defaults, so {"mode":"slow"} becomes a zero-delay
// slow fault on every endpoint and path that lasts until cleared.
fault faultFromJson(const Json& j) {
  fault f;
  f.endpoint = j.value("endpoint", -1);
  f.path = j.value("path", std::string("*"));
  f.mode = j.value("mode", std::string());
  f.status = j.value("status", 0);
  f.text = j.value("text", std::string());
  f.body = j.value("body", std::string());
  f.delayMs = j.value("delay_ms", 0);
  f.location = j.value("location", std::string());
  f.times = j.value("times", 0);
  return f;
}

// "*" matches every path, "/a/b/*" every path under "/a/b/", anything else only itself.
bool pathMatches(const std::string& pattern, const std::string& path) {
  if (pattern == "*") return true;
  if (pattern.size() > 1 && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

// Faults that only make sense on the health path are only spent there.
bool healthOnly(const std::string& mode) {
  return mode == "unhealthy" || mode == "down_after_health";
}

}  // namespace

// The administration token is 32 random bytes as 64 hex characters, fixed for the life of this
// object.
Service::Service(World& world, tlsIdentity id)
    : world_(world), id_(std::move(id)), adminToken_(hexEncode(randomBytes(32))) {}

Service::~Service() {
  stop();
}

void Service::handle(const std::string& method, const std::string& path, Handler h) {
  routes_.push_back(Route{method, path, std::move(h), nullptr});
}

void Service::handleRaw(const std::string& method, const std::string& path, RawHandler h) {
  routes_.push_back(Route{method, path, nullptr, std::move(h)});
}

void Service::handleAdmin(const std::string& method, const std::string& path,
                          std::function<answer(const Json&)> h) {
  adminRoutes_.push_back(AdminRoute{method, path, std::move(h)});
}

void Service::install(httplib::SSLServer& svr, int index) {
  svr.set_keep_alive_timeout(2);
  // An answer goes out in more than one TLS record; without this the second one waits for
  // the client's delayed acknowledgement on every kept connection.
  svr.set_tcp_nodelay(true);
  // Every endpoint gets the same routes. Each lambda carries its endpoint's index and reads
  // routes_[r] by position. Methods other than GET, POST, PUT and DELETE are not registered at
  // all.
  for (size_t r = 0; r < routes_.size(); ++r) {
    auto fn = [this, index, r](const httplib::Request& req, httplib::Response& res) {
      serve(index, routes_[r], req, res);
    };
    const std::string& m = routes_[r].method;
    if (m == "GET") svr.Get(routes_[r].path, fn);
    if (m == "POST") svr.Post(routes_[r].path, fn);
    if (m == "PUT") svr.Put(routes_[r].path, fn);
    if (m == "DELETE") svr.Delete(routes_[r].path, fn);
  }
}

void Service::record(int index, const httplib::Request& req) {
  // A body over 4096 bytes is logged as its first 4096 bytes as a string. Any body that decodes to
  // a JSON object is logged whole instead, with its "password" field masked.
  Json body = req.body.size() > 4096 ? Json(req.body.substr(0, 4096)) : Json(req.body);
  if (auto j = decodeDocument(req.body); j.ok() && j->is_object()) {
    body = *j;
    if (body.contains("password")) body["password"] = "(not logged)";
  }
  // Only whether a bearer token was present is logged, never the token itself.
  Json entry = {{"endpoint", index},
                {"method", req.method},
                {"path", req.path},
                {"token", !bearer(req).empty()},
                {"body", body}};
  if (req.has_header("Range")) entry["range"] = req.get_header_value("Range");
  std::lock_guard lk(mu_);
  log_.push_back(std::move(entry));
}

// Logging happens before any fault applies, so faulted requests appear in the log too. applyFault
// either settles the response and returns true, or returns false so normal runs here; "stall"
// calls normal itself.
void Service::serve(int index, const Route& route, const httplib::Request& req,
                    httplib::Response& res) {
  record(index, req);
  auto normal = [&] {
    // The body stays an error unless the request has one. user is looked up only for a non-empty
    // token and stays empty when the token has no session.
    request r{req, index, bearer(req), "", Error::make("no body")};
    if (!r.token.empty()) r.user = world_.userOf(r.token);
    if (!req.body.empty()) r.body = decodeDocument(req.body);
    if (route.raw) return route.raw(r, res);
    send(res, route.handler(r));
  };
  if (applyFault(index, req, res, normal)) return;
  normal();
}

// The first matching fault in insertion order wins. A health-only mode matches only /api/health,
// even under path "*". times counts down: 1 removes the fault after this use, larger values
// decrement, and 0 or negative keep it until cleared. The fault is copied so the lock is released
// before any wait or handler call.
bool Service::applyFault(int index, const httplib::Request& req, httplib::Response& res,
                         const std::function<void()>& normal) {
  fault f;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(faults_.begin(), faults_.end(), [&](const fault& x) {
      return (x.endpoint < 0 || x.endpoint == index) && pathMatches(x.path, req.path) &&
             (!healthOnly(x.mode) || req.path == "/api/health");
    });
    if (it == faults_.end()) return false;
    f = *it;
    if (it->times == 1) {
      faults_.erase(it);
    } else if (it->times > 1) {
      --it->times;
    }
  }
  if (f.mode == "unhealthy") {
    send(res, answer{200, Json{{"ok", false}}});
    return true;
  }
  // The delay happens before the normal handler answers. If the service stops during the wait,
  // pause returns early and the handler still runs.
  if (f.mode == "slow") {
    pause(f.delayMs);
    return false;
  }
  if (f.mode == "redirect") {
    std::string location = f.location;
    if (location.empty()) {
      auto urls = endpointURLs();
      // With no explicit location, the redirect goes to the same path on the next endpoint,
      // wrapping around: with three endpoints, index 2 redirects to endpoint 0.
      location = urls[(index + 1) % urls.size()] + req.path;
    }
    res.status = f.status ? f.status : 302;
    res.set_header("Location", location);
    if (!f.text.empty()) res.set_content(marshal(Json{{"error", f.text}}), "application/json");
    return true;
  }
  if (f.mode == "status") {
    res.status = f.status ? f.status : 500;
    if (!f.body.empty()) {
      res.set_content(f.body, "application/json");
    } else if (!f.text.empty()) {
      res.set_content(marshal(Json{{"error", f.text}}), "application/json");
    }
    return true;
  }
  // The handler's body moves into a shared string served by a content provider that declares the
  // full length. The call at offset 0 writes half (51 of 103 bytes). The next call waits stallMs
  // or until stop and then returns false, ending the response short of its declared length.
  if (f.mode == "stall") {
    // The real answer is announced in full, half of it is sent, and then nothing more.
    normal();
    auto whole = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    const int stallMs = f.delayMs > 0 ? f.delayMs : 60000;
    res.set_content_provider(
        whole->size(), "application/json",
        [this, whole, stallMs](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset == 0) {
            sink.write(whole->data(), whole->size() / 2);
            return true;
          }
          pause(stallMs);
          return false;
        });
    return true;
  }
  // This answers healthy with Connection: close, then stops the listener and parks it in retired
  // rather than joining it. Joining from this handler would wait on the listener's own thread, so
  // setDown or stop join it later.
  if (f.mode == "down_after_health") {
    res.set_header("Connection", "close");
    send(res, answer{200, Json{{"ok", true}}});
    // Closing the listener here, before the answer goes out, makes the next connection to
    // this endpoint fail however quickly the client follows up.
    Endpoint& e = *endpoints_[index];
    std::lock_guard lk(mu_);
    // Only the first matching request stops the listener; later health requests already in flight
    // just get the answer.
    if (!e.down && e.svr) {
      e.svr->stop();
      e.down = true;
      e.retired.emplace_back(std::move(e.svr), std::move(e.thread));
    }
    return true;
  }
  return false;
}

// wait_for with a predicate returns the predicate's value, so the result is false once stopping_
// is set and true on timeout. A value of zero or below returns at once.
bool Service::pause(int ms) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// The returned id is the list length after adding, so a later fault can get the same number once
// an earlier one is spent or cleared.
int Service::addFault(fault f) {
  std::lock_guard lk(mu_);
  faults_.push_back(std::move(f));
  return static_cast<int>(faults_.size());
}

void Service::clearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

// Each call builds a new TLS server from the stored PEM identity. Binding happens on the calling
// thread so a bind failure can be returned; only the accept loop runs on the new thread. With port
// 0 the chosen free loopback port is stored, so a later restart reuses it.
Error Service::listenEndpoint(int index, int port) {
  Endpoint& e = *endpoints_[index];
  X509* cert = parseCertificate(id_.certPEM);
  EVP_PKEY* key = parsePrivateKey(id_.keyPEM);
  auto svr = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!svr->is_valid()) return Error::make("TLS server setup failed");
  install(*svr, index);
  if (port == 0) {
    port = svr->bind_to_any_port("127.0.0.1");
    if (port <= 0) return Error::make("bind a loopback port");
  } else if (!svr->bind_to_port("127.0.0.1", port)) {
    return Error::format("bind 127.0.0.1:%d", port);
  }
  e.port = port;
  httplib::SSLServer* raw = svr.get();
  e.thread = std::thread([raw] { raw->listen_after_bind(); });
  e.svr = std::move(svr);
  e.down = false;
  return Error();
}

// Both directions first drain the retired listeners and join them outside the lock, because their
// handlers may be waiting on mu_. Down also moves the live listener into that drain list. The
// default endpoint -1 from an admin call without "endpoint" fails the index check.
Error Service::setDown(int index, bool down) {
  if (index < 0 || index >= static_cast<int>(endpoints_.size())) {
    return Error::make("no such endpoint");
  }
  Endpoint& e = *endpoints_[index];
  std::vector<std::pair<std::unique_ptr<httplib::SSLServer>, std::thread>> old;
  {
    std::lock_guard lk(mu_);
    old.swap(e.retired);
    if (e.svr && down) {
      e.svr->stop();
      old.emplace_back(std::move(e.svr), std::move(e.thread));
      e.down = true;
    }
  }
  for (auto& [svr, t] : old) {
    svr->stop();
    if (t.joinable()) t.join();
  }
  // Down, or up while a listener is already live, ends here; otherwise the stored port is rebound.
  if (down || e.svr) return Error();
  std::lock_guard lk(mu_);
  return listenEndpoint(index, e.port);
}

void Service::installAdmin() {
  // This check runs before routing, so every path, known or not, answers 401 without the token.
  // The comparison takes constant time.
  admin_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!constantTimeEqual(bearer(req), adminToken_)) {
      send(res, failure(401, "administration token required"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // An empty body becomes {}, so GET routes and bodiless POSTs get an empty object. Anything that
  // is not a JSON object gets 400 without calling fn.
  auto withBody = [this](std::function<answer(const Json&)> fn) {
    return [fn](const httplib::Request& req, httplib::Response& res) {
      auto j = decodeDocument(req.body.empty() ? "{}" : req.body);
      if (!j || !j->is_object()) return send(res, failure(400, "malformed JSON object"));
      send(res, fn(*j));
    };
  };
  // An Error that holds a failure tests true and becomes 400 with its message; success becomes
  // {"ok":true}.
  auto result = [](const Error& e) {
    return e ? failure(400, e.message()) : answer{200, Json{{"ok", true}}};
  };
  admin_.Get("/admin/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(mu_);
    send(res, answer{200, Json{{"requests", log_}}});
  });
  admin_.Post("/admin/requests/clear", withBody([this](const Json&) {
                std::lock_guard lk(mu_);
                log_ = Json::array();
                return answer{200, Json{{"ok", true}}};
              }));
  admin_.Post("/admin/faults", withBody([this](const Json& j) {
                fault f = faultFromJson(j);
                // A mode that applyFault does not know is still stored. It matches requests,
                // spends its times, and lets them through unchanged.
                if (f.mode.empty()) return failure(400, "fault without a mode");
                return answer{200, Json{{"id", addFault(f)}}};
              }));
  admin_.Post("/admin/faults/clear", withBody([this](const Json&) {
                clearFaults();
                return answer{200, Json{{"ok", true}}};
              }));
  admin_.Post("/admin/down", withBody([this, result](const Json& j) {
                return result(setDown(j.value("endpoint", -1), true));
              }));
  admin_.Post("/admin/up", withBody([this, result](const Json& j) {
                return result(setDown(j.value("endpoint", -1), false));
              }));
  admin_.Post("/admin/seed",
              withBody([this, result](const Json& j) { return result(world_.seed(j)); }));
  admin_.Post("/admin/account",
              withBody([this, result](const Json& j) { return result(world_.updateAccount(j)); }));
  admin_.Post("/admin/revoke", withBody([this](const Json& j) {
                world_.revokeSessions(j.value("username", std::string()));
                return answer{200, Json{{"ok", true}}};
              }));
  admin_.Get("/admin/world", [this](const httplib::Request&, httplib::Response& res) {
    send(res, answer{200, world_.dump()});
  });
  // Extra administration routes are added after the built-in ones; only GET and POST are
  // registered.
  for (const auto& r : adminRoutes_) {
    if (r.method == "GET") admin_.Get(r.path, withBody(r.handler));
    if (r.method == "POST") admin_.Post(r.path, withBody(r.handler));
  }
}

// Endpoint i listens on ports[i]. If a bind fails, the endpoints already opened keep listening and
// the error is returned, leaving their shutdown to stop.
Error Service::start(const std::vector<int>& ports) {
  for (size_t i = 0; i < ports.size(); ++i) {
    endpoints_.push_back(std::make_unique<Endpoint>());
    if (Error e = listenEndpoint(static_cast<int>(i), ports[i])) return e;
  }
  installAdmin();
  adminPort_ = admin_.bind_to_any_port("127.0.0.1");
  if (adminPort_ <= 0) return Error::make("bind the administration port");
  adminThread_ = std::thread([this] { admin_.listen_after_bind(); });
  return Error();
}

// stopping_ makes repeated calls return at once. Notifying first wakes every pause, so slow and
// stall faults release their handler threads before the servers are stopped and joined: the
// administration listener first, then each endpoint with its retired listeners.
void Service::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  admin_.stop();
  if (adminThread_.joinable()) adminThread_.join();
  for (auto& e : endpoints_) {
    if (e->svr) e->svr->stop();
    if (e->thread.joinable()) e->thread.join();
    for (auto& [svr, t] : e->retired) {
      svr->stop();
      if (t.joinable()) t.join();
    }
  }
}

// A downed endpoint still appears here with the port it last used.
std::vector<std::string> Service::endpointURLs() const {
  std::vector<std::string> urls;
  for (const auto& e : endpoints_) urls.push_back("https://127.0.0.1:" + std::to_string(e->port));
  return urls;
}

std::string Service::adminURL() const {
  return "http://127.0.0.1:" + std::to_string(adminPort_);
}

}  // namespace kelvor::dev
