#include "client/inbox/ops.h"

#include <mutex>

#include "client/api/client.h"
#include "client/core/app.h"
#include "client/core/operations.h"
#include "client/desktop/manager.h"
#include "client/inbox/cache.h"
#include "client/inbox/merge.h"
#include "client/update/manager.h"
#include "internal/base/log.h"

namespace kelvor::inbox {

namespace {

std::mutex limitsMu;
inboxLimits currentLimits;  // guarded by limitsMu

// The stored user name and token.
struct notificationIdentity {
  std::string user, token;
  bool operator==(const notificationIdentity&) const = default;
};

notificationIdentity identityOf(core::App& app) {
  std::lock_guard lk(app.mu);
  return {app.st.Username, app.st.Token};
}

int64_t now(core::App& app) {
  return unixSeconds(app.clock().now());
}

// Takes the manager's mutex with the cache belonging to user. A cache of another user is
// replaced by the file of this one, read with the mutex released; a cache that changed owner
// meanwhile is read again.
std::unique_lock<std::mutex> lockLoaded(core::App& app, update::releaseManager& rm,
                                        const std::string& user) {
  std::unique_lock lk(rm.mu);
  while (rm.inbox.user != user) {
    const uint64_t generation = rm.inbox.generation;
    lk.unlock();
    notificationCache c = readNotificationCache(user, app.protection());
    lk.lock();
    if (rm.inbox.generation != generation) continue;
    rm.inbox.notices = std::move(c);
    rm.inbox.user = user;
    ++rm.inbox.generation;
  }
  return lk;
}

// Queues the cache for writing and, unless another thread is writing already, writes every
// queued cache with the mutex released. Expects lk held; returns with it held. The error is the
// first write error of this thread.
Error saveLocked(core::App& app, update::releaseManager& rm, std::unique_lock<std::mutex>& lk) {
  if (rm.inbox.user.empty()) return Error();
  rm.inbox.unsaved[rm.inbox.user] = rm.inbox.notices;
  if (rm.inbox.saving) return Error();
  rm.inbox.saving = true;
  Error first;
  while (!rm.inbox.unsaved.empty()) {
    auto node = rm.inbox.unsaved.extract(rm.inbox.unsaved.begin());
    lk.unlock();
    Error err = saveNotificationCache(node.key(), node.mapped(), app.protection());
    lk.lock();
    if (err && !first) first = err;
  }
  rm.inbox.saving = false;
  return first;
}

Error postReadMark(const Context& ctx, const std::string& token, int64_t id) {
  return api::call(ctx, "POST", "/api/notifications/" + std::to_string(id) + "/read", token,
                   nullptr, nullptr);
}

// A confirmed read mark leaves `Pending`, if the cache still belongs to user.
void confirmMark(core::App& app, update::releaseManager& rm, const std::string& user, int64_t id,
                 bool save) {
  std::unique_lock lk(rm.mu);
  if (rm.inbox.user != user || !rm.inbox.notices.Pending.erase(id)) return;
  if (save) (void)saveLocked(app, rm, lk);
}

// Ends the read marks of a refresh early: the service cannot be reached, or their time is up.
bool transportFailure(const Error& err) {
  return isError(err, api::errUnreachable()) || isError(err, kDeadlineExceeded()) ||
         isError(err, kCanceled());
}

// The loop's context while it runs, else the window shell's.
Context senderContext(core::App& app, update::releaseManager& rm) {
  std::lock_guard lk(rm.mu);
  return rm.cancel ? rm.ctx : app.ctx();
}

}  // namespace

inboxLimits limits() {
  std::lock_guard lk(limitsMu);
  return currentLimits;
}

void setLimitsForTest(const inboxLimits& l) {
  std::lock_guard lk(limitsMu);
  currentLimits = l;
}

std::vector<userNotification> Notifications(core::App& app) {
  const notificationIdentity who = identityOf(app);
  if (who.token.empty()) return {};
  update::releaseManager& rm = update::releaseManagerOf(app);
  auto lk = lockLoaded(app, rm, who.user);
  return visibleNotifications(rm.inbox.notices.Items, now(app));
}

void notificationEvent(core::App& app) {
  if (!app.hasWindow()) return;
  app.emit("notifications", toPageJson(Notifications(app)));
}

Error MarkNotificationRead(core::App& app, int64_t id) {
  const notificationIdentity who = identityOf(app);
  if (who.token.empty()) return Error::make("Please sign in.");
  update::releaseManager& rm = update::releaseManagerOf(app);
  Error saveErr;
  {
    auto lk = lockLoaded(app, rm, who.user);
    bool found = false;
    for (auto& n : rm.inbox.notices.Items) {
      if (n.ID != id) continue;
      n.Read = true;
      found = true;
    }
    if (!found) return Error::make("Notification not found.");
    rm.inbox.notices.Pending[id] = true;
    saveErr = saveLocked(app, rm, lk);
  }
  notificationEvent(app);
  const Context parent = senderContext(app, rm);
  rm.markSenders.start([&app, &rm, parent, who, id] {
    auto [ctx, cancel] = withTimeout(parent, limits().request);
    Error err = postReadMark(ctx, who.token, id);
    cancel();
    if (!err) confirmMark(app, rm, who.user, id, true);
  });
  return saveErr;
}

void refreshNotifications(core::App& app, const Context& parent) {
  const notificationIdentity who = identityOf(app);
  if (who.token.empty()) return;
  update::releaseManager& rm = update::releaseManagerOf(app);
  const inboxLimits lim = limits();
  std::vector<int64_t> marks;
  {
    auto lk = lockLoaded(app, rm, who.user);
    for (const auto& [id, pending] : rm.inbox.notices.Pending) {
      if (marks.size() >= lim.marksPerRefresh) break;
      marks.push_back(id);
    }
  }
  auto [ctx, cancel] = withTimeout(parent, lim.request);
  struct Cancel {
    CancelFunc c;
    ~Cancel() { c(); }
  } cancelOnExit{cancel};
  {
    auto [marksCtx, marksCancel] = withTimeout(ctx, lim.marks);
    for (int64_t id : marks) {
      Error err = postReadMark(marksCtx, who.token, id);
      // The list below saves the cache; a confirmation lost to a crash only sends a mark twice.
      if (!err) confirmMark(app, rm, who.user, id, false);
      if (err && transportFailure(err)) break;
    }
    marksCancel();
  }
  Json answer;
  if (api::call(ctx, "GET", "/api/notifications", who.token, nullptr, &answer)) return;
  auto fetched = notificationListFromJson(answer);
  if (!fetched) {
    logf("notifications: %s", fetched.error().message().c_str());
    return;
  }
  if (identityOf(app) != who) return;
  std::vector<userNotification> fresh;
  {
    std::unique_lock lk(rm.mu);
    if (rm.inbox.user != who.user) return;
    fresh = mergeFetched(rm.inbox.notices, std::move(fetched).value(), now(app));
    (void)saveLocked(app, rm, lk);
  }
  notificationEvent(app);
  if (auto n = noticeFor(fresh)) {
    desktop::showDesktopNotification(app, n->id, n->title, n->body, n->action);
  }
}

void bindInboxOperations(core::OperationTable& table) {
  table.bind("Notifications", [](core::App& app, const Json&) -> Result<Json> {
    return toPageJson(Notifications(app));
  });
  table.bind("MarkNotificationRead", [](core::App& app, const Json& args) -> Result<Json> {
    auto id = notificationIDFromJson(args.at(0));
    if (!id) return Error::make("Notification not found.");
    return core::noResult(MarkNotificationRead(app, *id));
  });
}

void startInboxRefresh() {
  update::setLoopExtra([](core::App& app, const Context& ctx) { refreshNotifications(app, ctx); });
}

}  // namespace kelvor::inbox
