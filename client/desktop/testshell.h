// For tests: a window shell that records what the back end asks of the window, in order.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/core/app.h"

namespace kelvor::desktop::testing {

class RecordingShell : public core::WindowShell {
 public:
  void emit(std::string_view event, const std::string* payload) override {
    log(std::string(event) + (payload ? " " + *payload : ""));
  }
  void show() override { log("show"); }
  void hide() override { log("hide"); }
  void minimize() override { log("minimize"); }
  void unminimize() override { log("unminimize"); }
  void toggleMaximize() override { log("maximize"); }
  void quit() override { log("quit"); }
  void log(std::string s) {
    std::lock_guard lk(mu);
    commands.push_back(std::move(s));
  }
  // What was recorded since the last take.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(commands, {});
  }
  bool has(const std::string& s) {
    std::lock_guard lk(mu);
    for (const auto& c : commands) {
      if (c == s) return true;
    }
    return false;
  }

 private:
  std::mutex mu;
  std::vector<std::string> commands;  // guarded by mu
};

}  // namespace kelvor::desktop::testing
