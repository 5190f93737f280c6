// The engine's controller: a small HTTP API on the document's address that lists and closes
// flows and reads and switches selectors. Every request must carry the bearer secret.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "engine/document.h"
#include "internal/base/result.h"

namespace httplib {
class Server;
}

namespace kelvor::engine {

class Engine;

class Controller {
 public:
  Controller(Engine& engine, ControllerOptions options);
  ~Controller();
  // Takes the configured address; an error when it cannot. Connections wait in the backlog
  // until serve(), so a caller never gets answers from an engine that is not up yet.
  Error start();
  // Answers requests from now on.
  void serve();
  void stop();

 private:
  Engine& engine_;
  ControllerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace kelvor::engine
