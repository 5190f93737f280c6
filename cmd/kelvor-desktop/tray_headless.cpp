#include <cstdio>

#include "cmd/kelvor-desktop/toast.h"
#include "cmd/kelvor-desktop/tray.h"

namespace kelvor::companion {

namespace {

// Without a session bus there is nothing to draw on: no icon, so the main program must not
// hide its window to one; a notice still reaches the user's terminal or journal, so showing it
// succeeds.
class HeadlessTray : public Tray {
 public:
  explicit HeadlessTray(SendFunc send) : send_(std::move(send)) {}
  Error add() override { return {}; }
  bool present() const override { return false; }
  std::string show(const desktopbridge::Message& n) override {
    std::fprintf(stderr, "%s: %s: %s\n", kTip, cleanText(n.Title).c_str(),
                 cleanText(n.Body).c_str());
    return {};
  }
  void remove() override {}

 private:
  SendFunc send_;
};

}  // namespace

std::unique_ptr<Tray> newHeadlessTray(SendFunc send) {
  return std::make_unique<HeadlessTray>(std::move(send));
}

}  // namespace kelvor::companion
