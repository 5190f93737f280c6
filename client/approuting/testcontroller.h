// Test helper: the engine's controller API on loopback with selectors and flows kept in memory
// and every request recorded, for the controller client and the live preference changes.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/approuting/controller_client.h"
#include "internal/base/json.h"
#include "platform/spawn.h"

namespace kelvor::approuting::testing {

// A controller on loopback that keeps selectors and flows and records every request.
class FakeController {
 public:
  FakeController() {
    auto authed = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      log.push_back(req.method + " " + req.target);
      if (req.get_header_value("Authorization") != "Bearer " + secret) {
        res.status = 401;
        return false;
      }
      return true;
    };
    srv.Get(R"(/proxies/(.+))",
            [this, authed](const httplib::Request& req, httplib::Response& res) {
              if (!authed(req, res)) return;
              std::lock_guard lk(mu);
              auto it = selectors.find(req.matches[1]);
              if (it == selectors.end()) {
                res.status = 404;
                return;
              }
              res.set_content(Json{{"now", it->second}}.dump(), "application/json");
            });
    srv.Put(R"(/proxies/(.+))",
            [this, authed](const httplib::Request& req, httplib::Response& res) {
              if (!authed(req, res)) return;
              std::lock_guard lk(mu);
              if (failPut) {
                res.status = 500;
                return;
              }
              selectors[req.matches[1]] = Json::parse(req.body)["name"];
              res.status = 204;
            });
    srv.Get("/connections", [this, authed](const httplib::Request& req, httplib::Response& res) {
      if (!authed(req, res)) return;
      std::lock_guard lk(mu);
      res.set_content(
          connections.empty() ? Json{{"connections", Json::array()}}.dump() : connections,
          "application/json");
    });
    srv.Delete(R"(/connections/(.+))",
               [this, authed](const httplib::Request& req, httplib::Response& res) {
                 if (!authed(req, res)) return;
                 std::lock_guard lk(mu);
                 closed.push_back(req.target.substr(req.target.rfind('/') + 1));
                 res.status = 204;
               });
    srv.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:1/elsewhere");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    // Stopping a server that has not begun to serve would leave its thread serving forever.
    while (!srv.is_running()) std::this_thread::yield();
  }
  ~FakeController() {
    srv.stop();
    thread.join();
  }
  appRouterConfig config() const {
    appRouterConfig c;
    c.Controller = "127.0.0.1:" + std::to_string(port);
    c.Secret = secret;
    return c;
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu);
    return log;
  }

  httplib::Server srv;
  std::thread thread;
  int port = 0;
  std::string secret = std::string(64, 'c');
  std::mutex mu;
  std::map<std::string, std::string> selectors;
  std::string connections;
  std::vector<std::string> closed;
  std::vector<std::string> log;
  bool failPut = false;
};

// The controller of these tests is this process's own listener.
inline listenerCheck self() {
  return processListener(platform::currentProcessId());
}

}  // namespace kelvor::approuting::testing
