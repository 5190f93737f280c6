#include "client/core/shell_frame.h"

#include <chrono>

#include "internal/base/log.h"

namespace kelvor::core {

using namespace std::chrono_literals;

ShellFrame::ShellFrame(App& app, std::string browser, platform::AppBrowserOptions options)
    : app_(app), browser_(std::move(browser)), options_(std::move(options)) {}

ShellFrame::~ShellFrame() {
  std::unique_ptr<platform::AppBrowser> window;
  {
    std::lock_guard<std::mutex> lk(mu_);
    window = std::move(window_);
  }
  if (window) window->close();
}

void ShellFrame::openLocked() {
  if (headless() || window_ || ended_) return;
  auto window = platform::AppBrowser::open(browser_, options_);
  if (!window) {
    logf("shell: open window: %s", window.error().message().c_str());
    return;
  }
  window_ = std::move(*window);
}

void ShellFrame::run() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    openLocked();
  }
  std::unique_lock<std::mutex> lk(mu_);
  while (!ended_) {
    if (!window_) {
      // Headless, or the window is hidden: only quit(), end() or show() change anything.
      cv_.wait(lk, [&] { return ended_ || window_; });
      continue;
    }
    // Polls the browser: closing its window is the close button of a native window.
    platform::AppBrowser* window = window_.get();
    lk.unlock();
    bool closed = window->waitExit(200ms);
    lk.lock();
    if (!closed || window_.get() != window) continue;
    window_.reset();
    lk.unlock();
    bool keepOpen = app_.beforeClose();
    lk.lock();
    if (!keepOpen) ended_ = true;
  }
}

void ShellFrame::end() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void ShellFrame::show() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (headless()) {
      logf("shell: show window (headless, no window)");
      return;
    }
    openLocked();
  }
  cv_.notify_all();
}

void ShellFrame::unminimize() {
  if (!headless()) show();
}

void ShellFrame::hide() {
  std::unique_ptr<platform::AppBrowser> window;
  {
    std::lock_guard<std::mutex> lk(mu_);
    window = std::move(window_);
  }
  if (window) window->close();
}

}  // namespace kelvor::core
