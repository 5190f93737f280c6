/*
 * Implements the fake service manager: FakeManager and FakeService handles hold only a reference
 * to the shared FakeServiceControl plus a name, and each operation looks that name up in services_
 * under its mutex. A handle whose service has gone therefore answers kErrServiceDoesNotExist.
 * Deleting a service that is not stopped only marks it; the entry is erased when it reaches
 * stopped, through stop with stopAtOnce, kill with killWorks, or setStatus. The control must
 * outlive every handle.
 */
#include "platform/fake/service_manager.h"

namespace kelvor::platform::fake {

// A handle opened with less than kAll access may only query and read the definition; the changing
// operations refuse it.
class FakeService : public Service {
 public:
  FakeService(FakeServiceControl& c, std::string name, ServiceAccess access)
      : c_(c), name_(std::move(name)), access_(access) {}

  Result<ServiceStatus> query() override {
    std::lock_guard lk(c_.mu_);
    // failQuery is checked before the lookup, so it is returned even for a missing service.
    if (c_.failQuery) return c_.failQuery;
    auto it = c_.services_.find(name_);
    if (it == c_.services_.end()) return systemError(kErrServiceDoesNotExist);
    return it->second.status;
  }

  Error start() override {
    // The access check comes before the lookup, so a limited handle gets access denied even for a
    // deleted service.
    if (access_ != ServiceAccess::kAll) return systemError(kErrAccessDenied);
    {
      std::lock_guard lk(c_.mu_);
      auto it = c_.services_.find(name_);
      if (it == c_.services_.end()) return systemError(kErrServiceDoesNotExist);
      // The checks run in a fixed order: marked for delete, then failStart, then already running.
      // A start is recorded only when it gets through all of them.
      if (it->second.marked) return systemError(kErrServiceMarkedForDelete);
      if (c_.failStart) return c_.failStart;
      if (it->second.status.state != ServiceState::kStopped)
        return systemError(kErrServiceAlreadyRunning);
      it->second.status = ServiceStatus{ServiceState::kStartPending, 0, 0, 4242};
      c_.calls_.push_back("start " + name_);
    }
    // Called after the lock is released, so onStart can call setStatus without relocking the same
    // mutex.
    if (c_.onStart) c_.onStart(name_);
    return Error();
  }

  Result<ServiceStatus> stop() override {
    if (access_ != ServiceAccess::kAll) return systemError(kErrAccessDenied);
    std::lock_guard lk(c_.mu_);
    auto it = c_.services_.find(name_);
    if (it == c_.services_.end()) return systemError(kErrServiceDoesNotExist);
    // Unlike start, a stop is recorded even when the service turns out to be already stopped.
    c_.calls_.push_back("stop " + name_);
    if (it->second.status.state == ServiceState::kStopped) return systemError(kErrServiceNotActive);
    it->second.status.state = ServiceState::kStopPending;
    // Copied before any erase, so the caller always sees stop pending. With stopAtOnce the stored
    // status is then reset, and a marked service is removed.
    ServiceStatus left = it->second.status;
    if (c_.stopAtOnce) {
      it->second.status = ServiceStatus{};
      if (it->second.marked) c_.services_.erase(it);
    }
    return left;
  }

  Error kill() override {
    if (access_ != ServiceAccess::kAll) return systemError(kErrAccessDenied);
    std::lock_guard lk(c_.mu_);
    auto it = c_.services_.find(name_);
    if (it == c_.services_.end()) return systemError(kErrServiceDoesNotExist);
    c_.calls_.push_back("kill " + name_);
    if (it->second.status.state == ServiceState::kStopped) return systemError(kErrServiceNotActive);
    if (c_.killWorks) {
      // The exit code records kErrProcessAborted, as a killed process would report.
      it->second.status = ServiceStatus{ServiceState::kStopped, kErrProcessAborted, 0, 0};
      if (it->second.marked) c_.services_.erase(it);
    }
    return Error();
  }

  Error remove() override {
    if (access_ != ServiceAccess::kAll) return systemError(kErrAccessDenied);
    std::lock_guard lk(c_.mu_);
    auto it = c_.services_.find(name_);
    if (it == c_.services_.end()) return systemError(kErrServiceDoesNotExist);
    if (it->second.marked) return systemError(kErrServiceMarkedForDelete);
    c_.calls_.push_back("delete " + name_);
    // Only a stopped service is erased at once. Otherwise it stays marked, and a create of the
    // same name gets kErrServiceMarkedForDelete until it stops.
    if (it->second.status.state == ServiceState::kStopped) {
      c_.services_.erase(it);
    } else {
      it->second.marked = true;
    }
    return Error();
  }

  Result<ServiceDefinition> definition() override {
    std::lock_guard lk(c_.mu_);
    auto it = c_.services_.find(name_);
    if (it == c_.services_.end()) return systemError(kErrServiceDoesNotExist);
    return it->second.def;
  }

 private:
  FakeServiceControl& c_;
  std::string name_;
  ServiceAccess access_;
};

class FakeManager : public ServiceManager {
 public:
  FakeManager(FakeServiceControl& c, ManagerAccess access) : c_(c), access_(access) {}

  Result<std::unique_ptr<Service>> open(const std::string& name, ServiceAccess access) override {
    // Only full-access opens need a full-access manager; lesser opens succeed with any manager
    // access.
    if (access == ServiceAccess::kAll && access_ != ManagerAccess::kAll)
      return systemError(kErrAccessDenied);
    std::lock_guard lk(c_.mu_);
    if (!c_.services_.count(name)) return systemError(kErrServiceDoesNotExist);
    return std::unique_ptr<Service>(std::make_unique<FakeService>(c_, name, access));
  }

  Result<std::unique_ptr<Service>> create(const ServiceDefinition& def) override {
    if (access_ != ManagerAccess::kAll) return systemError(kErrAccessDenied);
    std::lock_guard lk(c_.mu_);
    auto it = c_.services_.find(def.name);
    if (it != c_.services_.end()) {
      return systemError(it->second.marked ? kErrServiceMarkedForDelete : kErrServiceExists);
    }
    // A new service starts with a default status, unmarked, and the returned handle has full
    // access.
    c_.services_[def.name] = FakeServiceControl::Entry{def, ServiceStatus{}, false};
    c_.calls_.push_back("create " + def.name);
    return std::unique_ptr<Service>(
        std::make_unique<FakeService>(c_, def.name, ServiceAccess::kAll));
  }

 private:
  FakeServiceControl& c_;
  ManagerAccess access_;
};

Result<std::unique_ptr<ServiceManager>> FakeServiceControl::connect(ManagerAccess access) {
  std::lock_guard lk(mu_);
  if (failConnect) return failConnect;
  return std::unique_ptr<ServiceManager>(std::make_unique<FakeManager>(*this, access));
}

// An unknown name is ignored. A stopped status completes a pending delete.
void FakeServiceControl::setStatus(const std::string& name, ServiceStatus status) {
  std::lock_guard lk(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return;
  it->second.status = status;
  if (status.state == ServiceState::kStopped && it->second.marked) services_.erase(it);
}

// Overwrites any existing entry, including its delete mark.
void FakeServiceControl::install(const ServiceDefinition& def, ServiceStatus status) {
  std::lock_guard lk(mu_);
  services_[def.name] = Entry{def, status, false};
}

bool FakeServiceControl::exists(const std::string& name) {
  std::lock_guard lk(mu_);
  return services_.count(name) != 0;
}

std::optional<FakeServiceControl::Entry> FakeServiceControl::entry(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, so the caller reads it without holding the lock.
std::vector<std::string> FakeServiceControl::calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace kelvor::platform::fake
