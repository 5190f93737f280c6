// Test support: a real HTTPS server on a loopback port with a key made for the test, which
// records every request that reaches it. Header-only, linked into tests only.
#pragma once

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/api/client.h"
#include "devservice/tls.h"

namespace kelvor::api::testing {

struct seenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;
  std::string contentType;
  int remotePort = 0;
};

class TestServer {
 public:
  explicit TestServer(const dev::tlsIdentity& id) {
    X509* cert = dev::parseCertificate(id.certPEM);
    EVP_PKEY* key = dev::parsePrivateKey(id.keyPEM);
    svr_ = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    // Every request is recorded when it is routed, before any handler runs, so a test can
    // tell "nothing arrived" from "arrived and was refused".
    svr_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu_);
      arrived_.push_back({req.method, req.path, "", req.get_header_value("Authorization"),
                          req.get_header_value("Content-Type"), req.remote_port});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    svr_->set_keep_alive_timeout(1);
    svr_->set_tcp_nodelay(true);
    port_ = svr_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    while (!svr_->is_running()) std::this_thread::yield();
  }
  ~TestServer() { stop(); }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  httplib::SSLServer& svr() { return *svr_; }

  // Adds a handler that also records the request body.
  void on(const std::string& method, const std::string& path, httplib::Server::Handler fn) {
    auto wrapped = [this, fn](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        bodies_.push_back(req.body);
      }
      fn(req, res);
    };
    if (method == "GET") svr_->Get(path, wrapped);
    if (method == "POST") svr_->Post(path, wrapped);
  }

  std::vector<seenRequest> arrived() {
    std::lock_guard lk(mu_);
    return arrived_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }

  // Closes the listening socket; later connections are refused. Safe inside a handler.
  void stopListening() { svr_->stop(); }

  void stop() {
    if (stopped_.exchange(true)) return;
    // The client keeps idle connections; closing them lets the server's workers end now
    // instead of at their keep-alive time-out.
    closeIdleConnections();
    svr_->stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<httplib::SSLServer> svr_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<seenRequest> arrived_;  // guarded by mu_
  std::vector<std::string> bodies_;   // guarded by mu_
};

}  // namespace kelvor::api::testing
