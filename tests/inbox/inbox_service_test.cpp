// The inbox of the application object against the devservice program over real TLS on
// loopback: refreshes and their notices through a ready companion, read marks kept while the
// service is down and sent when it is back, marks that cannot starve the list, and the cache
// across sign-out and sign-in.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "client/api/client.h"
#include "client/api/server_info.h"
#include "client/api/session_ops.h"
#include "client/core/app.h"
#include "client/core/testenv.h"
#include "client/desktop/manager.h"
#include "client/desktop/testshell.h"
#include "client/inbox/cache.h"
#include "client/inbox/ops.h"
#include "client/inbox/session.h"
#include "client/update/manager.h"
#include "devservice/harness.h"
#include "internal/desktopbridge/conn.h"
#include "platform/protect.h"

namespace kelvor::inbox {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets its own devservice process under the temporary root, an App started against it,
// and a desktop manager whose connection is one end of a socket pair; a reader thread on the other
// end queues every notice as "ID | Title | Body | Action" for nextNotice to take in arrival order.
class InboxService : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    dev::DevServiceProcess::options opt;
    opt.endpoints = 1;
    // The seeded invite code "INV" is the one signup passes, so every test can create users.
    opt.world = R"({"invites": [{"code": "INV"}]})";
    auto svc = dev::DevServiceProcess::start(root.string(), opt);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(svc).value();
    // Kept so restarted() can check that a restarted service still answers on the addresses the
    // client was pointed at here.
    apis = svc_->apis();
    api::setServersForTest(svc_->serverRecord());
    // dp is declared before app, so it is destroyed after the App that holds its raw pointer;
    // onDisk reads the cache through the same protection.
    dp = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                        (root / "keys/user.key").string(), "uid:1000");
    core::AppConfig cfg;
    cfg.exe = "/opt/Kelvor/Kelvor.exe";
    cfg.protect = dp.get();
    app = std::make_unique<core::App>(std::move(cfg));
    app->startup(&shell);
    // A ready companion on the other end of a socket pair receives the notices.
    int sv[2];
    // sv[1] goes to the companion reader and sv[0] to the desktop manager.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    companion = desktopbridge::NewConn(sv[1]);
    reader = std::thread([this] {
      for (;;) {
        // The loop ends only when Receive returns an error; TearDown closes the companion before
        // joining this thread.
        auto m = companion->Receive();
        if (!m.ok()) return;
        std::lock_guard lk(noticesMu);
        notices.push_back(m->ID + " | " + m->Title + " | " + m->Body + " | " + m->Action);
        noticesCv.notify_all();
      }
    });
    auto m = std::make_shared<desktop::desktopManager>(desktop::DesktopConfig{});
    m->conn = desktopbridge::NewConn(sv[0]);
    m->ready = true;
    // The manager is swapped into app->desktop under app->mu, replacing whatever startup set.
    std::lock_guard lk(app->mu);
    app->desktop = m;
  }
  // The companion closes first so the reader can be joined, release services stop before shutdown,
  // and the limits go back to their defaults because MarksCannotStarveTheList lowers them.
  void TearDown() override {
    if (companion) (void)companion->Close();
    if (reader.joinable()) reader.join();
    if (app) {
      update::stopReleaseServices(*app);
      app->shutdown();
    }
    app.reset();
    setLimitsForTest(inboxLimits());
    svc_.reset();
    api::setServersForTest({});
    TempRoot::TearDown();
  }

  void signup(const std::string& user) {
    // Signup returns an Error that is false on success, as do the other calls checked with
    // ASSERT_FALSE.
    ASSERT_FALSE(api::Signup(*app, user, "password-1", "INV"));
  }
  int64_t post(const std::string& user, Json msg) {
    msg["username"] = user;
    auto r = svc_->admin("/admin/notifications", &msg);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    // A failed post returns id 0 after recording a test failure.
    return r.ok() ? r->value("id", int64_t{0}) : 0;
  }
  // The read marks that reached the service, as "user:id".
  std::vector<std::string> reads() {
    auto d = svc_->admin("/admin/notifications");
    std::vector<std::string> out;
    if (!d.ok()) return out;
    for (const auto& r : (*d)["reads"]) {
      out.push_back(r.value("username", "") + ":" + std::to_string(r.value("id", int64_t{0})));
    }
    return out;
  }
  // The client still uses the server record from SetUp, so a service on other addresses could not
  // be reached.
  void restarted() { ASSERT_EQ(svc_->apis(), apis) << "devservice came back elsewhere"; }
  void refresh() { refreshNotifications(*app, Context::background()); }
  // The next notice the companion received; a marker sent after it proves there was no other.
  std::string nextNotice() {
    std::unique_lock lk(noticesMu);
    // A timeout returns "(none)", so a missing notice fails the comparison after 20 s instead of
    // hanging.
    if (!noticesCv.wait_for(lk, 20s, [&] { return !notices.empty(); })) return "(none)";
    std::string n = notices.front();
    notices.pop_front();
    return n;
  }
  void expectNoMoreNotices() {
    // The marker travels the same connection, so any notice still queued ahead of it would come
    // out of nextNotice first and break the equality.
    desktop::showDesktopNotification(*app, "marker", "m", "m", "inbox");
    EXPECT_EQ(nextNotice(), "marker | m | m | inbox");
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& n : Notifications(*app)) {
      out.push_back(n.Title + (n.Read ? " (read)" : ""));
    }
    return out;
  }
  // Reads the user's cache file directly, independent of what the App holds in memory.
  notificationCache onDisk(const std::string& user) { return readNotificationCache(user, *dp); }

  std::unique_ptr<dev::DevServiceProcess> svc_;
  std::vector<std::string> apis;
  std::unique_ptr<platform::DataProtection> dp;
  desktop::testing::RecordingShell shell;
  std::unique_ptr<core::App> app;
  std::shared_ptr<desktopbridge::Conn> companion;
  std::thread reader;
  std::mutex noticesMu;
  std::condition_variable noticesCv;
  std::deque<std::string> notices;  // guarded by noticesMu
};

TEST_F(InboxService, ReadMarkMadeWhileDownReachesTheServiceLater) {
  signup("alice");
  const int64_t id = post("alice", {{"title", "Maintenance"}, {"body", "Tonight."}});
  refresh();
  EXPECT_EQ(nextNotice(), "notice-" + std::to_string(id) + " | Maintenance | Tonight. | inbox");
  EXPECT_EQ(listed(), (std::vector<std::string>{"Maintenance"}));

  svc_->stop();
  // The mark succeeds locally even with the service stopped and shows at once in the list.
  ASSERT_FALSE(MarkNotificationRead(*app, id));
  EXPECT_EQ(listed(), (std::vector<std::string>{"Maintenance (read)"}));
  // Waiting for the background sender means its failed attempt has finished before the pending set
  // is checked.
  update::releaseManagerOf(*app).markSenders.joinAll();  // its one attempt failed
  EXPECT_EQ(onDisk("alice").Pending.count(id), 1u);
  refresh();  // still down: nothing changes
  EXPECT_EQ(onDisk("alice").Pending.count(id), 1u);

  if (Error e = svc_->restart()) FAIL() << e.message();
  restarted();
  // The restart alone sends nothing; only the next refresh delivers the pending mark.
  EXPECT_TRUE(reads().empty());
  refresh();
  EXPECT_EQ(reads(), (std::vector<std::string>{"alice:" + std::to_string(id)}));
  notificationCache c = onDisk("alice");
  EXPECT_TRUE(c.Pending.empty());
  ASSERT_EQ(c.Items.size(), 1u);
  EXPECT_TRUE(c.Items[0].Read);
  expectNoMoreNotices();
}

TEST_F(InboxService, MarkSentAtOnceWhenTheServiceIsUp) {
  signup("alice");
  const int64_t id = post("alice", {{"title", "Hi"}});
  refresh();
  // rfind with position 0 only checks that the notice ID starts with "notice-".
  EXPECT_EQ(nextNotice().rfind("notice-", 0), 0u);
  shell.take();
  ASSERT_FALSE(MarkNotificationRead(*app, id));
  update::releaseManagerOf(*app).markSenders.joinAll();
  EXPECT_EQ(reads(), (std::vector<std::string>{"alice:" + std::to_string(id)}));
  EXPECT_TRUE(onDisk("alice").Pending.empty());
  // created_at is set by the service, so the expected JSON takes it from the cached item.
  EXPECT_TRUE(shell.has(R"(notifications [{"id":")" + std::to_string(id) +
                        R"(","title":"Hi","body":"","severity":"info","created_at":)" +
                        std::to_string(onDisk("alice").Items[0].CreatedAt) +
                        R"(,"expires_at":0,"read":true}])"));
  struct Case {
    const char* name;
    int64_t id;
    bool signedIn;
    std::string error;
  } cases[] = {
      {"unknown id", id + 100, true, "Notification not found."},
      {"signed out", id, false, "Please sign in."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.signedIn) {
      ASSERT_FALSE(api::Logout(*app));
    }
    Error err = MarkNotificationRead(*app, c.id);
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST_F(InboxService, RefreshesAgainstTheService) {
  signup("alice");
  // Messages of another user never reach alice.
  post("bob", {{"title", "Not yours"}});
  // Posted as already read by the service, Old appears as read and raises no notice.
  const int64_t old = post("alice", {{"title", "Old"}, {"created_at", 100}, {"read", true}});
  post("alice", {{"title", "Gone"}, {"created_at", 101}, {"expires_at", 1000}});
  refresh();
  EXPECT_EQ(listed(), (std::vector<std::string>{"Old (read)"}));
  expectNoMoreNotices();  // read by the service, or expired: no notice

  const int64_t a = post("alice", {{"title", "A"}, {"body", "first"}});
  const int64_t b = post("alice", {{"title", "B"}, {"expires_in", 3600}});
  refresh();
  // Two new unread messages, A and B, produce one summary notice rather than one notice each.
  EXPECT_EQ(nextNotice(),
            "notice-summary | Kelvor notifications | 2 unread messages are waiting "
            "in your inbox. | inbox");
  // A and B were already announced, so this refresh must stay silent.
  refresh();
  expectNoMoreNotices();
  EXPECT_EQ(listed().size(), 3u);

  // A mark the service cannot take any more: the message was withdrawn meanwhile. The pending
  // mark is dropped once the list no longer holds it.
  svc_->stop();
  // The mark on A is stored as pending because the service is stopped.
  ASSERT_FALSE(MarkNotificationRead(*app, a));
  update::releaseManagerOf(*app).markSenders.joinAll();
  if (Error e = svc_->restart()) FAIL() << e.message();
  restarted();
  Json w = {{"username", "alice"}, {"id", a}};
  ASSERT_TRUE(svc_->admin("/admin/notifications/withdraw", &w).ok());
  refresh();
  EXPECT_TRUE(onDisk("alice").Pending.empty());
  EXPECT_TRUE(reads().empty());
  // A's withdrawal removes it from the list, and with it the pending mark, so nothing reaches the
  // service.
  EXPECT_EQ(listed(), (std::vector<std::string>{"B", "Old (read)"}));
  (void)b;
  (void)old;
}

TEST_F(InboxService, MarksCannotStarveTheList) {
  signup("alice");
  std::vector<int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(post("alice", {{"title", "m" + std::to_string(i)}}));
  refresh();
  // The ten new messages raise a notice that is discarded here.
  nextNotice();
  svc_->stop();
  // All ten marks are left pending while the service is down.
  for (int64_t id : ids) ASSERT_FALSE(MarkNotificationRead(*app, id));
  update::releaseManagerOf(*app).markSenders.joinAll();
  if (Error e = svc_->restart()) FAIL() << e.message();
  restarted();
  // Every read mark now takes longer than the whole refresh may.
  inboxLimits l;
  l.request = 3s;
  l.marks = 1s;
  setLimitsForTest(l);
  ASSERT_FALSE(
      svc_->addFault({{"path", "/api/notifications/*"}, {"mode", "slow"}, {"delay_ms", 5000}}));
  post("alice", {{"title", "Fresh"}});
  refresh();
  EXPECT_EQ(listed().front(), "Fresh");
  EXPECT_NE(nextNotice().find(" | Fresh | "), std::string::npos);
  // The refresh still lists Fresh and sends its notice, while all ten marks stay pending.
  EXPECT_EQ(onDisk("alice").Pending.size(), 10u);
}

TEST_F(InboxService, TheReleaseLoopRefreshesTheInbox) {
  signup("alice");
  const int64_t id = post("alice", {{"title", "From the loop"}});
  // setLoopExtra(nullptr) clears this again after the loop stops, so later tests start without it.
  startInboxRefresh();
  update::startReleaseServices(*app, app->ctx());
  // An empty body leaves two spaces between its separators.
  EXPECT_EQ(nextNotice(), "notice-" + std::to_string(id) + " | From the loop |  | inbox");
  update::stopReleaseServices(*app);
  update::setLoopExtra(nullptr);
  EXPECT_TRUE(shell.has(
      R"(notifications [{"id":")" + std::to_string(id) + R"(","title":"From the loop",)" +
      R"("body":"","severity":"info","created_at":)" +
      std::to_string(onDisk("alice").Items.at(0).CreatedAt) + R"(,"expires_at":0,"read":false}])"));
}

TEST_F(InboxService, SessionChangesForgetMemoryButKeepTheFile) {
  signup("alice");
  post("alice", {{"title", "Kept"}});
  refresh();
  nextNotice();
  ASSERT_FALSE(api::Logout(*app));
  // On logout the shell receives an empty list.
  EXPECT_TRUE(shell.has("notifications []"));
  EXPECT_TRUE(Notifications(*app).empty());
  {
    update::releaseManager& rm = update::releaseManagerOf(*app);
    std::lock_guard lk(rm.mu);
    // The release manager's inbox forgets its user, checked under rm.mu.
    EXPECT_EQ(rm.inbox.user, "");
  }

  // Another user starts from an empty inbox; alice's file is still there.
  signup("bob2");
  EXPECT_TRUE(Notifications(*app).empty());
  ASSERT_FALSE(api::Logout(*app));
  ASSERT_FALSE(api::Login(*app, "alice", "password-1"));
  // Before any refresh, from the file alone.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Kept"}));
  refresh();
  expectNoMoreNotices();  // seen before the sign-out
}

}  // namespace
}  // namespace kelvor::inbox
