// Test support: runs the devservice program as a child process in a test's temporary folder,
// reads its information file and drives its administration listener. The child is ended by
// its own process id when the harness goes away.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "client/api/server_info.h"
#include "internal/base/json.h"

namespace kelvor::dev {

class DevServiceProcess {
 public:
  struct options {
    int endpoints = 4;
    std::string world;  // seed document; empty: the program's demo world
    int hashIterations = 20000;
    std::string exits;  // {"exits": [...]} document; empty: no exit servers
  };

  // Starts the program with its state in dir and waits until it is ready.
  static Result<std::unique_ptr<DevServiceProcess>> start(const std::string& dir, options opt);
  ~DevServiceProcess();

  // Ends the program (SIGTERM, then waits for it).
  void stop();
  // Stops and starts it again on the same ports with the same state and key.
  Error restart();

  const std::string& pin() const { return pin_; }
  // The public half of the service's release-signing key (for KELVOR_DEV_RELEASE_KEY).
  const std::string& releaseKey() const { return releaseKey_; }
  const std::vector<std::string>& apis() const { return apis_; }
  // The server record file written by the program (for KELVOR_DEV_SERVER_JSON).
  const std::string& serverJSONPath() const { return serverJSON_; }
  api::serverInfo serverRecord() const;

  // Administration: POST (or GET when body is null) to an "/admin/..." path.
  Result<Json> admin(const std::string& path, const Json* body = nullptr);
  Error addFault(const Json& f);
  Error clearFaults();
  // The requests that reached the API, oldest first.
  std::vector<Json> requests();
  Error clearRequests();
  // The exit servers as "/admin/exits" lists them, and one exit's impairments replaced.
  Result<Json> exits();
  Error setExit(const Json& impairments);
  // The route reports that reached "/api/report", oldest first.
  Result<Json> reports();

 private:
  DevServiceProcess() = default;
  Error launch(const std::vector<int>& ports);

  std::string dir_, serverJSON_, info_, state_;
  options opt_;
  pid_t pid_ = -1;
  std::string pin_, adminURL_, adminToken_, releaseKey_;
  std::vector<std::string> apis_;
};

}  // namespace kelvor::dev
