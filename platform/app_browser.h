// A Chromium-family browser showing one page of ours as an application window (its own fresh
// profile, no tabs or address bar): what stands in for a native web-view window on machines
// that have none. The browser runs in a process group of its own, which close() ends. Window
// commands travel on the browser's control channel: a socket shared with that process alone
// (no listening port), so nothing else on the machine can steer it. A program running as root
// never runs the browser as root: it starts it as the desktop user, from a fixed system path.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "platform/session.h"

namespace kelvor::platform {

struct AppBrowserOptions {
  std::string url;
  std::string profileDir;  // a BrowserProfile's folder; the browser keeps its data there
  int width = 0;           // initial window size; 0 leaves it to the browser
  int height = 0;
  std::vector<std::string> extraArgs;  // further browser flags (tests run it headless)
  // The user the browser runs as, with that user's own environment. Required when this process
  // runs as root; without it the browser runs as this process's user.
  std::optional<DesktopUser> user;
};

// A fresh, empty browser profile folder for one run, owned by the user the browser runs as and
// removed with the object. Removing it never follows a link that user may have put inside.
class BrowserProfile {
 public:
  // A new folder "browser-<random>" in `parent` (which `user` must be able to enter), handed to
  // `user` (none: this process's user).
  static Result<std::unique_ptr<BrowserProfile>> create(const std::string& parent,
                                                        const std::optional<DesktopUser>& user);
  ~BrowserProfile();
  BrowserProfile(const BrowserProfile&) = delete;
  BrowserProfile& operator=(const BrowserProfile&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit BrowserProfile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

class AppBrowser {
 public:
  // True when there is a graphical session (DISPLAY or WAYLAND_DISPLAY) a window can open in.
  static bool displayAvailable();

  // The browser executable to use: the first of the system's own Chromium-family browsers
  // (/usr/bin/chromium, chromium-browser, google-chrome-stable, google-chrome) that is a
  // program only root can change; never one found through PATH. Empty when there is none, or
  // when there is no graphical session, where a window cannot open.
  static std::string find();

  // Starts `browser` on the page. An error when the process cannot be started, and when this
  // process runs as root and options.user is not set or is root.
  static Result<std::unique_ptr<AppBrowser>> open(const std::string& browser,
                                                  const AppBrowserOptions& options);

  virtual ~AppBrowser() = default;  // close()s
  // True when the browser ended within the time (the user closed its window, or it failed).
  virtual bool waitExit(std::chrono::milliseconds timeout) = 0;
  // Ends the browser's process group: a polite request first, then a kill after 3 seconds.
  virtual void close() = 0;

  // Window commands on the page's window. Each waits at most 3 seconds for the browser's
  // answer; an error when it gives none or has no window for the page. Any thread may call.
  virtual Error minimize() = 0;
  // Maximized becomes normal; normal or minimized becomes maximized.
  virtual Error toggleMaximize() = 0;
  // A minimized window comes back at its normal size.
  virtual Error restore() = 0;
  // "normal", "minimized", "maximized" or "fullscreen".
  virtual Result<std::string> windowState() = 0;

 protected:
  AppBrowser() = default;
};

}  // namespace kelvor::platform
