/*
 * Builds and runs the engine's HTTP controller on cpp-httplib. start() creates the server, puts a
 * bearer check before routing, adds routes for flows and selectors, a JSON 404 handler and socket
 * options, then binds the address; serve() runs the listen loop on its own thread, and stop() ends
 * it and joins. Bodies are JSON from nlohmann::json, with errors as {"message": ...}. Handlers
 * read flows and the router through the Engine reference and change state only through Flow::close
 * and Engine::select.
 */
#include "engine/controller.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/engine.h"

namespace kelvor::engine {
namespace {

using nlohmann::json;

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& message) {
  answer(res, status, json{{"message", message}});
}

json flowJson(const Flow& f) {
  bool v6 = f.key.src.v6;
  (void)v6;
  // With no '/', find_last_of gives npos and npos + 1 wraps to 0, keeping the whole path;
  // "/usr/bin/curl" gives "curl".
  std::string name = f.processPath.substr(f.processPath.find_last_of('/') + 1);
  json meta = {{"network", f.network},
               {"type", "tun"},
               {"inbound", f.inbound},
               {"sourceIP", f.key.src.str()},
               {"sourcePort", std::to_string(f.key.sport)},
               {"destinationIP", f.key.dst.str()},
               {"destinationPort", std::to_string(f.key.dport)},
               {"host", f.host},
               {"process", f.processPath.empty() ? "" : name},
               {"processPath", f.processPath}};
  // Each atomic byte counter is read once, and the /connections totals are summed from these same
  // values.
  return json{{"id", f.id},
              {"metadata", meta},
              {"upload", f.upload.load()},
              {"download", f.download.load()},
              {"start", f.startUnixMs},
              {"chains", f.chains},
              {"rule", f.rule},
              {"rulePayload", ""}};
}

}  // namespace

Controller::Controller(Engine& engine, ControllerOptions options)
    : engine_(engine), options_(std::move(options)) {}

Controller::~Controller() {
  stop();
}

Error Controller::start() {
  server_ = std::make_unique<httplib::Server>();
  auto& s = *server_;
  const std::string want = "Bearer " + options_.secret;
  s.set_pre_routing_handler([want](const httplib::Request& req, httplib::Response& res) {
    const std::string& got = req.get_header_value("Authorization");
    // Compared in constant time: the secret is the controller's only protection.
    bool ok = got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
    // Unhandled lets routing go on; Handled ends the request with the 401. The length test runs
    // first so CRYPTO_memcmp never reads past the shorter string.
    if (ok) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res, 401, "Unauthorized");
    return httplib::Server::HandlerResponse::Handled;
  });
  s.Get("/connections", [this](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    // Totals start from bytes of flows that already ended, so they do not drop when a flow leaves
    // the list.
    uint64_t up = engine_.flows().endedUpload(), down = engine_.flows().endedDownload();
    for (const auto& f : engine_.flows().list()) {
      json j = flowJson(*f);
      up += j["upload"].get<uint64_t>();
      down += j["download"].get<uint64_t>();
      list.push_back(std::move(j));
    }
    answer(res, 200, json{{"uploadTotal", up}, {"downloadTotal", down}, {"connections", list}});
  });
  s.Delete("/connections/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    // A flow that already ended counts as closed: the caller wanted it gone.
    if (auto f = engine_.flows().get(req.matches[1])) f->close(true);
    res.status = 204;
  });
  s.Get("/proxies/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    const Outbound* sel = engine_.router().selector(name);
    if (!sel) return refuse(res, 404, "Resource not found");
    // An empty "now" means the selector has no selection.
    auto now = engine_.router().selected(name);
    answer(res, 200,
           json{{"type", "Selector"},
                {"name", name},
                {"now", now.valueOr("")},
                {"all", sel->outbounds}});
  });
  s.Put("/proxies/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (!engine_.router().selector(name)) return refuse(res, 404, "Resource not found");
    // With exceptions off, bad JSON parses to a discarded value, which is not an object and so
    // gets 400.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      return refuse(res, 400, "Body invalid");
    }
    if (Error e = engine_.select(name, body["name"].get<std::string>())) {
      return refuse(res, 400, e.message());
    }
    res.status = 204;
  });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Only fills 404s that have no body, such as unmatched paths; routes that already refused keep
    // their own message.
    if (res.status == 404 && res.body.empty()) refuse(res, 404, "Resource not found");
  });
  // Request bodies over 1 MiB are refused by the server.
  s.set_payload_max_length(1 << 20);
  // The listener stays the engine's alone: the programs it runs to set up routing must not
  // inherit it, or the port would look held by another process.
  s.set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    fcntl(sock, F_SETFD, fcntl(sock, F_GETFD) | FD_CLOEXEC);
  });
  const std::string& addr = options_.externalController;
  // Splits at the last colon so an IPv6 form works: "[::1]:9090" gives host "::1" after the
  // brackets are stripped, and port 9090.
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::stoi(addr.substr(colon + 1));
  if (!s.bind_to_port(host.c_str(), port)) {
    return Error::make("controller: cannot listen on " + addr);
  }
  return {};
}

void Controller::serve() {
  // A second call, or one after stop() started the thread, changes nothing.
  if (server_ && !thread_.joinable()) {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
}

void Controller::stop() {
  if (!server_) return;
  // The server lets go of its socket only once it runs: one that was bound but never served
  // is served for the moment it takes to stop it.
  serve();
  // Waits at most 200 × 5 ms = 1 s for the loop to run before stopping it.
  for (int i = 0; i < 200 && !server_->is_running(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelvor::engine
