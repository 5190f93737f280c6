/*
 * Checks the inbox records through tables of cases, each row with its expected outcome: service
 * messages, ids going to and from the page, and the cache's round trip and trimming.
 */
#include "client/inbox/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace kelvor::inbox {
namespace {

TEST(InboxRecords, MessagesFromTheService) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    int64_t id;
  } cases[] = {
      {"whole record",
       R"({"id": 7, "title": "T", "body": "B", "severity": "warning", "created_at": 5,
           "expires_at": 9, "read": true})",
       true, 7},
      {"missing keys are zero", R"({"id": 8})", true, 8},
      {"above 2^53", R"({"id": 9007199254740993})", true, 9007199254740993},
      {"largest id", R"({"id": 9223372036854775807})", true, 9223372036854775807},
      {"negative id", R"({"id": -4})", true, -4},
      {"past 64 bits", R"({"id": 9223372036854775808})", false, 0},
      {"fraction", R"({"id": 1.5})", false, 0},
      {"text id", R"({"id": "7"})", false, 0},
      {"title not text", R"({"id": 1, "title": 5})", false, 0},
      {"read not a boolean", R"({"id": 1, "read": 1})", false, 0},
      {"not an object", R"([1])", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoded document is dereferenced unchecked, so every row must be valid JSON; only the
    // record conversion is meant to fail.
    auto n = notificationFromJson(*decodeDocument(c.json));
    ASSERT_EQ(n.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(n->ID, c.id);
    }
  }
  auto whole = notificationFromJson(*decodeDocument(cases[0].json));
  EXPECT_EQ(*whole, (userNotification{7, "T", "B", "warning", 5, 9, true}));
  EXPECT_EQ(marshal(toJson(*whole)),
            R"({"id":7,"title":"T","body":"B","severity":"warning","created_at":5,)"
            R"("expires_at":9,"read":true})");

  // The list answer: null is an empty list; one bad item spoils the answer.
  EXPECT_TRUE(notificationListFromJson(Json())->empty());
  EXPECT_EQ(notificationListFromJson(*decodeDocument(R"([{"id":1},{"id":2}])"))->size(), 2u);
  // The 0.5 id in the second item fails the whole list even though the first item is valid.
  EXPECT_FALSE(notificationListFromJson(*decodeDocument(R"([{"id":1},{"id":0.5}])")));
  EXPECT_FALSE(notificationListFromJson(*decodeDocument(R"({"id":1})")));
}

TEST(InboxRecords, PageSeesIdsAsText) {
  // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold, so the test proves no
  // step passes the id through floating point.
  userNotification n{9007199254740993, "T", "B", "info", 1, 0, false};
  Json page = toPageJson(std::vector<userNotification>{n});
  EXPECT_EQ(marshal(page[0]["id"]), R"("9007199254740993")");
  // What the page gives back: text or a number, both exact.
  struct Case {
    const char* json;
    bool ok;
    int64_t id;
  } cases[] = {
      {R"("9007199254740993")", true, 9007199254740993},
      {"9007199254740993", true, 9007199254740993},
      {R"("-3")", true, -3},
      {R"("")", false, 0},
      {R"("12x")", false, 0},
      {R"("99999999999999999999")", false, 0},
      {"2.5", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto id = notificationIDFromJson(*decodeDocument(c.json));
    ASSERT_EQ(id.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*id, c.id);
    }
  }
}

TEST(InboxRecords, CacheRoundTripAndLimit) {
  notificationCache c;
  // Ids of two digits: every message has the same length, so the newest ones fit exactly.
  for (int i = 10; i < 50; ++i) {
    // CreatedAt is 1000 + (i*7)%40; since 7 and 40 share no factor, the forty values of i give
    // each remainder once, so the times are 1000 to 1039, distinct and shuffled.
    c.Items.push_back({i, "title", std::string(1000, 'x'), "info", 1000 + (i * 7) % 40, 0, false});
    c.Seen[i] = true;
  }
  // INT64_MIN as a key checks that the most negative id survives the decimal keys.
  c.Seen[-9223372036854775807 - 1] = true;
  c.Pending[13] = true;
  // 1 << 20 is 1048576 bytes, far above the roughly 45 KB the forty messages need, so nothing is
  // trimmed and the round trip must be exact.
  auto back = decodeCache(encodeCache(c, 1 << 20));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c);
  EXPECT_NE(encodeCache(c, 1 << 20).find(R"("seen":{"-9223372036854775808":true,"10":true)"),
            std::string::npos);

  // Over the limit: the newest messages that fit, in the service's order, and every id kept.
  const size_t limit = 12000;
  const std::string text = encodeCache(c, limit);
  EXPECT_LE(text.size(), limit);
  auto cut = decodeCache(text);
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  // Each message is about 1.1 KB, so about ten fit in 12000 bytes beside the maps; the range
  // allows for the exact sizes.
  ASSERT_GE(cut->Items.size(), 8u);
  EXPECT_LT(cut->Items.size(), 12u);
  int64_t oldestKept = INT64_MAX;
  for (const auto& n : cut->Items) oldestKept = std::min(oldestKept, n.CreatedAt);
  for (const auto& n : c.Items) {
    bool kept = std::any_of(cut->Items.begin(), cut->Items.end(),
                            [&](const auto& k) { return k.ID == n.ID; });
    // Equal sizes make the greedy pass keep exactly the newest messages, so a message is kept
    // exactly when it is no older than the oldest one kept.
    EXPECT_EQ(kept, n.CreatedAt >= oldestKept) << n.ID;
  }
  // The items were pushed with rising ids, and encodeCache writes kept messages in their original
  // order.
  for (size_t i = 1; i < cut->Items.size(); ++i) EXPECT_LT(cut->Items[i - 1].ID, cut->Items[i].ID);
  EXPECT_EQ(cut->Seen, c.Seen);
  EXPECT_EQ(cut->Pending, c.Pending);

  // Missing parts are empty; a malformed part spoils the cache.
  EXPECT_EQ(*decodeCache("{}"), notificationCache());
  // The rows fail on a non-decimal key, a non-boolean flag, a text id and an array document; the
  // last two are not complete JSON documents.
  for (const char* bad : {R"({"seen":{"x":true}})", R"({"pending":{"1":1}})",
                          R"({"items":[{"id":"1"}]})", "[]", "{", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeCache(bad).ok());
  }
}

}  // namespace
}  // namespace kelvor::inbox
