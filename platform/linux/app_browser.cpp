#include "platform/app_browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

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

class SpawnedBrowser final : public AppBrowser {
 public:
  explicit SpawnedBrowser(pid_t pid) : pid_(pid) {}
  ~SpawnedBrowser() override { close(); }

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
  std::vector<std::string> args = {
      browser,          "--app=" + options.url,       "--user-data-dir=" + options.profileDir,
      "--no-first-run", "--no-default-browser-check", "--disable-sync",
      "--class=Kelvor"};
  if (options.width > 0 && options.height > 0) {
    args.push_back("--window-size=" + std::to_string(options.width) + "," +
                   std::to_string(options.height));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, browser.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::format("start %s: %s", browser.c_str(), std::strerror(rc));
  return std::unique_ptr<AppBrowser>(new SpawnedBrowser(pid));
}

}  // namespace kelvor::platform
