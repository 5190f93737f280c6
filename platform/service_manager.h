// The service control manager: a registry of services, each with its definition, its process and
// its last reported status. Callers connect with access rights, create services from a whole
// definition, start them as detached processes, send the stop control, query the status with
// both exit codes and delete them. A service process reports its own states through
// runAsService. Errors carry the system's numeric codes (serviceErrorCode) so callers can tell
// "does not exist" (1060) and "marked for deletion" (1072) apart from other failures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace kelvor::platform {

// The system's error codes the service manager answers with.
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrServiceNotActive = 1062;
inline constexpr uint32_t kErrServiceSpecificError = 1066;
inline constexpr uint32_t kErrProcessAborted = 1067;
inline constexpr uint32_t kErrServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrServiceExists = 1073;

// The error for a system code: one shared value per code, so isError(err, systemError(1060))
// recognises it through any wrapping. Its text is the system's message for the code.
const Error& systemError(uint32_t code);
// The system code of err or of the first error in its cause chain that has one; 0 for none.
uint32_t systemErrorCode(const Error& err);

enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t win32ExitCode = 0;    // kErrServiceSpecificError when serviceExitCode is set
  uint32_t serviceExitCode = 0;  // the service's own code
  uint32_t processId = 0;        // 0 while stopped
};

enum class StartType : uint32_t { kAuto = 2, kDemand = 3, kDisabled = 4 };
enum class ErrorControl : uint32_t { kIgnore = 0, kNormal = 1 };
enum class ServiceSidType : uint32_t { kNone = 0, kUnrestricted = 1, kRestricted = 3 };

// Everything a service is created with.
struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  bool ownProcess = true;
  StartType startType = StartType::kDemand;
  ErrorControl errorControl = ErrorControl::kNormal;
  std::string account = "LocalSystem";
  ServiceSidType sidType = ServiceSidType::kNone;
  std::vector<std::string> dependencies;
  // The command line, each argument quoted by the system's argument rules (quoteArgument).
  std::string commandLine;
};

enum class ManagerAccess { kConnect, kAll };
enum class ServiceAccess { kQueryStatus, kAll };

// One opened service. Operations need the access the handle was opened with (kErrAccessDenied
// otherwise). The handle closes when destroyed.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<ServiceStatus> query() = 0;
  // Starts the service's process. kErrServiceAlreadyRunning when it runs.
  virtual Error start() = 0;
  // Sends the stop control and returns the status it left (stop pending).
  // kErrServiceNotActive when the service is not running.
  virtual Result<ServiceStatus> stop() = 0;
  // Ends the service's process and what it started at once, for a stop control that was not
  // obeyed within its limit; the service then counts as stopped with kErrProcessAborted.
  // kErrServiceNotActive when the service is not running.
  virtual Error kill() = 0;
  // Deletes the service: at once when stopped, else marked for deletion until its process ends.
  // kErrServiceMarkedForDelete when already marked.
  virtual Error remove() = 0;
  virtual Result<ServiceDefinition> definition() = 0;
};

// A connection to the manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // kErrServiceDoesNotExist for an unknown name (also once a marked service's process ended).
  virtual Result<std::unique_ptr<Service>> open(const std::string& name, ServiceAccess access) = 0;
  // kErrServiceExists for a known name; kErrServiceMarkedForDelete while a deleted one winds down.
  virtual Result<std::unique_ptr<Service>> create(const ServiceDefinition& def) = 0;
};

// The manager itself.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // kAll needs elevation (kErrAccessDenied otherwise).
  virtual Result<std::unique_ptr<ServiceManager>> connect(ManagerAccess access) = 0;
};

// This machine's service manager. On Linux the registry is the folder "Services" in the
// programData known folder; a service's process runs detached in its own process group, which
// kill ends with SIGKILL.
ServiceControl& systemServiceControl();
// A manager over another registry folder (tests).
std::unique_ptr<ServiceControl> newServiceControl(std::string registryDir);

// One argument quoted by the system's rules: unchanged when it has no space, tab or quote;
// otherwise in quotes, with backslashes before a quote (or the closing quote) doubled.
std::string quoteArgument(const std::string& arg);
// The reverse: a command line split into its arguments by the same rules.
std::vector<std::string> splitCommandLine(const std::string& line);

// The body of a service process. stop ends when the stop control arrives; running() reports
// the service running. The exit code it returns is the service-specific code (0: clean stop).
class ServiceReporter {
 public:
  virtual ~ServiceReporter() = default;
  virtual void running() = 0;
};
using ServiceMain = std::function<uint32_t(const Context& stop, ServiceReporter& reporter)>;

// Runs body as the service this process was started as: reports start pending, turns the stop
// control into the end of `stop`, and reports stopped with body's code when it returns.
// Fails without running body when this process was not started by the service manager.
Error runAsService(const ServiceMain& body);

}  // namespace kelvor::platform
