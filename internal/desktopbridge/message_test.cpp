/*
 * Runs Valid and encodeMessage over one table so the two cannot disagree. It pins the exact
 * encoded bytes: key order, escapes, the replacement of invalid UTF-8 and the too-large case.
 * decodeMessage is checked so that rule violations come back as kInvalidMessage and malformed JSON
 * as other errors.
 */
#include "internal/desktopbridge/message.h"

#include <gtest/gtest.h>

namespace kelvor::desktopbridge {
namespace {

// Defaults let each case spell out only the leading fields it sets.
Message msg(std::string kind, std::string id = "", std::string title = "", std::string body = "",
            std::string action = "") {
  return Message{std::move(kind), std::move(id), std::move(title), std::move(body),
                 std::move(action)};
}

TEST(DesktopMessage, ValidityRules) {
  struct Case {
    const char* name;
    Message m;
    bool valid;
  } cases[] = {
      {"notify inbox, body at limit", msg("notify", "n1", "t", std::string(8192, 'b'), "inbox"),
       true},
      {"notify update", msg("notify", "", "", "", "update"), true},
      {"notify body over limit", msg("notify", "n1", "t", std::string(8193, 'b'), "inbox"), false},
      {"notify action Inbox", msg("notify", "", "t", "b", "Inbox"), false},
      {"notify action open", msg("notify", "", "t", "b", "open"), false},
      {"notify without action", msg("notify", "", "t", "b"), false},
      {"ready plain", msg("ready"), true},
      {"ready with title", msg("ready", "", "x"), false},
      {"ready id at limit", msg("ready", std::string(128, 'i')), true},
      {"ready id over limit", msg("ready", std::string(129, 'i')), false},
      {"stop with action", msg("stop", "", "", "", "inbox"), false},
      {"notice-result with error", msg("notice-result", "n1", "", "failed"), true},
      {"notice-result with title", msg("notice-result", "n1", "t", "failed"), false},
      {"activate update", msg("activate", "", "", "", "update"), true},
      {"activate without action", msg("activate"), false},
      {"title over limit on a free kind", msg("notify", "", std::string(513, 't'), "", "inbox"),
       false},
      {"unknown kind", msg("hello"), false},
      {"empty kind", msg(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Valid(c.m), c.valid);
    auto enc = encodeMessage(c.m);
    EXPECT_EQ(enc.ok(), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(enc.error().sameAs(kInvalidMessage()));
    }
  }
}

TEST(DesktopMessage, EncodingOrderEscapesAndSize) {
  auto enc = encodeMessage(msg("notify", "7", "a<b>&c", "x\xe2\x80\xa8y\xff", "inbox"));
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc,
            "{\"kind\":\"notify\",\"id\":\"7\",\"title\":\"a\\u003cb\\u003e\\u0026c\","
            "\"body\":\"x\\u2028y\xef\xbf\xbd\",\"action\":\"inbox\"}");
  EXPECT_EQ(*encodeMessage(msg("ready")), "{\"kind\":\"ready\"}");

  // 8192 "<" are six bytes each once escaped: valid, but too large for a line.
  auto big = encodeMessage(msg("notify", "", "", std::string(8192, '<'), "inbox"));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().sameAs(kMessageTooLarge()));
}

TEST(DesktopMessage, Decoding) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Message> want;  // nullopt: an error
    // Relevant only when want is empty.
    bool invalid = false;         // the error is kInvalidMessage()
  } cases[] = {
      {"open", R"({"kind":"open"})", msg("open")},
      {"unknown key ignored", R"({"kind":"open","extra":[1,2]})", msg("open")},
      {"escapes", R"({"kind":"notify","title":"\u003cb\u003e","action":"update"})",
       msg("notify", "", "<b>", "", "update")},
      {"invalid rules", R"({"kind":"ready","title":"x"})", std::nullopt, true},
      {"unknown kind", R"({"kind":"launch"})", std::nullopt, true},
      {"field too long", R"({"kind":"open","id":")" + std::string(129, 'a') + "\"}", std::nullopt,
       true},
      {"not json", "kind=open", std::nullopt},
      {"not an object", "[\"open\"]", std::nullopt},
      {"number field", R"({"kind":"open","id":5})", std::nullopt},
      {"invalid utf-8", "{\"kind\":\"notice-result\",\"body\":\"\xc3\x28\"}", std::nullopt},
      {"trailing garbage", R"({"kind":"open"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeMessage(c.line);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // The check runs both ways: a rule violation must be kInvalidMessage, and a parse failure
      // must not be.
      EXPECT_EQ(got.error().sameAs(kInvalidMessage()), c.invalid) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace kelvor::desktopbridge
