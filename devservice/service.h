// The substitute service's HTTPS front: the same API served on several loopback endpoints
// (one TLS listener each, one key), per-endpoint and per-path faults for tests, a request log,
// and a plain-HTTP administration listener on loopback that only answers requests carrying
// the random administration token.
//
// Handlers are registered before start() by register...Handlers functions, one file per area
// of the API (accounts.cpp; plan.cpp and others add their own).
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devservice/tls.h"
#include "devservice/world.h"
#include "internal/base/json.h"

namespace kelvor::dev {

// One request as a handler sees it.
struct request {
  const httplib::Request& http;
  int endpoint;       // index of the endpoint it arrived on
  std::string token;  // the bearer token, empty when none
  std::string user;   // the signed-in user of a valid token, empty otherwise
  Result<Json> body;  // the decoded JSON body (an error when absent or malformed)
};

using Handler = std::function<answer(const request&)>;
// A handler that writes the whole response itself (files, ranges, streamed bodies).
using RawHandler = std::function<void(const request&, httplib::Response&)>;

// A fault switched on by a test. Matching faults apply in the order they were added; the
// first one that matches the endpoint and the path is used.
struct fault {
  int endpoint = -1;       // -1: every endpoint
  std::string path = "*";  // "*": every path; "/a/*": every path under "/a/"
  std::string mode;        // "unhealthy", "slow", "redirect", "status", "stall",
                           // "down_after_health"
  int status = 0;          // "status": the status code; "redirect": 302 when 0
  std::string text;        // "status"/"redirect": the "error" text of the body
  std::string body;        // "status": a raw body instead (sent as it stands)
  int delayMs = 0;         // "slow": delay before the answer; "stall": how long to stall
  std::string location;    // "redirect": the Location header (default: the same path on
                           // the next endpoint)
  int times = 0;           // how many requests it applies to (0: until cleared)
};

class Service {
 public:
  Service(World& world, tlsIdentity id);
  ~Service();

  // Registers a handler for every endpoint. Paths are exact, or cpp-httplib patterns.
  void handle(const std::string& method, const std::string& path, Handler h);
  // Registers an administration call ("GET" or "POST"); the body is the request's JSON object
  // ({} for GET or an empty body). Like handle, only before start().
  void handleAdmin(const std::string& method, const std::string& path,
                   std::function<answer(const Json&)> h);
  void handleRaw(const std::string& method, const std::string& path, RawHandler h);

  // Opens the endpoints (port 0 picks a free one) and the administration listener.
  Error start(const std::vector<int>& ports);
  void stop();

  std::vector<std::string> endpointURLs() const;
  std::string adminURL() const;
  const std::string& adminToken() const { return adminToken_; }
  const tlsIdentity& identity() const { return id_; }
  World& world() { return world_; }

  // Fault control (also reachable through the administration listener).
  int addFault(fault f);
  void clearFaults();
  Error setDown(int endpoint, bool down);

  // Waits up to ms or until the service stops; false when it stopped.
  bool pause(int ms);

 private:
  struct Endpoint;
  struct Route {
    std::string method, path;
    Handler handler;
    RawHandler raw;
  };
  void install(httplib::SSLServer& svr, int index);
  void serve(int index, const Route& route, const httplib::Request& req, httplib::Response& res);
  bool applyFault(int index, const httplib::Request& req, httplib::Response& res,
                  const std::function<void()>& normal);
  void record(int index, const httplib::Request& req);
  void installAdmin();
  Error listenEndpoint(int index, int port);

  World& world_;
  const tlsIdentity id_;
  const std::string adminToken_;
  std::vector<Route> routes_;  // fixed once started
  struct AdminRoute {
    std::string method, path;
    std::function<answer(const Json&)> handler;
  };
  std::vector<AdminRoute> adminRoutes_;  // fixed once started
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  httplib::Server admin_;
  std::thread adminThread_;
  int adminPort_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;      // guarded by mu_
  std::vector<fault> faults_;  // guarded by mu_
  Json log_ = Json::array();   // guarded by mu_
};

// The API handlers of accounts and sessions.
void registerAccountHandlers(Service& svc);

}  // namespace kelvor::dev
