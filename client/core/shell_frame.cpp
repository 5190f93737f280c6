/*
 * Keeps at most one browser window for the page and runs the shell's loop over it. mu_ guards
 * window_ and ended_. run() polls the open window every 200 ms with the lock released, while
 * commands from any thread take the lock only to read or swap window_. cv_ wakes run() from its
 * wait when show() or end() changes things.
 */
#include "client/core/shell_frame.h"

#include <chrono>

#include "internal/base/log.h"

namespace kelvor::core {

using namespace std::chrono_literals;

ShellFrame::ShellFrame(App& app, std::string browser, platform::AppBrowserOptions options)
    : app_(app), browser_(std::move(browser)), options_(std::move(options)) {}

// The window is taken out under the lock and closed after the lock is released, so close() never
// runs while mu_ is held.
ShellFrame::~ShellFrame() {
  std::shared_ptr<platform::AppBrowser> window;
  {
    std::lock_guard<std::mutex> lk(mu_);
    window = std::move(window_);
  }
  if (window) window->close();
}

// Called with mu_ held. A failed open is only logged: window_ stays null, and run() sleeps until
// show() tries again or end() is called.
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
    // A copy: hide() may close and drop the window while this waits on it.
    std::shared_ptr<platform::AppBrowser> window = window_;
    // The lock is released for the wait, so other threads' commands are not held up for up to 200
    // ms.
    lk.unlock();
    bool closed = window->waitExit(200ms);
    lk.lock();
    // If hide() or show() swapped window_ meanwhile, this exit is not the user closing the current
    // window.
    if (!closed || window_ != window) continue;
    window_.reset();
    lk.unlock();
    // Asked without the lock. When the hook keeps the window, window_ stays null and the loop
    // waits for show().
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
  if (headless()) return;
  if (auto window = current()) {
    if (Error err = window->restore()) logf("shell: restore window: %s", err.message().c_str());
    return;
  }
  show();
}

std::shared_ptr<platform::AppBrowser> ShellFrame::current() {
  std::lock_guard<std::mutex> lk(mu_);
  return window_;
}

void ShellFrame::minimize() {
  if (auto window = current()) {
    if (Error err = window->minimize()) logf("shell: minimize window: %s", err.message().c_str());
  }
}

void ShellFrame::toggleMaximize() {
  if (auto window = current()) {
    if (Error err = window->toggleMaximize()) {
      logf("shell: maximize or restore window: %s", err.message().c_str());
    }
  }
}

void ShellFrame::hide() {
  std::shared_ptr<platform::AppBrowser> window;
  {
    std::lock_guard<std::mutex> lk(mu_);
    window = std::move(window_);
  }
  if (window) window->close();
}

}  // namespace kelvor::core
