// The service manager on Linux: every service is a folder in the registry holding
// "definition.json", "status.json" and, once deleted while its process still ran, a "deleted"
// mark. One lock file serialises every change of the registry between processes. A process
// that ended without reporting its stop is found by its id and start time and counts as
// stopped with kErrProcessAborted.
#include "platform/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "platform/fileio.h"
#include "platform/folders.h"

// Declared so that start can copy the manager's own environment into the service process.
extern char** environ;

namespace kelvor::platform {

namespace {

// These two variables carry the service name and the registry folder into the service process,
// where runAsService reads them back. start strips any inherited copies before adding its own.
constexpr const char* kNameVar = "KELVOR_SERVICE_NAME";
constexpr const char* kRegistryVar = "KELVOR_SERVICE_REGISTRY";

// Returns the fixed text for each known code and nullptr for any other, so systemError can fall
// back to a numbered message.
const char* systemMessage(uint32_t code) {
  switch (code) {
    case kErrFileNotFound:
      return "The system cannot find the file specified.";
    case kErrAccessDenied:
      return "Access is denied.";
    case kErrServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case kErrServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case kErrServiceNotActive:
      return "The service has not been started.";
    case kErrServiceSpecificError:
      return "The service has returned a service-specific error code.";
    case kErrProcessAborted:
      return "The process terminated unexpectedly.";
    case kErrServiceMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case kErrServiceExists:
      return "The specified service already exists.";
    default:
      return nullptr;
  }
}

std::mutex gCodesMu;
// The map is allocated once and never freed, so references handed out by systemError stay valid
// even while the program exits.
std::map<uint32_t, Error>& codeErrors() {
  static auto* m = new std::map<uint32_t, Error>();
  return *m;
}

}  // namespace

// Creates one Error per code on first use and keeps it. References into a std::map stay valid
// across later inserts. systemErrorCode recognises an error by sameAs against these stored
// instances.
const Error& systemError(uint32_t code) {
  std::lock_guard lk(gCodesMu);
  auto& m = codeErrors();
  auto it = m.find(code);
  if (it == m.end()) {
    const char* text = systemMessage(code);
    it = m.emplace(code, Error::make(text ? text : strformat("system error %u", code))).first;
  }
  return it->second;
}

// Walks the cause chain from the outermost error inward and returns the code of the first link
// that matches a stored error. It returns 0 when none match, which includes codes never passed to
// systemError.
uint32_t systemErrorCode(const Error& err) {
  std::lock_guard lk(gCodesMu);
  for (Error e = err; e; e = e.cause()) {
    for (const auto& [code, known] : codeErrors()) {
      if (e.sameAs(known)) return code;
    }
  }
  return 0;
}

// Produces one argument for splitCommandLine to read back. Backslashes are doubled only before a
// quote or the closing quote, and each quote is escaped. For example, `a b\` becomes `"a b\\"`,
// `say "hi"` becomes `"say \"hi\""`, and an empty argument becomes `""`.
std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

// Splits on spaces and tabs outside quotes. A run of 2n backslashes before a quote gives n
// backslashes and the quote toggles quoting; 2n+1 gives n backslashes and a literal quote.
// Backslashes elsewhere are kept as typed. For example, `"a b\\" c` gives {`a b\`, `c`}, and `""`
// gives one empty argument.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= n) break;
    std::string cur;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          slashes++;
          i++;
        }
        if (i < n && line[i] == '"') {
          cur.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            cur += '"';
            i++;
          }
        } else {
          cur.append(slashes, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // A doubled quote inside quotes stands for one quote.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          cur += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        i++;
        continue;
      }
      cur += line[i++];
    }
    args.push_back(std::move(cur));
  }
  return args;
}

namespace {

namespace fs = std::filesystem;

Json definitionJson(const ServiceDefinition& d) {
  Json j;
  j["name"] = d.name;
  j["display_name"] = d.displayName;
  j["description"] = d.description;
  j["own_process"] = d.ownProcess;
  j["start_type"] = static_cast<uint32_t>(d.startType);
  j["error_control"] = static_cast<uint32_t>(d.errorControl);
  j["account"] = d.account;
  j["sid_type"] = static_cast<uint32_t>(d.sidType);
  j["dependencies"] = d.dependencies;
  j["command_line"] = d.commandLine;
  return j;
}

// Missing fields take fixed defaults instead of failing, so a definition written with fewer fields
// still loads.
ServiceDefinition definitionFrom(const Json& j) {
  ServiceDefinition d;
  d.name = j.value("name", "");
  d.displayName = j.value("display_name", "");
  d.description = j.value("description", "");
  d.ownProcess = j.value("own_process", true);
  d.startType = static_cast<StartType>(j.value("start_type", 3u));
  d.errorControl = static_cast<ErrorControl>(j.value("error_control", 1u));
  d.account = j.value("account", "");
  d.sidType = static_cast<ServiceSidType>(j.value("sid_type", 0u));
  d.dependencies = j.value("dependencies", std::vector<std::string>{});
  d.commandLine = j.value("command_line", "");
  return d;
}

// This is the form kept in status.json: the public status plus the start time used to match the
// process.
struct StoredStatus {
  ServiceStatus status;
  uint64_t startTicks = 0;  // the process's start time, so a reused id is not mistaken for it
};

// The start time of a live process (field 22 of /proc/<pid>/stat); 0 for a dead or zombie one.
uint64_t processStartTicks(uint32_t pid) {
  // The name field is parenthesised and may itself contain ')' or spaces. Searching from the end
  // for ')' finds where it ends, and close + 2 skips ") " to field 3. Nineteen space skips then
  // reach field 22. A zombie or dead process gives 0, so it counts as ended.
  if (pid == 0) return 0;
  auto text = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return 0;
  size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return 0;
  // Fields after the name: state is field 3, start time field 22.
  std::string rest = text->substr(close + 2);
  if (!rest.empty() && (rest[0] == 'Z' || rest[0] == 'X')) return 0;
  size_t pos = 0;
  for (int field = 3; field < 22; field++) {
    pos = rest.find(' ', pos);
    if (pos == std::string::npos) return 0;
    pos++;
  }
  return std::strtoull(rest.c_str() + pos, nullptr, 10);
}

bool validName(const std::string& name) {
  // The name becomes a folder name inside the registry, so separators, NUL, "." and ".." are
  // refused. Names are limited to 256 bytes.
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// An exclusive lock over the whole registry, between threads and processes.
class RegistryLock {
 public:
  // flock locks the open file, so two RegistryLocks in one process also exclude each other. The
  // lock is released when the descriptor closes in the destructor. ok() is false when the file
  // could not be opened, and then no lock is held.
  explicit RegistryLock(const std::string& dir) {
    fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~RegistryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Maps service names to folders and reads and writes their files. It caches nothing, so every call
// sees the current disk.
class Registry {
 public:
  explicit Registry(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }
  std::string serviceDir(const std::string& name) const { return joinPath(dir_, name); }
  // A service exists only while its definition.json is there. A folder without one counts as
  // absent.
  bool exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(joinPath(serviceDir(name), "definition.json").c_str(), &st) == 0;
  }
  bool marked(const std::string& name) const {
    return ::access(joinPath(serviceDir(name), "deleted").c_str(), F_OK) == 0;
  }

  // A status file that cannot be read gives a default status, as for a service never started. A
  // file that exists but will not parse is an error.
  Result<StoredStatus> readStatus(const std::string& name) const {
    StoredStatus s;
    auto text = readWholeFile(joinPath(serviceDir(name), "status.json"));
    if (!text.ok()) return s;  // never started
    auto j = decodeDocument(*text);
    if (!j.ok() || !j->is_object())
      return Error::format("damaged status of service %s", name.c_str());
    s.status.state = static_cast<ServiceState>(j->value("state", 1u));
    s.status.win32ExitCode = j->value("win32_exit_code", 0u);
    s.status.serviceExitCode = j->value("service_exit_code", 0u);
    s.status.processId = j->value("pid", 0u);
    s.startTicks = j->value("start_ticks", uint64_t{0});
    return s;
  }

  // writeThenRename replaces the file as a whole, so a reader sees either the old status or the
  // new one.
  Error writeStatus(const std::string& name, const StoredStatus& s) const {
    Json j;
    j["state"] = static_cast<uint32_t>(s.status.state);
    j["win32_exit_code"] = s.status.win32ExitCode;
    j["service_exit_code"] = s.status.serviceExitCode;
    j["pid"] = s.status.processId;
    j["start_ticks"] = s.startTicks;
    std::string path = joinPath(serviceDir(name), "status.json");
    return writeThenRename(path, marshal(j), 0600);
  }

  // The status with a vanished process turned into a stop; a deleted service whose process has
  // ended is removed here. Expects the registry lock held.
  Result<StoredStatus> currentLocked(const std::string& name) const {
    // A stored start time of 0 means only liveness is checked. Otherwise the process must have the
    // same start time, so an id reused by another process counts as ended. The rewritten stop is
    // saved at once, so later reads see kErrProcessAborted too.
    auto s = readStatus(name);
    if (!s.ok()) return s.error();
    if (s->status.state != ServiceState::kStopped) {
      uint64_t ticks = processStartTicks(s->status.processId);
      if (ticks == 0 || (s->startTicks != 0 && ticks != s->startTicks)) {
        s->status = ServiceStatus{ServiceState::kStopped, kErrProcessAborted, 0, 0};
        s->startTicks = 0;
        if (Error err = writeStatus(name, *s)) return err;
      }
    }
    if (s->status.state == ServiceState::kStopped && marked(name)) {
      std::error_code ec;
      fs::remove_all(serviceDir(name), ec);
    }
    return s;
  }

 private:
  std::string dir_;
};

// Starts argv detached: a grandchild in its own session and process group, reparented away from
// us, with the standard streams on /dev/null and `logPath`. Answers its process id once exec
// succeeded.
Result<uint32_t> spawnDetached(const std::vector<std::string>& args,
                               const std::vector<std::string>& env, const std::string& logPath) {
  // Both vectors point into the caller's strings, which outlive the fork.
  if (args.empty()) return systemError(kErrFileNotFound);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int status[2];  // grandchild id, then exec's errno (nothing when exec worked)
  // O_CLOEXEC means a successful execve closes the grandchild's write end. The parent's second
  // read then sees end of file, which is how success is told apart from an exec error.
  if (::pipe2(status, O_CLOEXEC) != 0) return Error::format("pipe: %s", std::strerror(errno));
  // If either open fails, the streams are simply not redirected, or fall back to /dev/null.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(status[0]);
    ::close(status[1]);
    if (null >= 0) ::close(null);
    if (log >= 0) ::close(log);
    return Error::format("fork: %s", std::strerror(e));
  }
  if (child == 0) {
    ::setsid();
    // The intermediate child exits right away and is reaped below, so the grandchild is reparented
    // and never becomes a zombie of the manager.
    pid_t grand = ::fork();
    if (grand != 0) {
      // Only a failed fork is reported from here: the grandchild alone writes its id and then
      // exec's result, so the two arrive in order.
      if (grand < 0) {
        int32_t none = -1;
        (void)!::write(status[1], &none, sizeof none);
      }
      ::_exit(grand < 0 ? 1 : 0);
    }
    // A group of its own, named by its id: kill ends the body and whatever it started.
    ::setpgid(0, 0);
    int32_t self = ::getpid();
    (void)!::write(status[1], &self, sizeof self);
    // The signal mask survives execve, so it is cleared. A manager running under runAsService has
    // SIGTERM blocked, and the body would otherwise start with it blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(log >= 0 ? log : null, 1);
      ::dup2(log >= 0 ? log : null, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // errno is copied first so that nothing called after execve can change it before it is sent.
    int32_t e = errno;
    (void)!::write(status[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(status[1]);
  if (null >= 0) ::close(null);
  if (log >= 0) ::close(log);
  int ws = 0;
  // Reaping the intermediate child retries after signal interruptions. Once it has exited, its
  // copy of the write end is closed too.
  while (::waitpid(child, &ws, 0) < 0 && errno == EINTR) {
  }
  int32_t grand = -1, execErr = 0;
  // This blocks until the grandchild writes its id, or until every write end is closed. The second
  // read then returns 0 on a successful exec, or 4 bytes of errno.
  ssize_t n = ::read(status[0], &grand, sizeof grand);
  ssize_t m = n == sizeof grand ? ::read(status[0], &execErr, sizeof execErr) : 0;
  ::close(status[0]);
  // A failed second fork writes -1, and a pipe closed without any id gives a short read; both are
  // fork failures.
  if (n != sizeof grand || grand <= 0) return Error::make("start service process: fork failed");
  if (m == sizeof execErr) {
    // The two common exec errors map to the system codes that callers recognise by number.
    if (execErr == ENOENT) return systemError(kErrFileNotFound);
    if (execErr == EACCES) return systemError(kErrAccessDenied);
    return Error::format("start service process: %s", std::strerror(execErr));
  }
  return static_cast<uint32_t>(grand);
}

class LinuxService : public Service {
 public:
  LinuxService(std::shared_ptr<Registry> reg, std::string name, ServiceAccess access)
      : reg_(std::move(reg)), name_(std::move(name)), access_(access) {}

  // Querying also turns a vanished process into a stop and removes a deleted service that has
  // stopped.
  Result<ServiceStatus> query() override {
    RegistryLock lk(reg_->dir());
    if (!reg_->exists(name_)) return systemError(kErrServiceDoesNotExist);
    auto s = reg_->currentLocked(name_);
    if (!s.ok()) return s.error();
    return s->status;
  }

  Error start() override {
    // Only a handle opened with kAll may control the service. The check runs before the lock is
    // taken.
    if (access_ != ServiceAccess::kAll) return systemError(kErrAccessDenied);
    RegistryLock lk(reg_->dir());
    if (!reg_->exists(name_)) return systemError(kErrServiceDoesNotExist);
    if (reg_->marked(name_)) return systemError(kErrServiceMarkedForDelete);
    auto s = reg_->currentLocked(name_);
    if (!s.ok()) return s.error();
    if (s->status.state != ServiceState::kStopped) return systemError(kErrServiceAlreadyRunning);
    auto def = definitionLocked();
    if (!def.ok()) return def.error();
    std::vector<std::string> env;
    // Inherited service variables are skipped so that each appears only once, with this service's
    // values.
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      if (kv.rfind(std::string(kNameVar) + "=", 0) == 0) continue;
      if (kv.rfind(std::string(kRegistryVar) + "=", 0) == 0) continue;
      env.push_back(std::move(kv));
    }
    env.push_back(std::string(kNameVar) + "=" + name_);
    env.push_back(std::string(kRegistryVar) + "=" + reg_->dir());
    // The first split argument goes straight to execve as a path; there is no PATH search.
    auto pid = spawnDetached(splitCommandLine(def->commandLine), env,
                             joinPath(reg_->serviceDir(name_), "output.log"));
    if (!pid.ok()) return pid.error();
    // The body cannot report before this is written: reporting takes the registry lock too.
    StoredStatus st;
    st.status = ServiceStatus{ServiceState::kStartPending, 0, 0, *pid};
    // The start time is taken right after the spawn, so later checks can tell this process from a
    // reuse of its id.
    st.startTicks = processStartTicks(*pid);
    return reg_->writeStatus(name_, st);
  }

  Result<ServiceStatus> stop() override {
    if (access_ != ServiceAccess::kAll) return systemError(kErrAccessDenied);
    RegistryLock lk(reg_->dir());
    auto s = activeLocked();
    if (!s.ok()) return s.error();
    // Stop pending is written only once, but SIGTERM is sent on every call. The actual stop is
    // recorded by the body's own report, or by currentLocked once the process is gone.
    if (s->status.state != ServiceState::kStopPending) {
      s->status.state = ServiceState::kStopPending;
      if (Error err = reg_->writeStatus(name_, *s)) return err;
    }
    ::kill(static_cast<pid_t>(s->status.processId), SIGTERM);
    return s->status;
  }

  Error kill() override {
    if (access_ != ServiceAccess::kAll) return systemError(kErrAccessDenied);
    RegistryLock lk(reg_->dir());
    // The stored id has been matched with the process's start time, so it still names the
    // process this registry started.
    auto s = activeLocked();
    if (!s.ok()) return s.error();
    // The status is re-checked under the lock just before the signal, so an ended process is
    // reported as not active instead of being signalled.
    auto pid = static_cast<pid_t>(s->status.processId);
    // Its group carries its id; a body started before groups were used has none.
    if (::kill(-pid, SIGKILL) != 0 && ::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
      return Error::format("kill service process: %s", std::strerror(errno));
    }
    return Error();
  }

  // A running service is only marked. Its folder is removed by the first currentLocked call that
  // sees it stopped, such as the body's final report, a query or an open.
  Error remove() override {
    if (access_ != ServiceAccess::kAll) return systemError(kErrAccessDenied);
    RegistryLock lk(reg_->dir());
    if (!reg_->exists(name_)) return systemError(kErrServiceDoesNotExist);
    if (reg_->marked(name_)) return systemError(kErrServiceMarkedForDelete);
    auto s = reg_->currentLocked(name_);
    if (!s.ok()) return s.error();
    std::string mark = joinPath(reg_->serviceDir(name_), "deleted");
    if (Error err = writeThenRename(mark, "", 0600)) return err;
    (void)reg_->currentLocked(name_);  // a stopped service goes at once
    // The result of the second currentLocked call is ignored; a failure there leaves the mark in
    // place for a later call to act on.
    return Error();
  }

  Result<ServiceDefinition> definition() override {
    if (access_ != ServiceAccess::kAll) return systemError(kErrAccessDenied);
    RegistryLock lk(reg_->dir());
    return definitionLocked();
  }

 private:
  // The status of a service whose process is still there, for the controls that reach it;
  // kErrServiceNotActive once it has stopped. Expects the registry lock held.
  Result<StoredStatus> activeLocked() {
    // Controls can only reach a live process; a stopped service gives kErrServiceNotActive.
    if (!reg_->exists(name_)) return systemError(kErrServiceDoesNotExist);
    auto s = reg_->currentLocked(name_);
    if (!s.ok()) return s.error();
    if (s->status.state == ServiceState::kStopped) return systemError(kErrServiceNotActive);
    return *s;
  }

  // definitionLocked is called with the lock held, from definition() and from start().
  Result<ServiceDefinition> definitionLocked() {
    if (!reg_->exists(name_)) return systemError(kErrServiceDoesNotExist);
    auto text = readWholeFile(joinPath(reg_->serviceDir(name_), "definition.json"));
    if (!text.ok()) return text.error();
    auto j = decodeDocument(*text);
    if (!j.ok() || !j->is_object()) return Error::format("damaged definition of %s", name_.c_str());
    return definitionFrom(*j);
  }

  std::shared_ptr<Registry> reg_;
  std::string name_;
  ServiceAccess access_;
};

class LinuxManager : public ServiceManager {
 public:
  LinuxManager(std::shared_ptr<Registry> reg, ManagerAccess access)
      : reg_(std::move(reg)), access_(access) {}

  Result<std::unique_ptr<Service>> open(const std::string& name, ServiceAccess access) override {
    // The name is checked before it is joined to the registry folder, so it cannot leave that
    // folder.
    if (!validName(name)) return systemError(kErrServiceDoesNotExist);
    if (access == ServiceAccess::kAll && access_ != ManagerAccess::kAll)
      return systemError(kErrAccessDenied);
    RegistryLock lk(reg_->dir());
    if (!reg_->exists(name)) return systemError(kErrServiceDoesNotExist);
    // A service marked for deletion is removed here once its process has ended; only such a
    // service needs its status read before it can be opened.
    if (reg_->marked(name)) {
      (void)reg_->currentLocked(name);
      // If currentLocked removed the marked service, the name no longer exists.
      if (!reg_->exists(name)) return systemError(kErrServiceDoesNotExist);
    }
    return std::unique_ptr<Service>(std::make_unique<LinuxService>(reg_, name, access));
  }

  Result<std::unique_ptr<Service>> create(const ServiceDefinition& def) override {
    if (access_ != ManagerAccess::kAll) return systemError(kErrAccessDenied);
    if (!validName(def.name)) return Error::format("invalid service name %s", def.name.c_str());
    RegistryLock lk(reg_->dir());
    if (reg_->exists(def.name)) {
      (void)reg_->currentLocked(def.name);
      // This second check catches a marked service that has now stopped and was removed by
      // currentLocked, which frees its name for reuse.
      if (reg_->exists(def.name)) {
        return systemError(reg_->marked(def.name) ? kErrServiceMarkedForDelete : kErrServiceExists);
      }
    }
    std::string dir = reg_->serviceDir(def.name);
    std::error_code ec;
    fs::remove_all(dir, ec);  // a half-created folder without a definition
    if (Error err = makeDir(dir, 0700)) return err;
    std::string path = joinPath(dir, "definition.json");
    // If the definition cannot be written, the folder is removed again so no half-created service
    // is left behind.
    if (Error err = writeThenRename(path, marshalIndent(definitionJson(def)), 0600)) {
      fs::remove_all(dir, ec);
      return err;
    }
    return std::unique_ptr<Service>(
        std::make_unique<LinuxService>(reg_, def.name, ServiceAccess::kAll));
  }

 private:
  std::shared_ptr<Registry> reg_;
  ManagerAccess access_;
};

class LinuxControl : public ServiceControl {
 public:
  // One Registry object is shared by every manager and service handle made from this control.
  explicit LinuxControl(std::string dir) : reg_(std::make_shared<Registry>(std::move(dir))) {}
  Result<std::unique_ptr<ServiceManager>> connect(ManagerAccess access) override {
    // Connecting with full access requires an effective user id of 0.
    if (access == ManagerAccess::kAll && ::geteuid() != 0) return systemError(kErrAccessDenied);
    // The registry folder is created on every connect, so the first connect also sets it up.
    if (!makeDirs(reg_->dir(), 0755)) {
      return Error::format("service registry %s: %s", reg_->dir().c_str(), std::strerror(errno));
    }
    return std::unique_ptr<ServiceManager>(std::make_unique<LinuxManager>(reg_, access));
  }

 private:
  std::shared_ptr<Registry> reg_;
};

// Writes this process's status as the service `name` in the registry `dir`. A stopped service
// that was deleted meanwhile leaves the registry here.
Error reportStatus(const std::string& dir, const std::string& name, ServiceState state,
                   uint32_t specific) {
  // A stopped report clears the pid and start time, and its exit code picks the Windows-side code.
  // For example, specific = 5 stores 5 with kErrServiceSpecificError, while 0 stores 0 in both.
  // Any other state records this process's own id and start time.
  Registry reg(dir);
  RegistryLock lk(dir);
  if (!lk.ok()) return Error::format("service registry %s: %s", dir.c_str(), std::strerror(errno));
  if (!reg.exists(name)) return systemError(kErrServiceDoesNotExist);
  StoredStatus s;
  s.status.state = state;
  if (state == ServiceState::kStopped) {
    s.status.serviceExitCode = specific;
    s.status.win32ExitCode = specific != 0 ? kErrServiceSpecificError : 0;
  } else {
    s.status.processId = static_cast<uint32_t>(::getpid());
    s.startTicks = processStartTicks(s.status.processId);
  }
  if (Error err = reg.writeStatus(name, s)) return err;
  (void)reg.currentLocked(name);
  // The final currentLocked call removes a stopped service that was marked for deletion; its
  // result is ignored.
  return Error();
}

class Reporter : public ServiceReporter {
 public:
  Reporter(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  // Errors are dropped because running() has no way to return them.
  void running() override { (void)reportStatus(dir_, name_, ServiceState::kRunning, 0); }

 private:
  std::string dir_, name_;
};

}  // namespace

ServiceControl& systemServiceControl() {
  // Allocated once and never freed, so the reference stays valid even during exit.
  static LinuxControl* control = new LinuxControl(joinPath(programDataDir(), "Services"));
  return *control;
}

std::unique_ptr<ServiceControl> newServiceControl(std::string registryDir) {
  return std::make_unique<LinuxControl>(std::move(registryDir));
}

Error runAsService(const ServiceMain& body) {
  const char* name = std::getenv(kNameVar);
  const char* dir = std::getenv(kRegistryVar);
  // An empty variable counts as missing too.
  if (!name || !dir || !*name || !*dir) {
    return Error::make("this process was not started by the service manager");
  }
  // The stop control arrives as SIGTERM (SIGINT from a terminal); only the watcher thread
  // takes them, every thread the body starts inherits the blocked mask.
  sigset_t sigs;
  // The signals are blocked before any thread exists, so every thread started later inherits the
  // mask. Only sigwait in the watcher then receives them.
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  if (Error err = reportStatus(dir, name, ServiceState::kStartPending, 0)) return err;

  // stop is handed to the body, and cancel ends it when a stop signal arrives.
  auto [stop, cancel] = withCancel(Context());
  std::atomic<bool> finished{false};
  std::thread watcher([&, cancel = cancel] {
    while (true) {
      int sig = 0;
      if (sigwait(&sigs, &sig) != 0) continue;
      // After the body returns, SIGUSR2 wakes this sigwait so the loop sees finished and exits.
      // Any other signal that wakes it before then just loops again.
      if (finished.load()) return;
      if (sig == SIGTERM || sig == SIGINT) {
        (void)reportStatus(dir, name, ServiceState::kStopPending, 0);
        // The stop-pending report is written before cancelling, so the status already shows the
        // stop before the body starts to wind down.
        cancel();
      }
    }
  });
  Reporter reporter(dir, name);
  uint32_t code = body(stop, reporter);
  finished.store(true);
  pthread_kill(watcher.native_handle(), SIGUSR2);
  watcher.join();
  // Cancelling again after the body returns releases the context even when no stop signal ever
  // arrived.
  cancel();
  // The body's return value becomes the stored exit code. The final report may also remove the
  // service if it was marked for deletion.
  return reportStatus(dir, name, ServiceState::kStopped, code);
}

}  // namespace kelvor::platform
