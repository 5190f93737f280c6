#include "client/core/shell.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "client/core/files.h"
#include "client/core/operations.h"
#include "client/core/shell_frame.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "platform/app_browser.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/single_instance.h"
#include "platform/termination.h"

namespace kelvor::core {

namespace fs = std::filesystem;

namespace {

struct DevSeams {
  bool headless = false;
  std::string bridgeFile;
};

DevSeams devSeams() {
  DevSeams dev;
#ifndef KELVOR_RELEASE
  dev.headless = platform::getEnv("KELVOR_DEV_SHELL") == "headless";
  dev.bridgeFile = platform::getEnv("KELVOR_DEV_BRIDGE_FILE");
#endif
  return dev;
}

// Later launches that arrive before the application has started wait here, so that
// App::onSecondInstance never runs before App::startup; those that arrive after shutdown has
// begun are dropped.
class LaunchGate {
 public:
  explicit LaunchGate(App& app) : app_(app) {}

  void arrive(platform::InstanceLaunch launch) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      if (!open_) {
        waiting_.push_back(std::move(launch));
        return;
      }
    }
    deliver(launch);
  }

  void open() {
    std::vector<platform::InstanceLaunch> waiting;
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_ = true;
      waiting.swap(waiting_);
    }
    for (const auto& l : waiting) deliver(l);
  }

  void close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }

 private:
  void deliver(const platform::InstanceLaunch& launch) {
    logf("shell: second launch handed over (%zu arguments, from %s)", launch.args.size(),
         launch.cwd.c_str());
    app_.onSecondInstance(launch.args, launch.cwd);
  }

  App& app_;
  std::mutex mu_;
  bool open_ = false;                              // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  std::vector<platform::InstanceLaunch> waiting_;  // guarded by mu_
};

// Who the page's window runs as. Never root: a program running as root shows the page as the
// desktop user, with that user's rights, and without a desktop user it shows no window.
struct WindowUser {
  bool allowed = true;
  std::optional<platform::DesktopUser> user;  // empty: this process's own user
};

WindowUser windowUser(bool headless) {
  WindowUser w;
  if (!platform::processElevated()) return w;
  auto user = platform::desktopUser();
  if (!user) {
    if (!headless) logf("shell: no window as root: %s", user.error().message().c_str());
    w.allowed = false;
  } else if (platform::userElevated(*user)) {
    if (!headless) logf("shell: no window as root: the desktop user is root");
    w.allowed = false;
  } else {
    w.user = std::move(*user);
  }
  return w;
}

}  // namespace

Error writeBridgeFile(const std::string& path, const Bridge& bridge) {
  Json j = Json::object();
  j["url"] = bridge.url();
  j["port"] = bridge.port();
  j["secret"] = bridge.secret();
  if (Error err = writeFileAtomic(path, marshal(j) + "\n")) {
    return Error::wrap("write bridge file: ", err);
  }
  return {};
}

Error runWindowShell(App& app, const OperationTable& ops, ShellSettings settings) {
  DevSeams dev = devSeams();

  std::error_code ec;
  platform::InstanceLaunch self{settings.args, fs::current_path(ec).string()};
  LaunchGate gate(app);
  auto instance = platform::SingleInstance::claim(
      settings.singleInstanceID, self,
      [&gate](platform::InstanceLaunch launch) { gate.arrive(std::move(launch)); });
  if (!instance) return instance.error();
  if (!*instance) {
    logf("shell: another instance runs; handed over to it");
    return {};
  }

  // Termination requests count from here on; one that comes before the frame exists ends the
  // frame as soon as it does.
  std::atomic<bool> endRequested{false};
  std::atomic<ShellFrame*> frameForWatch{nullptr};
  auto watch = platform::TerminationWatch::start([&] {
    endRequested.store(true);
    if (ShellFrame* f = frameForWatch.load()) f->end();
  });
  if (!watch) logf("shell: %s", watch.error().message().c_str());

  // The desktop user's browser shows the page, so the bridge serves that user besides root.
  const bool headless = settings.headless || dev.headless;
  WindowUser windowAs = windowUser(headless);
  if (windowAs.user) settings.bridge.users.push_back(windowAs.user->uid);
  Bridge bridge(app, ops, settings.bridge);
  if (Error err = bridge.start()) return Error::wrap("window shell: ", err);
  logf("shell: bridge listening on %s", bridge.url().c_str());
  if (!dev.bridgeFile.empty()) {
    if (Error err = writeBridgeFile(dev.bridgeFile, bridge)) return err;
  }

  std::string browser;
  if (!headless && windowAs.allowed) {
    browser = settings.browser.empty() || !platform::AppBrowser::displayAvailable()
                  ? platform::AppBrowser::find()
                  : settings.browser;
    if (browser.empty()) logf("shell: no window can open here; the page is served on the bridge");
  }
  // A fresh, private browser profile for this run, removed again on the way out. The desktop
  // user's browser cannot enter root's data folder, so its profile goes to the temporary one.
  std::unique_ptr<platform::BrowserProfile> profile;
  if (!browser.empty()) {
    std::string parent =
        windowAs.user || settings.dataFolder.empty() ? platform::tempDir() : settings.dataFolder;
    platform::makeDirs(parent, 0700);
    auto created = platform::BrowserProfile::create(parent, windowAs.user);
    if (created) {
      profile = std::move(*created);
    } else {
      logf("shell: no window: %s", created.error().message().c_str());
      browser.clear();
    }
  }
  platform::AppBrowserOptions window{bridge.url(), profile ? profile->path() : std::string(),
                                     settings.width, settings.height};
  window.user = windowAs.user;
  ShellFrame frame(app, browser, window);
  bridge.setFrame(&frame);

  frameForWatch.store(&frame);
  if (endRequested.load()) frame.end();

  app.startup(&bridge);
  gate.open();
  frame.run();

  // Closed for good: no more launches or termination requests, then the shutdown hooks.
  gate.close();
  bridge.setFrame(nullptr);
  instance->reset();
  if (watch) watch->reset();
  frameForWatch.store(nullptr);
  if (settings.onShutdown) settings.onShutdown();
  app.shutdown();
  bridge.stop();
  if (!dev.bridgeFile.empty()) fs::remove(dev.bridgeFile, ec);
  return {};
}

}  // namespace kelvor::core
