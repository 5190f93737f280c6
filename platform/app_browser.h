// A Chromium-family browser showing one page of ours as an application window (its own fresh
// profile, no tabs or address bar): what stands in for a native web-view window on machines
// that have none. The browser runs in a process group of its own, which close() ends. Window
// commands travel on the browser's control channel: a socket shared with that process alone
// (no listening port), so nothing else on the machine can steer it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::platform {

struct AppBrowserOptions {
  std::string url;
  std::string profileDir;  // created fresh by the caller; the browser keeps its data there
  int width = 0;           // initial window size; 0 leaves it to the browser
  int height = 0;
  std::vector<std::string> extraArgs;  // further browser flags (tests run it headless)
};

class AppBrowser {
 public:
  // The browser executable to use: the first of chromium, chromium-browser,
  // google-chrome-stable and google-chrome on PATH. Empty when there is none, or when there is
  // no graphical session (neither DISPLAY nor WAYLAND_DISPLAY), where a window cannot open.
  static std::string find();

  // Starts `browser` on the page. An error when the process cannot be started.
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
