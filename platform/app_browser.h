// A Chromium-family browser showing one page of ours as an application window (its own fresh
// profile, no tabs or address bar): what stands in for a native web-view window on machines
// that have none. The browser runs in a process group of its own, which close() ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/result.h"

namespace kelvor::platform {

struct AppBrowserOptions {
  std::string url;
  std::string profileDir;  // created fresh by the caller; the browser keeps its data there
  int width = 0;           // initial window size; 0 leaves it to the browser
  int height = 0;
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

 protected:
  AppBrowser() = default;
};

}  // namespace kelvor::platform
