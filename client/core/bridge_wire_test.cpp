/*
 * Table-driven tests of the bridge's wire helpers: parsing a JSON call body into a method and an
 * argument array, framing server-sent events, accepting only requests whose Host and Origin name
 * the bridge itself, taking the secret out of a Bearer header, and injecting a JSON config script
 * into an HTML page. Each test runs a list of cases through one helper under SCOPED_TRACE, so a
 * failure names the input that caused it.
 */
#include "client/core/bridge_wire.h"

#include <gtest/gtest.h>

namespace kelvor::core {
namespace {

TEST(ParseBridgeCall, AcceptsCallsAndRefusesMalformedBodies) {
  // Each case gives a body and, when it should parse, the expected method and the args as marshal
  // writes them back.
  struct Case {
    std::string body;
    bool ok;
    std::string method;
    std::string args;  // marshalled, when ok
  };
  // The accepted cases show that surrounding whitespace and unknown keys are allowed, key order
  // does not matter, a missing args becomes an empty array and an empty method string still
  // parses. The refused ones cover empty or non-JSON text, trailing bytes, truncation, a top-level
  // array or string, a missing or non-string method, args given as an object, string or null, and
  // a method name holding a raw escaped byte.
  const Case cases[] = {
      {R"({"method":"Login","args":["u","p"]})", true, "Login", R"(["u","p"])"},
      {R"({"method":"Info","args":[]})", true, "Info", "[]"},
      {R"({"method":"Info"})", true, "Info", "[]"},
      {R"(  {"args":[true,1.5,null,{"a":[1]}],"method":"X","extra":1} )", true, "X",
       R"([true,1.5,null,{"a":[1]}])"},
      {R"({"method":"","args":[]})", true, "", "[]"},
      {"", false, "", ""},
      {"not json", false, "", ""},
      {R"({"method":"Info","args":[]} trailing)", false, "", ""},
      {R"({"method":"Info","args":[])", false, "", ""},
      {R"(["Info",[]])", false, "", ""},
      {R"("Info")", false, "", ""},
      {R"({"args":[]})", false, "", ""},
      {R"({"method":7,"args":[]})", false, "", ""},
      {R"({"method":null,"args":[]})", false, "", ""},
      {R"({"method":["Info"],"args":[]})", false, "", ""},
      {R"({"method":"Info","args":{}})", false, "", ""},
      {R"({"method":"Info","args":"a"})", false, "", ""},
      {R"({"method":"Info","args":null})", false, "", ""},
      {"{\"method\":\"In\xff\x66o\",\"args\":[]}", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto call = parseBridgeCall(c.body);
    // ASSERT ends the case on a wrong verdict, so the accessors below never read the wrong side of
    // the result; the error text is printed to explain an unexpected refusal.
    ASSERT_EQ(call.ok(), c.ok) << (call.ok() ? "" : call.error().message());
    if (!c.ok) {
      // rfind from position 0 can only match at the start, so this checks that every refusal
      // message begins with the "malformed call: " prefix.
      EXPECT_EQ(call.error().message().rfind("malformed call: ", 0), 0u);
      continue;
    }
    EXPECT_EQ(call->method, c.method);
    EXPECT_TRUE(call->args.is_array());
    // Comparing marshalled text checks that the args come back in compact form; the padded fourth
    // body, for example, comes back as [true,1.5,null,{"a":[1]}].
    EXPECT_EQ(marshal(call->args), c.args);
  }
}

TEST(EventFrame, WritesNameAndPayloadArray) {
  struct Case {
    std::string name;
    std::optional<std::string> payload;
    std::string frame;
  };
  // Each frame is an event line, then the payload wrapped in square brackets on data lines, then a
  // blank line that ends the event. In the fourth case each of \n, \r\n and a lone \r starts a new
  // data line, so the payload spreads over four data lines. In the fifth case the empty line
  // between 1 and 2 becomes an empty data line, not the blank line that would end the event.
  const Case cases[] = {
      {"status", std::string(R"({"state":"connected"})"),
       "event: status\ndata: [{\"state\":\"connected\"}]\n\n"},
      {"route-mode", std::string(R"("direct")"), "event: route-mode\ndata: [\"direct\"]\n\n"},
      // Browsers drop an event with empty data, so "no payload" is an empty array.
      {"loggedout", std::nullopt, "event: loggedout\ndata: []\n\n"},
      // Payload text over several lines stays one event; the receiver joins the lines.
      {"x", std::string("{\n\"a\":\r\n1\r}"),
       "event: x\ndata: [{\ndata: \"a\":\ndata: 1\ndata: }]\n\n"},
      {"x", std::string("1\n\n2"), "event: x\ndata: [1\ndata: \ndata: 2]\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // A present payload is passed as a pointer to its text and an absent one as nullptr, which
    // eventFrame writes as an empty array.
    EXPECT_EQ(eventFrame(c.name, c.payload ? &*c.payload : nullptr), c.frame);
  }
  // Names must be non-empty and hold no line break; the "a\nevent: b" case shows a name that would
  // otherwise write its own event line into the stream.
  EXPECT_TRUE(validEventName("apps-changed"));
  EXPECT_FALSE(validEventName(""));
  EXPECT_FALSE(validEventName("a\nevent: b"));
  EXPECT_FALSE(validEventName("a\r"));
}

TEST(CheckRequestOrigin, OnlyTheBridgesOwnHostAndOrigin) {
  using O = std::optional<std::string_view>;
  struct Case {
    O host;
    O origin;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:4711", std::nullopt, true},
      {"127.0.0.1:4711", "http://127.0.0.1:4711", true},
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"127.0.0.1", std::nullopt, false},
      {"127.0.0.1:4712", std::nullopt, false},
      {"localhost:4711", std::nullopt, false},
      {"evil.example:4711", std::nullopt, false},
      {"127.0.0.1:4711.evil.example", std::nullopt, false},
      {"127.0.0.1:4711", "http://evil.example", false},
      {"127.0.0.1:4711", "null", false},
      {"127.0.0.1:4711", "", false},
      {"127.0.0.1:4711", "https://127.0.0.1:4711", false},
      {"127.0.0.1:4711", "http://127.0.0.1:4712", false},
      {"127.0.0.1:4711", "http://localhost:4711", false},
      {"127.0.0.1:4711", "http://127.0.0.1:4711/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host.value_or("<none>")) + " / " +
                 std::string(c.origin.value_or("<none>")));
    EXPECT_EQ(checkRequestOrigin(c.host, c.origin, "127.0.0.1", 4711).ok(), c.ok);
  }
}

TEST(BearerToken, TakesTheSecretOfTheBearerScheme) {
  // Only the exact, case-sensitive "Bearer " prefix followed by at least one character yields a
  // token.
  EXPECT_EQ(bearerToken("Bearer abc"), std::optional<std::string_view>("abc"));
  EXPECT_EQ(bearerToken("Bearer "), std::nullopt);
  EXPECT_EQ(bearerToken("Basic abc"), std::nullopt);
  EXPECT_EQ(bearerToken("bearer abc"), std::nullopt);
  EXPECT_EQ(bearerToken(""), std::nullopt);
}

TEST(InjectBridgeConfig, PlacesAnHTMLSafeBlockAtTheMarker) {
  Json config = {{"secret", "s"}, {"note", "</script><script>alert(1)</script>"}};
  const std::string block =
      R"(<script id="kelvor-bridge" type="application/json">{"secret":"s","note":)"
      R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e"}</script>)";
  struct Case {
    std::string html;
    std::string want;
  };
  // The three cases give the placement rules: a <!--kelvor-bridge--> marker is replaced by the
  // block, without a marker the block goes just before </head>, and a page with no head gets the
  // block at its start.
  const Case cases[] = {
      {"<head><!--kelvor-bridge--><script src=\"bridge.js\"></script></head>",
       "<head>" + block + "<script src=\"bridge.js\"></script></head>"},
      {"<head><title>t</title></head><body></body>",
       "<head><title>t</title>" + block + "</head><body></body>"},
      {"<p>no head</p>", block + "<p>no head</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(injectBridgeConfig(c.html, config), c.want);
  }
}

}  // namespace
}  // namespace kelvor::core
