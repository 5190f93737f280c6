#include "client/core/bridge.h"

#include <httplib.h>

#include <charconv>
#include <chrono>

#include "client/core/assets.h"
#include "client/core/bridge_wire.h"
#include "client/core/operations.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "platform/session.h"
#include "platform/socket_owner.h"

namespace kelvor::core {

using namespace std::chrono_literals;

// One open event stream: the frames not yet written to it.
struct Bridge::Stream {
  std::deque<std::shared_ptr<const std::string>> queue;  // guarded by Bridge::streamsMu_
  bool overflowed = false;                               // guarded by Bridge::streamsMu_
};

namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";
// A comment line now and then finds streams whose reader has gone, so their threads come back.
constexpr auto kStreamPing = 15s;
constexpr std::string_view kDesktopOpen = "desktop-open";
constexpr auto kStreamDrain = 2s;

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, kJSON);
}

std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
  auto it = req.headers.find(name);
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

// A Content-Length value: decimal digits only, as HTTP defines it.
bool parseDecimal(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Bridge::Bridge(App& app, const OperationTable& ops, BridgeOptions options)
    : app_(app),
      ops_(ops),
      options_(std::move(options)),
      secret_(hexEncode(randomBytes(32))),
      server_(std::make_unique<httplib::Server>()) {}

Bridge::~Bridge() {
  stop();
}

std::string Bridge::url() const {
  return bridgeOrigin(options_.host, port_) + "/";
}

Error Bridge::start() {
  if (started_.exchange(true)) return Error::make("bridge already started");
  size_t threads = static_cast<size_t>(std::max(options_.threads, 2));
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_payload_max_length(options_.maxBodyBytes);
  // Small requests and answers: without this a call can wait for a delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // None of the library's default socket options: its SO_REUSEPORT would let another program
  // bind the bridge's port beside it and take a share of the page's connections.
  server_->set_socket_options([](auto) {});
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  if (const Asset* index = findAsset("index.html")) {
    page_ = injectBridgeConfig(index->body, pageConfig());
  }
  routes();

  int port = options_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(options_.host);
    if (port < 0) return Error::format("bind %s: no free port", options_.host.c_str());
  } else if (!server_->bind_to_port(options_.host, port)) {
    return Error::format("bind %s:%d: address in use or not available", options_.host.c_str(),
                         port);
  }
  port_ = port;
  auto listening = std::make_shared<std::atomic<bool>>(true);
  serverThread_ = std::thread([this, listening] {
    server_->listen_after_bind();
    listening->store(false);
  });
  // stop() only takes effect on a running server, so do not hand the bridge out before.
  while (!server_->is_running()) {
    if (!listening->load()) {
      serverThread_.join();
      return Error::format("listen %s:%d: the server did not start", options_.host.c_str(), port);
    }
    std::this_thread::sleep_for(1ms);
  }
  return {};
}

void Bridge::stop() {
  {
    std::unique_lock<std::mutex> lk(streamsMu_);
    if (stopping_) return;
    stopping_ = true;
    streamsCv_.notify_all();
    // Lets every stream write what it still holds and end properly: once the server stops,
    // a stream is cut off mid-response.
    streamsCv_.wait_for(lk, kStreamDrain, [&] { return streams_.empty(); });
  }
  if (serverThread_.joinable()) {
    server_->stop();
    serverThread_.join();
  }
}

void Bridge::routes() {
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return allowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
  });
  // A client that waits for "100 Continue" before sending its body is answered with the
  // refusal instead, so the body never comes.
  server_->set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        return allowed(req, res) ? 100 : res.status;
      });
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logf("bridge: request failed: %s", what.c_str());
        answer(res, 500, callErrorBody("internal error"));
      });
  server_->Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) {
    serveCall(req, res);
  });
  server_->Get("/bridge/events", [this](const httplib::Request& req, httplib::Response& res) {
    serveEvents(req, res);
  });
  server_->Get(
      ".*", [this](const httplib::Request& req, httplib::Response& res) { serveAsset(req, res); });
}

bool Bridge::allowed(const httplib::Request& req, httplib::Response& res) const {
  auto refuse = [&](int status, const char* why) {
    answer(res, status, callErrorBody(why));
    // The client is told the connection ends here: whatever it still sends is not read.
    res.set_header("Connection", "close");
    return false;
  };
  // Exactly one Host header: a second one could make the check and a proxy disagree.
  if (req.headers.count("Host") > 1) return refuse(403, "forbidden");
  Error err = checkRequestOrigin(header(req, "Host"), header(req, "Origin"), options_.host, port_);
  if (err) return refuse(403, "forbidden");
  if (!admittedPeer(req)) return refuse(403, "forbidden");
  // The library limits only bodies that state their length; one sent in chunks would be read
  // whole, whatever its size, before any handler could look at it.
  if (req.has_header("Transfer-Encoding")) return refuse(411, "length required");
  if (req.headers.count("Content-Length") > 1) return refuse(400, "bad request");
  if (auto length = header(req, "Content-Length")) {
    uint64_t n = 0;
    if (!parseDecimal(*length, n)) return refuse(400, "bad request");
    if (n > options_.maxBodyBytes) return refuse(413, "request too large");
  }
  // The secret, before the body of a call is read.
  if (req.path == "/bridge/call" && req.method == "POST") {
    auto token = bearerToken(header(req, "Authorization").value_or(""));
    if (!token || !authorized(*token)) return refuse(401, "unauthorized");
  } else if (req.path == "/bridge/events") {
    if (!req.has_param("secret") || !authorized(req.get_param_value("secret"))) {
      return refuse(401, "unauthorized");
    }
  }
  return true;
}

bool Bridge::admittedPeer(const httplib::Request& req) const {
  auto owner =
      platform::tcpPeerOwner(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
  if (!owner) {
    logf("bridge: request refused: %s", owner.error().message().c_str());
    return false;
  }
  if (*owner == 0 || *owner == platform::processUserId()) return true;
  for (platform::UserId u : options_.users) {
    if (*owner == u) return true;
  }
  logf("bridge: request from user %u refused", *owner);
  return false;
}

bool Bridge::authorized(std::string_view secret) const {
  return constantTimeEqual(secret, secret_);
}

Json Bridge::pageConfig() const {
  Json operations = Json::object();
  for (const auto& name : ops_.names()) operations[name] = ops_.arity(name);
  Json config = Json::object();
  config["secret"] = secret_;
  config["operations"] = std::move(operations);
  return config;
}

void Bridge::serveAsset(const httplib::Request& req, httplib::Response& res) {
  std::string_view path = req.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const Asset* asset = findAsset(path);
  if (!asset) {
    answer(res, 404, callErrorBody("not found"));
    return;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  // The page carries the secret: no other site may frame it and steer its buttons.
  res.set_header("X-Frame-Options", "DENY");
  std::string type(contentTypeFor(asset->path));
  if (asset->path == "index.html") {
    res.set_content(page_, type);
  } else {
    res.set_content(asset->body.data(), asset->body.size(), type);
  }
}

void Bridge::serveCall(const httplib::Request& req, httplib::Response& res) {
  // The secret was checked before the body was read (allowed()).
  auto call = parseBridgeCall(req.body);
  if (!call) {
    answer(res, 400, callErrorBody(call.error().message()));
    return;
  }
  int arity = ops_.arity(call->method);
  if (arity < 0) {
    answer(res, 404, callErrorBody("unknown method " + call->method));
    return;
  }
  if (call->args.size() != static_cast<size_t>(arity)) {
    answer(res, 400,
           callErrorBody(strformat("%s takes %d arguments, not %zu", call->method.c_str(), arity,
                                   call->args.size())));
    return;
  }
  Result<Json> result = ops_.call(app_, call->method, call->args);
  answer(res, 200, result ? callResultBody(*result) : callErrorBody(result.error().message()));
}

void Bridge::serveEvents(const httplib::Request& req, httplib::Response& res) {
  // The secret was checked before anything else (allowed()).
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard<std::mutex> lk(streamsMu_);
    if (stopping_ || streams_.size() >= options_.maxStreams) {
      answer(res, 503, callErrorBody("too many event streams"));
      return;
    }
    streams_.insert(stream);
    if (awaitingPage_) {
      awaitingPage_ = false;
      if (keptOpen_) stream->queue.push_back(std::move(keptOpen_));
      keptOpen_.reset();
    }
  }
  logf("bridge: event stream opened");
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  bool greeted = false;
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream, greeted](size_t, httplib::DataSink& sink) mutable {
        if (!greeted) {
          greeted = true;
          // Tells the page's event source to come back soon after a break.
          static constexpr std::string_view kHello = "retry: 1000\n\n";
          return sink.write(kHello.data(), kHello.size());
        }
        std::deque<std::shared_ptr<const std::string>> frames;
        bool ending = false;
        {
          std::unique_lock<std::mutex> lk(streamsMu_);
          streamsCv_.wait_for(lk, kStreamPing, [&] {
            return stopping_ || stream->overflowed || !stream->queue.empty();
          });
          if (stream->overflowed) return false;  // the page reconnects and starts afresh
          frames.swap(stream->queue);
          ending = stopping_;
        }
        if (frames.empty() && !ending) {
          static constexpr std::string_view kPing = ": ping\n\n";
          return sink.write(kPing.data(), kPing.size());
        }
        for (const auto& f : frames) {
          if (!sink.write(f->data(), f->size())) return false;
        }
        if (ending) sink.done();
        return true;
      },
      [this, stream](bool) {
        {
          std::lock_guard<std::mutex> lk(streamsMu_);
          streams_.erase(stream);
        }
        streamsCv_.notify_all();
      });
}

void Bridge::emit(std::string_view event, const std::string* payloadJSON) {
  if (!validEventName(event)) {
    logf("bridge: event name %s dropped", marshal(Json(std::string(event))).c_str());
    return;
  }
  auto frame = std::make_shared<const std::string>(eventFrame(event, payloadJSON));
  {
    std::lock_guard<std::mutex> lk(streamsMu_);
    if (stopping_) return;
    if (event == kDesktopOpen && (windowHidden_ || awaitingPage_)) keptOpen_ = frame;
    for (const auto& s : streams_) {
      if (s->queue.size() >= options_.maxQueuedEvents) {
        s->overflowed = true;
        s->queue.clear();
      } else if (!s->overflowed) {
        s->queue.push_back(frame);
      }
    }
  }
  streamsCv_.notify_all();
}

size_t Bridge::streamCount() const {
  std::lock_guard<std::mutex> lk(streamsMu_);
  return streams_.size();
}

void Bridge::windowShown() {
  std::lock_guard<std::mutex> lk(streamsMu_);
  if (!windowHidden_) return;
  windowHidden_ = false;
  awaitingPage_ = true;
}

void Bridge::show() {
  windowShown();
  if (WindowShell* f = frame_.load()) f->show();
}
void Bridge::hide() {
  {
    std::lock_guard<std::mutex> lk(streamsMu_);
    windowHidden_ = true;
    awaitingPage_ = false;
    keptOpen_.reset();
  }
  if (WindowShell* f = frame_.load()) f->hide();
}
void Bridge::minimize() {
  if (WindowShell* f = frame_.load()) f->minimize();
}
void Bridge::unminimize() {
  windowShown();
  if (WindowShell* f = frame_.load()) f->unminimize();
}
void Bridge::toggleMaximize() {
  if (WindowShell* f = frame_.load()) f->toggleMaximize();
}
void Bridge::setAlwaysOnTop(bool on) {
  if (WindowShell* f = frame_.load()) f->setAlwaysOnTop(on);
}
void Bridge::quit() {
  if (WindowShell* f = frame_.load()) f->quit();
}

}  // namespace kelvor::core
