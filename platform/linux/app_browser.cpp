#include "platform/app_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "platform/process.h"

extern char** environ;

namespace kelvor::platform {

using namespace std::chrono_literals;

namespace {

std::string onPath(const std::string& name) {
  std::istringstream dirs(getEnv("PATH"));
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return {};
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

class SpawnedBrowser final : public AppBrowser {
 public:
  SpawnedBrowser(pid_t pid, int control, std::string url)
      : pid_(pid), control_(control), url_(std::move(url)) {}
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
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (reap()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout, 50ms));
    }
  }

  void close() override {
    if (reap()) return;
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

  // True once the browser's main process has ended (and has been reaped).
  bool reap() {
    std::lock_guard<std::mutex> lk(mu_);
    if (exited_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) exited_ = true;
    return exited_;
  }

  const pid_t pid_;
  ControlChannel control_;
  const std::string url_;
  std::mutex mu_;
  bool exited_ = false;  // guarded by mu_
};

}  // namespace

std::string AppBrowser::find() {
  if (getEnv("DISPLAY").empty() && getEnv("WAYLAND_DISPLAY").empty()) return {};
  for (const char* name :
       {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"}) {
    std::string path = onPath(name);
    if (!path.empty()) return path;
  }
  return {};
}

Result<std::unique_ptr<AppBrowser>> AppBrowser::open(const std::string& browser,
                                                     const AppBrowserOptions& options) {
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
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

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
  pair[1] = theirs;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pair[1], 3);
  posix_spawn_file_actions_adddup2(&fa, pair[1], 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, browser.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    return Error::format("start %s: %s", browser.c_str(), std::strerror(rc));
  }
  return std::unique_ptr<AppBrowser>(new SpawnedBrowser(pid, pair[0], options.url));
}

}  // namespace kelvor::platform
