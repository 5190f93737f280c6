// KelvorDesktop: the desktop companion. Started by the main program in the user's session,
// it serves the bridge pipe to that one parent, shows the tray icon and the notices, reports
// clicks and menu choices back, and lives exactly as long as its parent: it ends when the pipe
// closes, on "stop", or when the parent process exits.
#include <glib.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "cmd/kelvor-desktop/notices.h"
#include "cmd/kelvor-desktop/options.h"
#include "cmd/kelvor-desktop/tray.h"
#include "internal/desktopbridge/endpoints.h"
#include "internal/desktopbridge/peer.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/session.h"

namespace kelvor::companion {

namespace {

using desktopbridge::Message;

constexpr auto kAcceptWait = std::chrono::seconds(10);

// Runs fn on the loop thread.
void post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

int run(const Options& o) {
  // Step by step; any failure ends quietly with status 0: there is nobody to tell, and the
  // main program starts another companion when this one does not answer.
  auto parent =
      desktopbridge::OpenVerifiedProcess(static_cast<platform::ProcessId>(o.parent), o.core);
  if (!parent) return 0;
  auto listener = desktopbridge::Listen(o.pipe);
  if (!listener) return 0;

  // The parent watch: the companion never outlives the main program.
  std::atomic<bool> ending{false};
  std::thread watch([&] {
    while (!ending.load()) {
      if (parent->waitExit(std::chrono::seconds(1))) {
        // Nothing else is cleaned up; only the pipe's name is taken back, so it does not
        // linger in the user's folder.
        platform::removePipe(o.pipe);
        platform::exitProcessNow(0);
      }
    }
  });
  auto stopWatch = [&] {
    ending = true;
    watch.join();
  };

  auto accepted = desktopbridge::acceptParent(*listener, *parent, kAcceptWait);
  if (!accepted) {
    stopWatch();
    return 0;
  }
  std::shared_ptr<desktopbridge::Conn> conn = *accepted;
  SendFunc send = [conn](const Message& m) { (void)conn->Send(m); };

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::unique_ptr<Tray> tray = newBusTray(send, o.portable);
  if (!tray) tray = newHeadlessTray(send);
  if (tray->add()) {
    (void)conn->Close();
    g_main_loop_unref(loop);
    stopWatch();
    return 0;
  }

  NoticeQueue queue;
  bool stopped = false;  // loop thread only
  auto drain = [&] {
    while (!stopped) {
      auto n = queue.tryPop();
      if (!n) break;
      Message result{std::string(desktopbridge::kNoticeResult), n->ID};
      result.Body = tray->show(*n);
      // An error text longer than a message may carry is cut, not lost with the result.
      if (result.Body.size() > desktopbridge::kMaxBody) result.Body.resize(desktopbridge::kMaxBody);
      send(result);
    }
  };
  std::thread reader([&] {
    for (;;) {
      auto m = conn->Receive();
      if (!m || m->Kind == desktopbridge::kStop) break;
      if (m->Kind == desktopbridge::kNotify && queue.tryPush(*m)) post(drain);
    }
    post([loop] { g_main_loop_quit(loop); });
  });

  // Without an icon the companion still answers, so the main program keeps it (it puts the icon
  // in place and says "ready" once a host appears) but minimises its window instead of hiding
  // it to an icon nobody can click.
  send(Message{std::string(tray->present() ? desktopbridge::kReady : desktopbridge::kUnready)});
  g_main_loop_run(loop);

  stopped = true;
  (void)conn->Close();
  reader.join();
  // Work the reader posted after the loop stopped still runs here, as a no-op.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  tray->remove();
  tray.reset();
  g_main_loop_unref(loop);
  stopWatch();
  return 0;
}

}  // namespace

}  // namespace kelvor::companion

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = kelvor::companion::parseOptions(args);
  using Outcome = kelvor::companion::ParsedOptions::Outcome;
  if (parsed.outcome == Outcome::kUsage) {
    std::fputs(parsed.usage.c_str(), stderr);
    return 2;
  }
  // Never with administrator rights: the companion belongs to the user's own session.
  if (parsed.outcome == Outcome::kQuietExit || kelvor::platform::processElevated()) return 0;
  return kelvor::companion::run(parsed.options);
}
