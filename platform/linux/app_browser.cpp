#include "platform/app_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "platform/folders.h"
#include "platform/process.h"

extern char** environ;

namespace kelvor::platform {

using namespace std::chrono_literals;

namespace {

// Removes the entry `name` in the open folder `parentFd` and, for a folder, all it holds. Every
// step is relative to a folder already open, and no link is followed: a link is removed as the
// link it is, so a user who owns the tree cannot turn the removal onto other files. Deeper
// trees than any browser profile has are left in place.
void removeTreeAt(int parentFd, const char* name, int depth) {
  int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parentFd, name, 0);
    return;
  }
  if (depth > 64) {
    ::close(fd);
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const auto& n : names) removeTreeAt(::dirfd(d), n.c_str(), depth + 1);
  ::closedir(d);
  ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

// A program file fit for root to start: a plain executable file that only root can change.
bool systemProgram(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & 022) == 0 && (st.st_mode & 0111) != 0;
}

// The browser's control channel: JSON messages, each ended by a NUL byte, on one end of a
// socket pair whose other end the browser holds as its descriptors 3 (commands in) and 4
// (answers and events out).
class ControlChannel {
 public:
  explicit ControlChannel(int fd) : fd_(fd) {}
  ~ControlChannel() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one command and waits for its answer; events that arrive meanwhile are skipped.
  Result<Json> call(const std::string& method, Json params, std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ < 0) return Error::make("browser control channel closed");
    int id = ++nextID_;
    Json msg = Json::object();
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = std::move(params);
    std::string out = marshal(msg);
    out.push_back('\0');
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error::format("browser control: send: %s", std::strerror(errno));
      sent += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t end = buf_.find('\0');
      if (end != std::string::npos) {
        auto answer = decodeDocument(std::string_view(buf_).substr(0, end));
        buf_.erase(0, end + 1);
        if (!answer.ok() || !answer->is_object()) continue;
        if (answer->value("id", -1) != id) continue;
        if (auto err = answer->find("error"); err != answer->end()) {
          return Error::format("browser control: %s: %s", method.c_str(),
                               err->value("message", std::string("error")).c_str());
        }
        return answer->value("result", Json::object());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::format("browser control: %s: no answer", method.c_str());
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error::make("browser control channel closed");
      // An answer larger than this is not one of ours; drop what cannot be a message start.
      if (buf_.size() + static_cast<size_t>(n) > (4u << 20)) buf_.clear();
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  int fd_;
  int nextID_ = 0;   // guarded by mu_
  std::string buf_;  // guarded by mu_; bytes after the last whole message
};

// Set by the thread that reaps the browser's main process.
struct ExitState {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;  // guarded by mu
};

class SpawnedBrowser final : public AppBrowser {
 public:
  SpawnedBrowser(pid_t pid, int control, std::string url, std::shared_ptr<ExitState> exit)
      : pid_(pid), control_(control), url_(std::move(url)), exit_(std::move(exit)) {}
  ~SpawnedBrowser() override { close(); }

  Error minimize() override { return setState("minimized"); }
  Result<std::string> windowState() override {
    auto w = window();
    if (!w) return w.error();
    return w->state;
  }
  Error restore() override {
    auto w = window();
    if (!w) return w.error();
    if (w->state != "minimized") return {};
    return setState("normal");
  }
  Error toggleMaximize() override {
    auto w = window();
    if (!w) return w.error();
    // A minimized window goes through normal first; the browser refuses the direct step.
    if (w->state == "minimized") {
      if (Error err = setState("normal")) return err;
    }
    return setState(w->state == "maximized" ? "normal" : "maximized");
  }

  bool waitExit(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lk(exit_->mu);
    return exit_->cv.wait_for(lk, timeout, [&] { return exit_->exited; });
  }

  void close() override {
    if (waitExit(0ms)) return;
    ::kill(-pid_, SIGTERM);
    if (waitExit(3s)) return;
    ::kill(-pid_, SIGKILL);
    waitExit(3s);
  }

 private:
  struct WindowRef {
    int id = 0;
    std::string state;
  };

  // The window that shows our page: the first page target on our address.
  Result<WindowRef> window() {
    auto targets = control_.call("Target.getTargets", Json::object(), kControlTimeout);
    if (!targets) return targets.error();
    std::string target;
    for (const auto& t : targets->value("targetInfos", Json::array())) {
      if (t.value("type", "") == "page" && t.value("url", "").rfind(url_, 0) == 0) {
        target = t.value("targetId", "");
        break;
      }
    }
    if (target.empty()) return Error::make("browser control: the page has no window");
    auto w =
        control_.call("Browser.getWindowForTarget", Json{{"targetId", target}}, kControlTimeout);
    if (!w) return w.error();
    WindowRef ref;
    ref.id = w->value("windowId", 0);
    ref.state = w->value("bounds", Json::object()).value("windowState", "normal");
    return ref;
  }

  Error setState(const char* state) {
    auto w = window();
    if (!w) return w.error();
    auto r = control_.call("Browser.setWindowBounds",
                           Json{{"windowId", w->id}, {"bounds", {{"windowState", state}}}},
                           kControlTimeout);
    return r ? Error() : r.error();
  }

  static constexpr std::chrono::milliseconds kControlTimeout{3000};

  const pid_t pid_;
  ControlChannel control_;
  const std::string url_;
  const std::shared_ptr<ExitState> exit_;
};

void markExited(const std::shared_ptr<ExitState>& exit) {
  {
    std::lock_guard<std::mutex> lk(exit->mu);
    exit->exited = true;
  }
  exit->cv.notify_all();
}

// Starts the browser as this process's own user, in a process group of its own.
Result<pid_t> spawnOwn(const std::string& browser, std::vector<std::string>& args, int theirs) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, theirs, 3);
  posix_spawn_file_actions_adddup2(&fa, theirs, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, browser.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error::format("start %s: %s", browser.c_str(), std::strerror(rc));
  return pid;
}

}  // namespace

Result<std::unique_ptr<BrowserProfile>> BrowserProfile::create(
    const std::string& parent, const std::optional<DesktopUser>& user) {
  std::string path = parent + "/browser-" + hexEncode(randomBytes(8));
  // mkdir never follows a link at the new name, and fails if anything is there already.
  if (::mkdir(path.c_str(), 0700) != 0) {
    return Error::format("browser profile %s: %s", path.c_str(), std::strerror(errno));
  }
  auto profile = std::unique_ptr<BrowserProfile>(new BrowserProfile(path));
  if (user) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fchown(fd, user->uid, user->gid) != 0) {
      Error err = Error::format("browser profile %s: %s", path.c_str(), std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return err;
    }
    ::close(fd);
  }
  return profile;
}

BrowserProfile::~BrowserProfile() {
  std::string parent = dirName(path_), name = baseName(path_);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  removeTreeAt(fd, name.c_str(), 0);
  ::close(fd);
}

bool AppBrowser::displayAvailable() {
  return !getEnv("DISPLAY").empty() || !getEnv("WAYLAND_DISPLAY").empty();
}

std::string AppBrowser::find() {
  if (!displayAvailable()) return {};
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser",
                           "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome"}) {
    if (systemProgram(path)) return path;
  }
  return {};
}

Result<std::unique_ptr<AppBrowser>> AppBrowser::open(const std::string& browser,
                                                     const AppBrowserOptions& options) {
  if (options.user ? options.user->uid == 0 : processElevated()) {
    return Error::make("refusing to run the browser as root");
  }
  std::vector<std::string> args = {browser,
                                   "--app=" + options.url,
                                   "--user-data-dir=" + options.profileDir,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-sync",
                                   "--remote-debugging-pipe",
                                   "--class=Kelvor"};
  if (options.width > 0 && options.height > 0) {
    args.push_back("--window-size=" + std::to_string(options.width) + "," +
                   std::to_string(options.height));
  }
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());

  // Our end is close-on-exec; the browser's end becomes its descriptors 3 and 4.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Error::format("browser control channel: %s", std::strerror(errno));
  }
  // Above 4, so that neither dup2 below is onto itself (which would keep close-on-exec).
  int theirs = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 5);
  ::close(pair[1]);
  if (theirs < 0) {
    ::close(pair[0]);
    return Error::format("browser control channel: %s", std::strerror(errno));
  }
  auto exit = std::make_shared<ExitState>();
  Result<pid_t> pid = Error::make("not started");
  if (options.user) {
    UserLaunch launch;
    launch.exePath = browser;
    launch.argv = args;
    launch.env = userEnvironment(*options.user);
    launch.workDir = "/";
    launch.fds = {{theirs, 3}, {theirs, 4}};
    launch.onExit = [exit](ProcessId, int) { markExited(exit); };
    auto started = startAsUser(*options.user, launch);
    if (started) {
      pid = static_cast<pid_t>(*started);
    } else {
      pid = Error::wrap("start " + browser + ": ", started.error());
    }
  } else {
    pid = spawnOwn(browser, args, theirs);
    if (pid) {
      std::thread([p = *pid, exit] {
        int status = 0;
        while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
        }
        markExited(exit);
      }).detach();
    }
  }
  ::close(theirs);
  if (!pid) {
    ::close(pair[0]);
    return pid.error();
  }
  return std::unique_ptr<AppBrowser>(new SpawnedBrowser(*pid, pair[0], options.url, exit));
}

}  // namespace kelvor::platform
