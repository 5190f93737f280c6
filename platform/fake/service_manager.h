// An in-memory service manager for tests of its callers. Services live in a map; a test sets a
// service's status (as a running body would report it), makes the next operations fail, and
// reads back what was created, started, stopped and deleted. Starting a service moves it to
// start pending; `onStart` may move it further, as the body would.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace kelvor::platform::fake {

class FakeServiceControl : public ServiceControl {
 public:
  struct Entry {
    ServiceDefinition def;
    ServiceStatus status;
    bool marked = false;
  };

  Result<std::unique_ptr<ServiceManager>> connect(ManagerAccess access) override;

  // Test steering; every method is safe from any thread.
  void setStatus(const std::string& name, ServiceStatus status);
  // Adds a service as if created earlier, with the given status.
  void install(const ServiceDefinition& def, ServiceStatus status);
  bool exists(const std::string& name);
  std::optional<Entry> entry(const std::string& name);
  // The operations so far, as "create NAME", "start NAME", "stop NAME", "kill NAME",
  // "delete NAME".
  std::vector<std::string> calls();

  Error failConnect;  // returned by connect while set
  Error failStart;    // returned by start while set
  Error failQuery;    // returned by query while set
  // When set, a stop control stops the service at once (a body that ends promptly).
  bool stopAtOnce = true;
  // When set, kill stops the service at once (kErrProcessAborted), as a killed process does.
  bool killWorks = true;
  // Runs after a successful start, without the fake's lock held.
  std::function<void(const std::string& name)> onStart;

 private:
  friend class FakeManager;
  friend class FakeService;
  std::mutex mu_;
  std::map<std::string, Entry> services_;  // guarded by mu_
  std::vector<std::string> calls_;         // guarded by mu_
};

}  // namespace kelvor::platform::fake
