/*
 * Tests the loopback bridge end to end over HTTP. A fixture starts a real App and a Bridge with
 * the core operations plus a few test bodies, and each test talks to it through httplib clients or
 * raw socket exchanges. The tests cover the secret check on calls and the event stream, Host and
 * Origin checks, refusal of bodies from their headers alone, per-user admission, call answers and
 * errors, and the served page and its configuration. They also cover event order and delivery, the
 * stream cap and concurrent calls. Event streams are read through readEvents, which splits the
 * stream into named events.
 */
#include "client/core/bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client/core/core_ops.h"
#include "client/core/operations.h"
#include "internal/base/json.h"
#include "tests/shell/raw_peer.h"

namespace kelvor::core {
namespace {

using namespace std::chrono_literals;

// A bridge over a real App and a table with a few test bodies, served on a free loopback port.
class BridgeTest : public ::testing::Test {
 protected:
  // mkdtemp makes a fresh directory for each test from the XXXXXX template. The environment
  // variables below are pointed at it so that any location read from them falls inside it, and
  // TearDown removes it with everything under it.
  void SetUp() override {
    char tmpl[] = "/tmp/kelvor-bridge-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* var : {"LOCALAPPDATA", "APPDATA", "PROGRAMDATA", "TEMP"}) {
      ::setenv(var, dir_.c_str(), 1);
    }
    // The App is built before the bridge because the Bridge constructor takes a reference to it;
    // the executable path only names a file inside the test directory.
    AppConfig cfg;
    cfg.exe = dir_ + "/Kelvor.exe";
    app_ = std::make_unique<App>(std::move(cfg));

    // RedeemCreditCode echoes its first argument back as {"code": ...}, which lets tests check
    // that arguments and results pass through unchanged; Login fails only for the user name "bad".
    bindCoreOperations(ops_);
    ops_.bind("RedeemCreditCode", [](App&, const Json& args) -> Result<Json> {
      return Json{{"code", argString(args, 0)}};
    });
    ops_.bind("Login", [](App&, const Json& args) -> Result<Json> {
      if (argString(args, 0) == "bad") return Error::make("Wrong user name or password.");
      return noResult({});
    });
    // Answers only once `parallel` callers are inside at the same time.
    ops_.bind("Signup", [this](App&, const Json&) -> Result<Json> {
      std::unique_lock<std::mutex> lk(mu_);
      ++inside_;
      cv_.notify_all();
      if (!cv_.wait_for(lk, 10s, [&] { return inside_ >= parallel_; })) {
        return Error::make("callers were not served in parallel");
      }
      return Json(inside_);
    });

    // port() and secret() are only used after start(); the App is then handed the bridge so that
    // its emit reaches the open streams.
    bridge_ = std::make_unique<Bridge>(*app_, ops_);
    ASSERT_TRUE(bridge_->start().ok());
    app_->startup(bridge_.get());
  }

  // The App was given a pointer to the bridge in SetUp, so it is shut down before the bridge is
  // stopped and destroyed; remove_all takes an error_code so a leftover file cannot throw out of
  // TearDown.
  void TearDown() override {
    if (app_) app_->shutdown();
    if (bridge_) bridge_->stop();
    bridge_.reset();
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Each use makes a new client, so requests do not share a connection unless a test keeps one
  // client; the 5 second read timeout bounds how long a reader waits for an event that never
  // comes.
  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
    // Shorter than the stream's keep-alive comments, so a missing event ends a reader.
    c->set_read_timeout(5, 0);
    c->set_tcp_nodelay(true);
    return c;
  }

  // The one form the bridge accepts: the scheme Bearer, one space, then the secret exactly.
  httplib::Headers auth() { return {{"Authorization", "Bearer " + bridge_->secret()}}; }

  // Posts a call with exactly the given headers, so tests can drop or alter the Authorization
  // header; the one-argument overload adds the right secret.
  httplib::Result call(const std::string& body, httplib::Headers headers) {
    return client()->Post("/bridge/call", headers, body, "application/json");
  }
  httplib::Result call(const std::string& body) { return call(body, auth()); }

  // The Host value the bridge accepts: the literal loopback address and its port, not a name such
  // as localhost.
  std::string own() { return "127.0.0.1:" + std::to_string(bridge_->port()); }

  std::string dir_;
  std::unique_ptr<App> app_;
  OperationTable ops_;
  std::unique_ptr<Bridge> bridge_;

  // These are shared with the Signup body, which runs while the bridge serves a call: mu_ guards
  // inside_, and parallel_ is how many callers that body waits for.
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int parallel_ = 4;
};

// One event as the page's event source sees it.
struct Event {
  std::string name;
  std::string data;
  bool operator==(const Event&) const = default;
};

// Reads the event stream until `want` events arrived (or the stream ended).
// `opened`, when given, is set once the stream's first bytes arrived.
std::vector<Event> readEvents(httplib::Client& c, const std::string& secret, size_t want,
                              int* status, std::atomic<bool>* opened = nullptr) {
  // Bytes arrive in arbitrary pieces, so they collect in buf and a block is taken only once its
  // ending blank line has come; a partial block waits for the next piece.
  std::vector<Event> events;
  std::string buf;
  auto res = c.Get("/bridge/events?secret=" + secret, [&](const char* data, size_t n) {
    if (opened) *opened = true;
    buf.append(data, n);
    size_t end;
    // For example, the block "event: status\ndata: [{"n":1}]" yields the name status and the data
    // [{"n":1}]. Several data lines are joined without a separator, which for JSON split at line
    // breaks gives the same value.
    while ((end = buf.find("\n\n")) != std::string::npos) {
      std::string block = buf.substr(0, end);
      buf.erase(0, end + 2);
      Event ev;
      size_t pos = 0;
      while (pos <= block.size()) {
        size_t nl = block.find('\n', pos);
        std::string line =
            block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.rfind("event: ", 0) == 0) ev.name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) ev.data += line.substr(6);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      // Blocks without an event line, such as the stream's opening retry line or keep-alive
      // comments, are dropped, so only named events count toward want.
      if (!ev.name.empty()) events.push_back(ev);
    }
    // Returning false makes the client stop reading once want events have arrived, instead of
    // waiting on the still open stream.
    return events.size() < want;
  });
  *status = res ? res->status : -1;
  return events;
}

TEST_F(BridgeTest, WrongOrMissingSecretIs401) {
  const std::string body = R"({"method":"Info","args":[]})";
  // wrong differs from the secret only in its last character: a secret ending in '0' gets '1', any
  // other ending gets '0'. The length stays the same, so only the comparison of the characters can
  // reject it.
  std::string wrong = bridge_->secret();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // Every form but Bearer followed by the exact secret is refused, including the right secret with
  // one extra character, which shows the comparison covers the full length.
  const Case cases[] = {
      {"no header", {}, 401},
      {"empty bearer", {{"Authorization", "Bearer "}}, 401},
      {"wrong secret", {{"Authorization", "Bearer " + wrong}}, 401},
      {"secret with a suffix", {{"Authorization", "Bearer " + bridge_->secret() + "0"}}, 401},
      {"other scheme", {{"Authorization", "Basic " + bridge_->secret()}}, 401},
      {"bare secret", {{"Authorization", bridge_->secret()}}, 401},
      {"right secret", auth(), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call(body, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A refused call gets the same fixed body in every case, with no hint of which part was wrong.
    if (c.status == 401) {
      EXPECT_EQ(res->body, R"({"error":"unauthorized"})");
    }
  }

  struct StreamCase {
    std::string query;
    int status;
  };
  // The event stream takes the secret from the query string rather than a header; a missing, empty
  // or one-character-off value is each refused with 401.
  const StreamCase streams[] = {{"", 401}, {"?secret=", 401}, {"?secret=" + wrong, 401}};
  for (const auto& s : streams) {
    SCOPED_TRACE("events" + s.query);
    auto res = client()->Get("/bridge/events" + s.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, s.status);
  }
}

TEST_F(BridgeTest, ForeignHostOrOriginIsRefused) {
  const std::string port = std::to_string(bridge_->port());
  const std::string ownOrigin = "http://" + own();
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;  // for the page; calls answer 200 where the page does
  };
  // Only the plain request, whose Host is the loopback address and port, and the bridge's own http
  // origin are admitted. Another name for the same address, a missing or other port, an https
  // scheme and the null origin are each refused.
  const Case cases[] = {
      {"own host", {}, 200},
      {"own host and origin", {{"Origin", ownOrigin}}, 200},
      {"foreign host", {{"Host", "evil.example"}}, 403},
      {"foreign host, own port", {{"Host", "evil.example:" + port}}, 403},
      {"localhost", {{"Host", "localhost:" + port}}, 403},
      {"other port", {{"Host", "127.0.0.1:1"}}, 403},
      {"no port", {{"Host", "127.0.0.1"}}, 403},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
      {"https origin", {{"Origin", "https://" + own()}}, 403},
      {"localhost origin", {{"Origin", "http://localhost:" + port}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = client()->Get("/", c.headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, c.status);
    // A refused page must not carry the secret, since the page body is where the secret is
    // embedded.
    if (c.status == 403) {
      EXPECT_EQ(page->body.find(bridge_->secret()), std::string::npos);
    }

    // These are the same headers plus the right secret, so a 403 here comes from the Host or
    // Origin check alone and not from authentication.
    httplib::Headers h = c.headers;
    h.emplace("Authorization", "Bearer " + bridge_->secret());
    auto res = call(R"({"method":"Info","args":[]})", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);

    // The stream is requested only where it should be refused; an admitted stream stays open and
    // would hold this request until the read timeout.
    if (c.status == 403) {
      auto events = client()->Get("/bridge/events?secret=" + bridge_->secret(), c.headers);
      ASSERT_TRUE(events);
      EXPECT_EQ(events->status, 403);
    }
  }
}

// Whether a request goes on is settled from its headers: a body without a length, one over the
// limit, or one sent with a wrong secret is answered at once, while the client has sent none
// of it (a server that waited for the body would leave these answers empty).
TEST_F(BridgeTest, BodiesAreRefusedBeforeTheyAreRead) {
  const std::string host = "Host: " + own() + "\r\n";
  const std::string bearer = "Authorization: Bearer " + bridge_->secret() + "\r\n";
  std::string wrong = bridge_->secret();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Each request ends after its headers with no body bytes, so the expected status can only come
  // from the headers. Two different Content-Length values cannot be settled and give 400, and the
  // chunked page case shows the length rule covers every POST, not just calls.
  const Case cases[] = {
      {"chunked body",
       "POST /bridge/call HTTP/1.1\r\n" + host + bearer + "Transfer-Encoding: chunked\r\n\r\n",
       411},
      {"chunked body on the page",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 411},
      {"body over the limit",
       "POST /bridge/call HTTP/1.1\r\n" + host + bearer + "Content-Length: 10737418240\r\n\r\n",
       413},
      {"two lengths",
       "POST /bridge/call HTTP/1.1\r\n" + host + bearer +
           "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
       400},
      {"wrong secret",
       "POST /bridge/call HTTP/1.1\r\n" + host + "Authorization: Bearer " + wrong +
           "\r\nContent-Length: 100\r\n\r\n",
       401},
      {"no secret, waiting to continue",
       "POST /bridge/call HTTP/1.1\r\n" + host +
           "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n",
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = testing::rawExchange(bridge_->port(), c.request);
    EXPECT_EQ(testing::rawStatus(answer), c.status) << answer;
    // An interim 100 Continue would mean the server asked for the body before refusing it.
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  }
  // A call within the limit still goes through, and so does one that waits to continue.
  const std::string body = R"({"method":"Info","args":[]})";
  // This request carries its whole body and Connection: close, so the server ends the connection
  // after the 200 and the raw exchange can finish.
  std::string answer =
      testing::rawExchange(bridge_->port(), "POST /bridge/call HTTP/1.1\r\n" + host + bearer +
                                                "Content-Length: " + std::to_string(body.size()) +
                                                "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(testing::rawStatus(answer), 200) << answer;
}

// Another user of the machine gets nothing: not the page (it carries the secret), not a call
// even with the right secret, not the event stream. The desktop user named in the options is
// served like root.
TEST_F(BridgeTest, OnlyRootAndTheDesktopUserAreServed) {
  // Acting as another user needs root; without it the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t other = 65534;
  // The second bridge lists other as its desktop user while the fixture's bridge lists none, so
  // the same requests are expected to be refused there and served here.
  BridgeOptions withUser;
  withUser.users = {other};
  Bridge desktop(*app_, ops_, withUser);
  ASSERT_FALSE(desktop.start());
  for (Bridge* b : {bridge_.get(), &desktop}) {
    bool admitted = b == &desktop;
    SCOPED_TRACE(admitted ? "desktop user" : "another user");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(b->port()) + "\r\n";
    const std::string body = R"({"method":"Info","args":[]})";
    // The four requests are the page, an authorised call, the event stream and a chunked call; the
    // stream request has no Connection: close since an admitted stream stays open.
    std::vector<std::string> requests = {
        "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
        "POST /bridge/call HTTP/1.1\r\n" + host + "Authorization: Bearer " + b->secret() +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
            body,
        "GET /bridge/events?secret=" + b->secret() + " HTTP/1.1\r\n" + host + "\r\n",
        "POST /bridge/call HTTP/1.1\r\n" + host + "Authorization: Bearer " + b->secret() +
            "\r\nTransfer-Encoding: chunked\r\n\r\n",
    };
    auto answers = testing::exchangeAs(other, other, b->port(), requests);
    ASSERT_EQ(answers.size(), requests.size());
    // An admitted user gets 411 for the chunked call while a refused one gets 403, which shows the
    // user check comes before the body checks.
    const int want[] = {admitted ? 200 : 403, admitted ? 200 : 403, admitted ? 200 : 403,
                        admitted ? 411 : 403};
    for (size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(requests[i].substr(0, requests[i].find('\r')));
      EXPECT_EQ(testing::rawStatus(answers[i]), want[i]) << answers[i].substr(0, 200);
    }
    // Beyond the status, the bodies must show that a refused user got neither the secret in the
    // page, nor the application's record, nor the stream's opening retry line.
    EXPECT_EQ(answers[0].find(b->secret()) != std::string::npos, admitted);
    EXPECT_EQ(answers[1].find(R"("version":"1.6.1")") != std::string::npos, admitted);
    EXPECT_EQ(answers[2].find("retry: 1000") != std::string::npos, admitted);
  }
  // Root, this test's own user, is served by both.
  auto page = client()->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // desktop is a local Bridge and is stopped before it goes out of scope.
  desktop.stop();
}

TEST_F(BridgeTest, BadCallsAreRefusedWithTheirStatus) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Request faults get a 4xx. An unknown method is 404, matched case-sensitively (info is not
  // Info, and the empty name is unknown too). Unparsable JSON, wrong field types, a non-object
  // body and a wrong argument count are 400. For the empty and truncated bodies the decoder's text
  // is not fixed, so only its presence is checked.
  const Case cases[] = {
      {R"({"method":"NoSuchOperation","args":[]})", 404, "unknown method NoSuchOperation"},
      {R"({"method":"","args":[]})", 404, "unknown method "},
      {R"({"method":"info","args":[]})", 404, "unknown method info"},
      {"", 400, ""},
      {"{", 400, ""},
      {R"({"method":"Info","args":{}})", 400, "malformed call: \"args\" is not an array"},
      {R"({"method":1,"args":[]})", 400, "malformed call: \"method\" is not a string"},
      {R"([{"method":"Info","args":[]}])", 400, "malformed call: the body is not a JSON object"},
      {R"({"method":"Login","args":["u"]})", 400, "Login takes 2 arguments, not 1"},
      {R"({"method":"Info","args":[1]})", 400, "Info takes 0 arguments, not 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = call(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Every refusal still carries a JSON object with a string error, whatever its status.
    auto body = decodeDocument(res->body);
    ASSERT_TRUE(body.ok()) << res->body;
    ASSERT_TRUE((*body)["error"].is_string()) << res->body;
    if (!c.error.empty()) {
      EXPECT_EQ((*body)["error"], c.error);
    }
  }
}

TEST_F(BridgeTest, CallsAnswerTheOperationsResultOrError) {
  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"method":"RedeemCreditCode","args":["K-1<&>"]})",
       R"({"result":{"code":"K-1\u003c\u0026\u003e"}})"},
      {R"({"method":"Login","args":["u","p"]})", R"({"result":null})"},
      {R"({"method":"Login","args":["bad","p"]})", R"({"error":"Wrong user name or password."})"},
      {R"({"method":"SetRoute","args":[""]})", R"({"error":"not available yet"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = call(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->body, c.answer);
  }

  // Info is the real record of the application.
  auto res = call(R"({"method":"Info","args":[]})");
  ASSERT_TRUE(res);
  auto body = decodeDocument(res->body);
  ASSERT_TRUE(body.ok());
  // Info comes through toJson and must equal the App's own Info() field for field.
  EXPECT_EQ((*body)["result"], toJson(app_->Info()));
  EXPECT_EQ((*body)["result"]["version"], "1.6.1");

  // An argument of the wrong type is the operation's error, not a failed request.
  res = call(R"({"method":"Login","args":[1,2]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  body = decodeDocument(res->body);
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE((*body)["error"].is_string());
}

TEST_F(BridgeTest, ServesThePageWithItsConfiguration) {
  auto page = client()->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  // The configuration block carries the secret and every operation with its argument count.
  const std::string open = R"(<script id="kelvor-bridge" type="application/json">)";
  // The block is cut out between its opening tag and the next </script>. Its JSON decodes because
  // the config is written HTML-safe and so cannot contain that end tag.
  size_t at = page->body.find(open);
  ASSERT_NE(at, std::string::npos);
  size_t end = page->body.find("</script>", at);
  auto config = decodeDocument(page->body.substr(at + open.size(), end - at - open.size()));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ((*config)["secret"], bridge_->secret());
  // Every name in the operation table must appear with its arity in the configuration.
  for (const auto& name : ops_.names()) {
    SCOPED_TRACE(name);
    EXPECT_EQ((*config)["operations"][name], ops_.arity(name));
  }
  EXPECT_NE(page->body.find(R"(<script src="bridge.js">)"), std::string::npos);
  // /index.html serves the same page, with the same secret, as /.
  EXPECT_EQ(client()->Get("/index.html")->body, page->body);

  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  // Static files get their text types, while an unknown file and a path climbing out with .. both
  // get a JSON 404.
  const Case cases[] = {
      {"/bridge.js", 200, "text/javascript; charset=utf-8"},
      {"/app-ui.js", 200, "text/javascript; charset=utf-8"},
      {"/styles.css", 200, "text/css; charset=utf-8"},
      {"/missing.js", 404, "application/json; charset=utf-8"},
      {"/../index.html", 404, "application/json; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client()->Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    // A script can be loaded by any site's page, so no script may carry the secret.
    EXPECT_EQ(res->body.find(bridge_->secret()), std::string::npos);
  }
}

TEST_F(BridgeTest, EventsArriveInOrderAtEveryStream) {
  constexpr int kStreams = 3;
  constexpr int kEvents = 200;
  std::vector<Event> want;
  // Every tenth event (i = 9, 19, ...) is a loggedout without payload, framed as data []. The
  // others carry {"n": i}; for example i = 0 gives [{"n":0}]. Any loss or reordering therefore
  // shows in the comparison.
  for (int i = 0; i < kEvents; ++i) {
    if (i % 10 == 9) {
      want.push_back({"loggedout", "[]"});
    } else {
      want.push_back({"status", "[{\"n\":" + std::to_string(i) + "}]"});
    }
  }

  std::vector<std::vector<Event>> got(kStreams);
  std::vector<int> status(kStreams, 0);
  std::vector<std::thread> readers;
  for (int s = 0; s < kStreams; ++s) {
    readers.emplace_back([&, s] {
      auto c = client();
      got[s] = readEvents(*c, bridge_->secret(), want.size(), &status[s]);
    });
  }
  // Emitting waits until all readers are registered, so no stream can miss the first events; the
  // 10 second deadline turns a hang into a failed assertion.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (bridge_->streamCount() < kStreams && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(bridge_->streamCount(), static_cast<size_t>(kStreams));

  // Emitted from two threads in turn, through the App as the back end does.
  std::thread other;
  for (int i = 0; i < kEvents; ++i) {
    auto send = [&, i] {
      if (want[i].name == "loggedout") {
        app_->emit("loggedout");
      } else {
        app_->emit("status", Json{{"n", i}});
      }
    };
    // Odd events come from a new thread that is joined before the next event. Emits still happen
    // one after another, but from two different threads, so the test checks order across threads
    // rather than contention.
    if (i % 2) {
      other = std::thread(send);
      other.join();
    } else {
      send();
    }
  }
  // Readers return after want events, and each stream must then hold the same 200 events in the
  // same order.
  for (auto& r : readers) r.join();
  for (int s = 0; s < kStreams; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(got[s], want);
  }
}

TEST_F(BridgeTest, StopEndsOpenStreams) {
  int status = 0;
  std::vector<Event> got;
  std::thread reader([&] {
    auto c = client();
    // A want of 1000 cannot be reached, so the reader returns only when the stream ends or the
    // read times out.
    got = readEvents(*c, bridge_->secret(), 1000, &status);
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (bridge_->streamCount() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The event is emitted after the stream is registered, so the reader must have it before the
  // stop.
  app_->emit("status", Json{{"n", 1}});
  auto started = std::chrono::steady_clock::now();
  // stop() must close the open stream. The reader returns well within 5 seconds, with status 200
  // because the stream had begun, and with only the one event emitted before the stop.
  bridge_->stop();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Event{"status", "[{\"n\":1}]"}));
}

// A notice clicked while the window is hidden shows the window and then names what to open;
// the page of the shown window subscribes only later, and still gets it. A page that was there
// all along gets it as it happens, and only once.
TEST_F(BridgeTest, DesktopOpenWhileHiddenReachesTheNextPage) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // window commands and "open" (the event), in order
    bool kept;
  };
  // kept says whether the desktop-open event is held for the next page: only when it was emitted
  // while the window was hidden and no page subscribed after the window came back. Minimising
  // alone does not keep it, nor does an event emitted before hiding.
  const Case cases[] = {
      {"hidden, shown, then the event", {"hide", "unminimize", "show", "open"}, true},
      {"hidden, the event, then shown", {"hide", "open", "show"}, true},
      {"never hidden", {"open"}, false},
      {"minimised only", {"minimize", "unminimize", "open"}, false},
      {"the page came back before the event", {"hide", "show", "page", "open"}, false},
      {"the event, then hidden", {"open", "hide", "show"}, false},
  };
  // A page: reads `want` events from a stream of its own; returns once it is subscribed.
  struct Page {
    std::atomic<bool> opened{false};
    std::vector<Event> got;
    std::thread reader;
  };
  // Starts a reader for want events on its own connection and returns once the first bytes have
  // arrived, so the page is subscribed before anything is emitted after it; after 10 seconds it
  // returns anyway.
  auto open = [&](Bridge& b, Page& p, size_t want) {
    p.reader = std::thread([&, want] {
      int status = 0;
      httplib::Client c("127.0.0.1", b.port());
      c.set_read_timeout(5, 0);
      p.got = readEvents(c, b.secret(), want, &status, &p.opened);
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!p.opened && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own bridge, so window state and any held event start fresh.
    Bridge b(*app_, ops_);
    ASSERT_TRUE(b.start().ok());
    // The payload is the JSON string "inbox", framed as data ["inbox"].
    const std::string inbox = marshal(Json("inbox"));
    Page earlier;
    for (const auto& step : c.before) {
      if (step == "hide") b.hide();
      if (step == "show") b.show();
      if (step == "minimize") b.minimize();
      if (step == "unminimize") b.unminimize();
      if (step == "open") b.emit("desktop-open", &inbox);
      // The page step subscribes a page that wants one event; in its case that is the
      // desktop-open, delivered as it happens, and the page is joined below.
      if (step == "page") open(b, earlier, 1);
    }
    // The next page: what it gets first, then a marker.
    const std::string one = marshal(Json{{"n", 1}}), two = marshal(Json{{"n", 2}});
    Page next;
    // The next page wants the held event plus the marker when one is kept, otherwise just the
    // marker, so an event held wrongly or lost shows up in its list.
    open(b, next, c.kept ? 2 : 1);
    b.emit("status", &one);
    next.reader.join();
    if (earlier.reader.joinable()) earlier.reader.join();
    std::vector<Event> want;
    if (c.kept) want.push_back({"desktop-open", "[\"inbox\"]"});
    want.push_back({"status", "[{\"n\":1}]"});
    EXPECT_EQ(next.got, want);
    // Only once: a later page starts without it.
    b.show();
    Page later;
    open(b, later, 1);
    b.emit("status", &two);
    later.reader.join();
    EXPECT_EQ(later.got, (std::vector<Event>{{"status", "[{\"n\":2}]"}}));
    b.stop();
  }
}

// Streams hold a worker thread each, so their number is capped and calls keep being served.
TEST_F(BridgeTest, StreamsBeyondTheCapAreRefusedAndCallsGoOn) {
  // A cap of two streams with four worker threads leaves threads free for calls while both streams
  // are open.
  BridgeOptions options;
  options.maxStreams = 2;
  options.threads = 4;
  Bridge small(*app_, ops_, options);
  ASSERT_TRUE(small.start().ok());
  std::vector<std::thread> readers;
  std::vector<size_t> received(2, 0);
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", small.port());
      c.set_read_timeout(5, 0);
      int status = 0;
      received[i] = readEvents(c, small.secret(), 1, &status).size();
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (small.streamCount() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(small.streamCount(), 2u);
  httplib::Client c("127.0.0.1", small.port());
  // A third stream over the cap gets 503 at once, and a call on the same client still gets 200.
  auto third = c.Get("/bridge/events?secret=" + small.secret());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  auto res = c.Post("/bridge/call", {{"Authorization", "Bearer " + small.secret()}},
                    R"({"method":"Info","args":[]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // An event without payload ends both readers, each with want 1, so each should count exactly
  // one.
  small.emit("status", nullptr);
  for (auto& r : readers) r.join();
  EXPECT_EQ(received, std::vector<size_t>({1, 1}));
}

TEST_F(BridgeTest, ConcurrentCallsFromSeveralClientsAreAllServed) {
  constexpr int kClients = 8;
  constexpr int kCalls = 50;
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      auto c = client();
      c->set_keep_alive(t % 2 == 0);  // both fresh and reused connections
      for (int i = 0; i < kCalls; ++i) {
        // Each code is unique per client and call, for example 3-17, so an answer sent to the
        // wrong caller fails the exact body match.
        std::string code = std::to_string(t) + "-" + std::to_string(i);
        auto res = c->Post("/bridge/call", auth(),
                           R"({"method":"RedeemCreditCode","args":[")" + code + "\"]}",
                           "application/json");
        if (res && res->status == 200 && res->body == R"({"result":{"code":")" + code + "\"}}") {
          ++served;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  // All 8 × 50 = 400 calls must have matched.
  EXPECT_EQ(served.load(), kClients * kCalls);

  // Calls run side by side: each of these answers only once all of them are inside.
  std::vector<std::string> answers(parallel_);
  std::vector<std::thread> callers;
  // Four Signup callers run at once. If the bridge served them one at a time, the first would time
  // out with an error and its answer would not start with {"result":.
  for (int i = 0; i < parallel_; ++i) {
    callers.emplace_back([&, i] {
      auto res = call(R"({"method":"Signup","args":["u","p","c"]})");
      answers[i] = res ? res->body : "no answer";
    });
  }
  for (auto& c : callers) c.join();
  for (const auto& a : answers) EXPECT_EQ(a.rfind(R"({"result":)", 0), 0u) << a;
}

}  // namespace
}  // namespace kelvor::core
