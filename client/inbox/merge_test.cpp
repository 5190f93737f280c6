/*
 * Tests the inbox rules without any file or network. One run of refreshes over a shared cache
 * checks announcements, Pending, Seen and Read. Table cases then check pruneSeen near both ends of
 * the 64-bit range, noticeFor's single, summary and cut notices, and cutText on ASCII and
 * multi-byte text. The helper msg makes unread, non-expiring messages titled "title " plus the id,
 * created 100 seconds before kNow.
 */
#include "client/inbox/merge.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvor::inbox {
namespace {

// A fixed clock makes every expiry a known offset from now.
constexpr int64_t kNow = 1'700'000'000;

userNotification msg(int64_t id, bool read = false, int64_t expires = 0,
                     std::string body = "body") {
  return userNotification{
      id, "title " + std::to_string(id), std::move(body), "info", kNow - 100, expires, read};
}

std::vector<int64_t> ids(const std::vector<userNotification>& list) {
  std::vector<int64_t> out;
  for (const auto& n : list) out.push_back(n.ID);
  return out;
}

idSet range(int64_t from, int64_t to) {
  idSet s;
  // The loop counts offsets, not ids, so a range that ends at the largest int64 never increments
  // past it.
  for (int64_t k = 0; k <= to - from; ++k) s[from + k] = true;
  return s;
}

// One refresh after another over the same cache, as the release loop does them.
TEST(InboxMerge, Refreshes) {
  struct Step {
    const char* name;
    std::vector<userNotification> fetched;
    std::vector<int64_t> markLocally;  // read marks made before this refresh
    std::vector<int64_t> announced;
    std::vector<int64_t> pendingAfter;
  };
  // The steps share one cache, so each expects the Seen and Pending that the steps before it left.
  // For example, ids 1 and 3 are announced only at the first step.
  const std::vector<Step> steps = {
      {"first refresh: every unread message is new",
       {msg(1), msg(2, true), msg(3)},
       {},
       {1, 3},
       {}},
      {"seen and still unread: no second notice", {msg(1), msg(2, true), msg(3)}, {}, {}, {}},
      {"read by the service: never announced", {msg(4, true), msg(1), msg(3)}, {}, {}, {}},
      {"expired: kept, seen, not announced", {msg(5, false, kNow - 1), msg(1), msg(3)}, {}, {}, {}},
      {"expiring later: announced", {msg(6, false, kNow + 60), msg(1), msg(3)}, {}, {6}, {}},
      {"a pending mark sets read", {msg(1), msg(3)}, {3}, {}, {3}},
      {"a pending mark no longer listed is dropped", {msg(1)}, {}, {}, {}},
      {"a pending mark on a new message keeps it quiet", {msg(7), msg(1)}, {7}, {}, {7}},
  };
  notificationCache c;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // This stands in for MarkNotificationRead, which puts the id in Pending before the next
    // refresh.
    for (int64_t id : s.markLocally) c.Pending[id] = true;
    auto fresh = mergeFetched(c, s.fetched, kNow);
    EXPECT_EQ(ids(fresh), s.announced);
    std::vector<int64_t> pending;
    for (const auto& [id, v] : c.Pending) pending.push_back(id);
    EXPECT_EQ(pending, s.pendingAfter);
    EXPECT_EQ(ids(c.Items), ids(s.fetched));
    for (const auto& n : c.Items) {
      EXPECT_TRUE(c.Seen.count(n.ID));
      // Items keeps the fetched order, so n's index finds its fetched copy. Read must be the
      // service's flag or-ed with a pending mark.
      EXPECT_EQ(n.Read, s.fetched[&n - c.Items.data()].Read || c.Pending.count(n.ID) > 0);
    }
  }
  // The expired message stays in the cache while listed but is not visible.
  c.Items = {msg(5, false, kNow - 1), msg(6, false, kNow + 60), msg(1, false, kNow)};
  // Id 1 expires exactly at kNow, and ExpiresAt <= now counts as expired, so only id 6 is visible.
  EXPECT_EQ(ids(visibleNotifications(c.Items, kNow)), (std::vector<int64_t>{6}));
}

TEST(InboxMerge, PruningSeen) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    idSet seen;
    std::set<int64_t> listed;
    int64_t lowestKept;
    std::vector<int64_t> alsoKept;
    size_t size;
  } cases[] = {
      {"1 to 6000 keeps 1000 to 6000", range(1, 6000), {}, 1000, {}, 5001},
      {"an old id still listed stays", range(1, 6000), {5, 6000}, 1000, {5}, 5002},
      {"5000 entries: nothing pruned", range(1, 5000), {}, 1, {}, 5000},
      {"near the top of the range", range(kMax - 6000, kMax), {}, kMax - 5000, {}, 5001},
      {"near the bottom: no overflow", range(kMin, kMin + 6000), {}, kMin + 1000, {}, 5001},
      {"spread over the whole range",
       [=] {
         idSet s = range(kMin, kMin + 5000);
         s[kMax] = true;
         return s;
       }(),
       {},
       kMax,
       {},
       1},
  };
  // For range(1, 6000), the highest id is 6000 and the floor is 1000: ids 1 to 999 go and 5001
  // stay. In the spread case, the highest id is kMax, so every id from kMin up falls under the
  // floor and one entry is left.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    idSet seen = c.seen;
    pruneSeen(seen, c.listed);
    EXPECT_EQ(seen.size(), c.size);
    for (int64_t id : c.alsoKept) EXPECT_TRUE(seen.count(id));
    auto firstOfRange = seen.lower_bound(c.lowestKept);
    ASSERT_NE(firstOfRange, seen.end());
    EXPECT_EQ(firstOfRange->first, c.lowestKept);
    if (c.alsoKept.empty()) {
      EXPECT_EQ(seen.begin()->first, c.lowestKept);
    }
  }
}

TEST(InboxMerge, Notices) {
  const std::string body240(240, 'b');
  // 241 three-byte characters are one more than kNoticeChars, so 240 characters, 720 bytes, are
  // kept before "...".
  const std::string euro80 = [] {
    std::string s;
    for (int i = 0; i < 241; ++i) s += "\xE2\x82\xAC";  // 241 euro signs, 3 bytes each
    return s;
  }();
  const std::string emoji200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xF0\x9F\x8E\xAE";  // 800 bytes: over the title limit
    return s;
  }();
  struct Case {
    const char* name;
    std::vector<userNotification> fresh;
    std::optional<desktopNotice> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"one", {msg(42)}, desktopNotice{"notice-42", "title 42", "body", "inbox"}},
      {"two: a summary",
       {msg(1), msg(2)},
       desktopNotice{"notice-summary", "Kelvor notifications",
                     "2 unread messages are waiting in your inbox.", "inbox"}},
      {"body of 240 characters: whole",
       {msg(7, false, 0, body240)},
       desktopNotice{"notice-7", "title 7", body240, "inbox"}},
      {"body of 241 characters: 240 and ...",
       {msg(7, false, 0, body240 + "c")},
       desktopNotice{"notice-7", "title 7", body240 + "...", "inbox"}},
      {"multi-byte body cut between characters",
       {msg(8, false, 0, euro80)},
       desktopNotice{"notice-8", "title 8", euro80.substr(0, 720) + "...", "inbox"}},
      {"id at the top of 64 bits",
       {msg(std::numeric_limits<int64_t>::max())},
       desktopNotice{"notice-9223372036854775807", "title 9223372036854775807", "body", "inbox"}},
  };
  // With two or more messages, the notice's id and title are fixed and only the count in the body
  // changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(noticeFor(c.fresh), c.want);
  }
  // A title of 200 four-byte characters is within 240 characters but over the companion's 512
  // bytes: it is cut on a character boundary so that the notice is still shown.
  auto long_title = msg(9);
  long_title.Title = emoji200;
  auto n = noticeFor({long_title});
  ASSERT_TRUE(n);
  EXPECT_LE(n->title.size(), 512u);
  // A cut at 512 bytes leaves no room for "...". The last end with room is 508 bytes, 127
  // characters, and 508 + 3 = 511.
  EXPECT_EQ(n->title, emoji200.substr(0, 508) + "...");
}

TEST(InboxMerge, CutText) {
  struct Case {
    std::string in;
    size_t chars, bytes;
    std::string want;
  } cases[] = {
      {"", 3, 10, ""},
      {"abc", 3, 10, "abc"},
      {"abcd", 3, 10, "abc..."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, 100, "\xC3\xA9\xC3\xA9\xC3\xA9..."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 5, 6, "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 5, 6, "\xC3\xA9..."},
      {"\xF0\x9F\x8E\xAE\xF0\x9F\x8E\xAE", 1, 100, "\xF0\x9F\x8E\xAE..."},
  };
  // For "é" four times with 5 characters and 6 bytes: 2 bytes leave room for "...", 6 bytes still
  // fit but leave none, and 8 bytes break, so "é..." is returned. Three é's are returned whole,
  // since the text ends within 6 bytes and needs no "...".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cutText(c.in, c.chars, c.bytes), c.want);
  }
}

}  // namespace
}  // namespace kelvor::inbox
