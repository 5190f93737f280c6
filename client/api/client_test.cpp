/*
 * Exercises the service client against local TLS test servers: failover from the shared endpoint
 * index, the health-check rules, key pinning, status and redirect handling, request headers,
 * answer size limits, cancellation and the tunnel-first account fetch. Each test shortens the
 * transport limits in SetUp, and TearDown restores the defaults and an empty server record, so a
 * test sees only the servers it points the client at. Most tests are table-driven. Each server
 * records what arrived, so a test can prove a request was sent or was never sent.
 */
#include "client/api/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/api/account.h"
#include "client/api/server_info.h"
#include "client/api/testserver.h"

namespace kelvor::api {
namespace {

using testing::TestServer;
using namespace std::chrono_literals;

// Built once on first use and shared by every test, so all servers and pins in the file agree.
const dev::tlsIdentity& identity() {
  static dev::tlsIdentity id = dev::makeIdentity().value();
  return id;
}
// A separately made identity, for servers whose key must fail the pin check.
const dev::tlsIdentity& otherIdentity() {
  static dev::tlsIdentity id = dev::makeIdentity().value();
  return id;
}

class ClientTest : public ::testing::Test {
 protected:
  // Short enough that a dead or stalled endpoint fails a test quickly; setLimitsForTest also drops
  // the kept connections, so no connection from an earlier test is reused.
  void SetUp() override {
    clientLimits l;
    l.health = 1500ms;
    l.request = 3000ms;
    l.connect = 2000ms;
    setLimitsForTest(l);
  }
  // The next test starts with default limits and no endpoints or pin.
  void TearDown() override {
    setLimitsForTest(clientLimits{});
    setServersForTest(serverInfo{});
  }
  // Points the pool at the servers (first is "api", the rest "apis").
  void usePool(const std::vector<TestServer*>& list, std::string pin = identity().pin) {
    // The pin defaults to that of the shared identity, which every server made here presents, so
    // the pool is reachable unless a caller passes another pin.
    serverInfo info;
    info.API = list[0]->base();
    for (size_t i = 1; i < list.size(); ++i) info.APIs.push_back(list[i]->base());
    info.Pin = std::move(pin);
    setServersForTest(info);
  }
};

void answerJSON(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_content(body, "application/json");
}

// With four endpoints and a chosen shared index, health checks run from the index modulo 4 onward.
// The first healthy endpoint gets the single POST, and the index is left on it. With none healthy,
// the error is the unreachable one and the index is unchanged.
TEST_F(ClientTest, FailoverOrderStartsAtTheSharedIndex) {
  struct Case {
    const char* name;
    uint32_t index;
    std::vector<int> healthy;  // endpoints whose health answer is {"ok": true}
    std::vector<int> order;    // endpoints asked for their health, in order
    int served;                // endpoint that got the real request, -1 for none
    uint32_t indexAfter;
  };
  // In the wrap case, 6 % 4 = 2, so endpoint 2 is asked first and is unhealthy; endpoint 3 then
  // serves. In the third case endpoint 0 is healthy too, but it is never asked because 3 answers
  // first.
  const std::vector<Case> cases = {
      {"index 3, none healthy", 3, {}, {3, 0, 1, 2}, -1, 3},
      {"index 3, endpoint 1 healthy", 3, {1}, {3, 0, 1}, 1, 1},
      {"index 3 is healthy", 3, {3, 0}, {3}, 3, 3},
      {"index beyond the list wraps", 6, {3}, {2, 3}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards order, which all four servers' health handlers append to.
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::unique_ptr<TestServer>> servers;
    for (int i = 0; i < 4; ++i) {
      servers.push_back(std::make_unique<TestServer>(identity()));
      bool healthy = std::find(c.healthy.begin(), c.healthy.end(), i) != c.healthy.end();
      // i and healthy are captured by value because they change with each pass of the loop; mu and
      // order are shared by reference.
      servers[i]->on("GET", "/api/health", [&, i, healthy](const auto&, auto& res) {
        std::lock_guard lk(mu);
        order.push_back(i);
        answerJSON(res, healthy ? R"({"ok":true})" : R"({"ok":false})");
      });
      // The answer names the endpoint, so out shows which one served.
      servers[i]->on("POST", "/api/login", [i](const auto&, auto& res) {
        answerJSON(res, "{\"served\":" + std::to_string(i) + "}");
      });
    }
    usePool({servers[0].get(), servers[1].get(), servers[2].get(), servers[3].get()});
    // Sets the shared index directly; call reads it modulo the list size.
    endpointIndex().store(c.index);
    Json body = {{"username", "u"}}, out;
    Error err = call(Context(), "POST", "/api/login", "", &body, &out);
    EXPECT_EQ(order, c.order);
    if (c.served < 0) {
      EXPECT_TRUE(err.sameAs(errUnreachable())) << err.message();
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(out["served"], c.served);
    }
    EXPECT_EQ(endpointIndex().load(), c.indexAfter);
    for (int i = 0; i < 4; ++i) {
      bool posted = false;
      // Confirms on the server side that the POST reached exactly the endpoint that served and no
      // other.
      for (auto& r : servers[i]->arrived()) posted |= r.path == "/api/login";
      EXPECT_EQ(posted, i == c.served) << "endpoint " << i;
    }
  }
}

// Only a 200 JSON object whose ok is the boolean true counts as healthy. Every answer here fails
// that test, including a 503 that carries ok true, so the call moves on to the second endpoint and
// stores its index, 1.
TEST_F(ClientTest, UnhealthyAnswersAreSkipped) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"ok false", 200, R"({"ok":false})"},         {"ok missing", 200, R"({})"},
      {"ok not a boolean", 200, R"({"ok":"yes"})"}, {"not JSON", 200, "healthy"},
      {"server error", 503, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer bad(identity()), good(identity());
    bad.on("GET", "/api/health",
           [&](const auto&, auto& res) { answerJSON(res, c.body, c.status); });
    good.on("GET", "/api/health",
            [](const auto&, auto& res) { answerJSON(res, R"({"ok":true})"); });
    good.on("GET", "/api/plan", [](const auto&, auto& res) { answerJSON(res, R"({"p":1})"); });
    usePool({&bad, &good});
    Json out;
    ASSERT_FALSE(call(Context(), "GET", "/api/plan", "t", nullptr, &out));
    EXPECT_EQ(out["p"], 1);
    EXPECT_EQ(endpointIndex().load(), 1u);
  }
}

// The stopped server's refused connection fails only its health check, which skips it; it does not
// fail the call, which still reaches the live endpoint.
TEST_F(ClientTest, DeadEndpointIsSkipped) {
  TestServer dead(identity()), good(identity());
  dead.stop();
  good.on("GET", "/api/health", [](const auto&, auto& res) { answerJSON(res, R"({"ok":true})"); });
  good.on("GET", "/api/me", [](const auto&, auto& res) { answerJSON(res, R"({"username":"a"})"); });
  usePool({&dead, &good});
  Json out;
  ASSERT_FALSE(call(Context(), "GET", "/api/me", "t", nullptr, &out));
  EXPECT_EQ(out["username"], "a");
}

TEST_F(ClientTest, FailureAfterPassingHealthCheckMovesTheIndexOn) {
  std::vector<std::unique_ptr<TestServer>> s;
  for (int i = 0; i < 3; ++i) s.push_back(std::make_unique<TestServer>(identity()));
  // Endpoint 1 passes its health check and then goes away before the real request: the
  // answer closes the connection and the listener is already closed.
  s[1]->on("GET", "/api/health", [&](const auto&, auto& res) {
    // Closing the listener inside the handler, together with Connection: close, leaves the real
    // request no kept connection to reuse and no listener to open a new one.
    s[1]->stopListening();
    res.set_header("Connection", "close");
    answerJSON(res, R"({"ok":true})");
  });
  for (int i : {0, 2}) {
    s[i]->on("GET", "/api/health",
             [](const auto&, auto& res) { answerJSON(res, R"({"ok":true})"); });
    s[i]->on("POST", "/api/report", [](const auto&, auto& res) { answerJSON(res, "{}"); });
  }
  usePool({s[0].get(), s[1].get(), s[2].get()});
  // Starts at endpoint 1 so that it is the first to pass its health check.
  endpointIndex().store(1);
  Json body = {{"route", "a>b"}};
  Error err = call(Context(), "POST", "/api/report", "t", &body, nullptr);
  EXPECT_TRUE(err.sameAs(errUnreachable())) << err.message();
  // After the unreachable real request, call moved the index to (1 + 1) % 3 = 2.
  EXPECT_EQ(endpointIndex().load(), 2u);
  // Not repeated elsewhere.
  EXPECT_TRUE(s[0]->arrived().empty());
  EXPECT_TRUE(s[2]->arrived().empty());
  // The next call starts at the following endpoint.
  ASSERT_FALSE(call(Context(), "POST", "/api/report", "t", &body, nullptr));
  // The second call starts at endpoint 2: its health check and then the POST give two arrivals,
  // while endpoint 0 is never touched.
  ASSERT_EQ(s[2]->arrived().size(), 2u);
  EXPECT_EQ(s[2]->arrived()[0].path, "/api/health");
  EXPECT_TRUE(s[0]->arrived().empty());
}

// Only a server presenting the key behind the pin receives the login and its body. A server with
// another key, an empty pin (refused before any connection) or a pin string with a second pin
// joined on all give the unreachable error, with nothing arriving.
TEST_F(ClientTest, PinDecidesWhichServerIsReached) {
  struct Case {
    const char* name;
    const dev::tlsIdentity* serverKey;
    std::string pin;
    bool reached;
  };
  const std::vector<Case> cases = {
      {"pinned key", &identity(), identity().pin, true},
      {"another key", &otherIdentity(), identity().pin, false},
      {"empty pin", &identity(), "", false},
      {"pin list smuggled in", &otherIdentity(), identity().pin + ";sha256//" + otherIdentity().pin,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv(*c.serverKey);
    srv.on("POST", "/api/login",
           [](const auto&, auto& res) { answerJSON(res, R"({"token":"t"})"); });
    serverInfo info;
    info.API = srv.base();
    info.Pin = c.pin;
    setServersForTest(info);
    Json body = {{"username", "u"}, {"password", "secret password"}}, out;
    Error err = call(Context(), "POST", "/api/login", "", &body, &out);
    if (c.reached) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(srv.bodies(), std::vector<std::string>{marshal(body)});
    } else {
      EXPECT_TRUE(err.sameAs(errUnreachable())) << err.message();
      EXPECT_TRUE(srv.arrived().empty());
      EXPECT_TRUE(srv.bodies().empty());
    }
  }
}

// A 401 becomes the unauthorized error only when a token was sent; otherwise the service's own
// error text is returned. POST redirects come back as service errors while GET follows them. A
// redirect loop ends as unreachable once the redirect limit is hit. A missing or non-string error
// text gives the numbered fallback.
TEST_F(ClientTest, AnswersAndErrors) {
  TestServer srv(identity());
  srv.on("GET", "/api/me", [](const httplib::Request& req, auto& res) {
    answerJSON(res, R"({"error":"Invalid session."})", 401);
  });
  srv.on("POST", "/api/login", [](const auto&, auto& res) {
    answerJSON(res, R"({"error":"Wrong username or password."})", 401);
  });
  srv.on("POST", "/api/redirect", [](const auto&, auto& res) {
    res.status = 302;
    res.set_header("Location", "/api/target");
  });
  srv.on("POST", "/api/redirect-text", [](const auto&, auto& res) {
    res.set_header("Location", "/api/target");
    answerJSON(res, R"({"error":"Moved."})", 302);
  });
  srv.on("GET", "/api/redirect", [](const auto&, auto& res) {
    res.status = 302;
    res.set_header("Location", "/api/target");
  });
  srv.on("GET", "/api/loop", [](const auto&, auto& res) {
    res.status = 302;
    res.set_header("Location", "/api/loop");
  });
  srv.on("GET", "/api/target", [](const auto&, auto& res) { answerJSON(res, R"({"t":1})"); });
  srv.on("POST", "/api/target", [](const auto&, auto& res) { answerJSON(res, R"({"t":1})"); });
  srv.on("GET", "/api/boom", [](const auto&, auto& res) { answerJSON(res, "oops", 500); });
  srv.on("GET", "/api/error-number",
         [](const auto&, auto& res) { answerJSON(res, R"({"error":5})", 400); });
  srv.on("GET", "/api/plan",
         [](const auto&, auto& res) { answerJSON(res, R"({"routes":[]} and then some text)"); });
  srv.on("GET", "/api/bad", [](const auto&, auto& res) { answerJSON(res, "{\"a\":"); });

  struct Case {
    const char* name;
    std::string method, path, token;
    std::string wantErr;  // "" for success; "unauthorized" checked by identity
    Json wantOut;
  };
  // The plan answer carries text after its first JSON value; ordinary answers take that first
  // value and ignore the rest. A truncated object must fail to decode without looking like the
  // unreachable error.
  const std::vector<Case> cases = {
      {"401 with a token", "GET", "/api/me", "tok", "unauthorized", nullptr},
      {"401 without a token", "POST", "/api/login", "", "Wrong username or password.", nullptr},
      {"POST redirect is returned", "POST", "/api/redirect", "tok", "Server error (302).", nullptr},
      {"POST redirect with text", "POST", "/api/redirect-text", "tok", "Moved.", nullptr},
      {"GET redirect is followed", "GET", "/api/redirect", "tok", "", Json{{"t", 1}}},
      {"redirect loop", "GET", "/api/loop", "", "unreachable", nullptr},
      {"error without text", "GET", "/api/boom", "", "Server error (500).", nullptr},
      {"error text of the wrong type", "GET", "/api/error-number", "", "Server error (400).",
       nullptr},
      {"trailing text after a plan", "GET", "/api/plan", "tok", "",
       Json{{"routes", Json::array()}}},
      {"truncated JSON", "GET", "/api/bad", "", "syntax", nullptr},
  };
  // Fields in order: the base address, no further addresses, the pin and an empty last field.
  serverInfo info{srv.base(), {}, identity().pin, ""};
  setServersForTest(info);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json out;
    // No case sends a body, so the POST cases go out with an empty one.
    Error err = call(Context(), c.method, c.path, c.token, nullptr, &out);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(out, c.wantOut);
    } else if (c.wantErr == "unauthorized") {
      EXPECT_TRUE(err.sameAs(errUnauthorized())) << err.message();
    } else if (c.wantErr == "unreachable") {
      EXPECT_TRUE(err.sameAs(errUnreachable())) << err.message();
    } else if (c.wantErr == "syntax") {
      EXPECT_TRUE(err);
      EXPECT_FALSE(err.sameAs(errUnreachable()));
    } else {
      EXPECT_EQ(err.message(), c.wantErr);
      EXPECT_FALSE(err.sameAs(errUnauthorized()));
    }
  }
  // The POST redirects were not followed.
  int postTargets = 0;
  for (auto& r : srv.arrived()) postTargets += r.method == "POST" && r.path == "/api/target";
  EXPECT_EQ(postTargets, 0);
}

TEST_F(ClientTest, HeadersAndBody) {
  TestServer srv(identity());
  srv.on("POST", "/api/device", [](const auto&, auto& res) { answerJSON(res, "{}"); });
  srv.on("GET", "/api/plan", [](const auto&, auto& res) { answerJSON(res, "{}"); });
  setServersForTest(serverInfo{srv.base(), {}, identity().pin, ""});
  Json body = {{"public_key", "k"}, {"name", "<pc&>"}};
  ASSERT_FALSE(callAt(Context(), srv.base(), "POST", "/api/device", "tok", &body, nullptr));
  ASSERT_FALSE(callAt(Context(), srv.base(), "GET", "/api/plan", "", nullptr, nullptr));
  auto seen = srv.arrived();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[1].authorization, "");
  EXPECT_EQ(seen[1].contentType, "application/json");
  EXPECT_EQ(srv.bodies()[0], R"({"public_key":"k","name":"\u003cpc\u0026\u003e"})");
  EXPECT_EQ(srv.bodies()[1], "");
}

// Two calls on one thread, each a health check followed by the request. Endpoint a is expected to
// receive all four requests from one client port, which shows the pooled handle kept its
// connection.
TEST_F(ClientTest, HealthCheckAndRequestShareOneConnection) {
  TestServer a(identity()), b(identity());
  for (TestServer* s : {&a, &b}) {
    s->on("GET", "/api/health", [](const auto&, auto& res) { answerJSON(res, R"({"ok":true})"); });
    s->on("GET", "/api/me", [](const auto&, auto& res) { answerJSON(res, "{}"); });
  }
  usePool({&a, &b});
  ASSERT_FALSE(call(Context(), "GET", "/api/me", "t", nullptr, nullptr));
  ASSERT_FALSE(call(Context(), "GET", "/api/me", "t", nullptr, nullptr));
  auto seen = a.arrived();
  ASSERT_EQ(seen.size(), 4u);
  for (auto& r : seen) EXPECT_EQ(r.remotePort, seen[0].remotePort) << r.path;
}

// Only the release path is capped at 32768 bytes and decoded as a whole document. An announced
// length over the cap is refused from the headers; a chunked answer is stopped by the body count
// at byte 32769. Trailing text fails to decode.
TEST_F(ClientTest, ReleaseManifestSizeAndDocumentRules) {
  TestServer srv(identity());
  std::string body;
  bool chunked = false;
  srv.on("GET", "/api/releases/latest", [&](const auto&, httplib::Response& res) {
    if (!chunked) {
      answerJSON(res, body);
      return;
    }
    // Chunked output in 1000-byte writes announces no length, so only the running body count can
    // catch the overflow.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      for (size_t off = 0; off < body.size(); off += 1000) {
        sink.write(body.data() + off, std::min<size_t>(1000, body.size() - off));
      }
      sink.done();
      return true;
    });
  });
  setServersForTest(serverInfo{srv.base(), {}, identity().pin, ""});
  // A JSON document padded with blanks to an exact size.
  auto sized = [](size_t n, const std::string& tail = "") {
    std::string s = R"({"manifest":"m"})" + tail;
    s.append(n - s.size(), ' ');
    return s;
  };
  struct Case {
    const char* name;
    std::string body;
    bool chunked;
    std::string wantErr;  // "" success, "decode" any decoding error
  };
  const std::vector<Case> cases = {
      {"exactly 32768 bytes", sized(32768), false, ""},
      {"32769 bytes announced", sized(32769), false, "Release response is too large."},
      {"exactly 32768 bytes unannounced", sized(32768), true, ""},
      {"32769 bytes unannounced", sized(32769), true, "Release response is too large."},
      {"trailing text", sized(100, " trailing"), false, "decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    body = c.body;
    chunked = c.chunked;
    Json out;
    Error err = call(Context(), "GET", "/api/releases/latest", "", nullptr, &out);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(out["manifest"], "m");
    } else if (c.wantErr == "decode") {
      EXPECT_TRUE(err);
      EXPECT_FALSE(err.sameAs(errUnreachable()));
    } else {
      EXPECT_EQ(err.message(), c.wantErr);
    }
  }
}

// Every other answer has a limit of its own (the default, 4 MiB), whether its length is
// announced or not and whatever its status: nothing a server sends can fill the memory.
TEST_F(ClientTest, EveryAnswerHasASizeLimit) {
  TestServer srv(identity());
  std::string body;
  bool chunked = false;
  int status = 200;
  srv.on("GET", "/api/plan", [&](const auto&, httplib::Response& res) {
    res.status = status;
    if (!chunked) {
      answerJSON(res, body);
      return;
    }
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      for (size_t off = 0; off < body.size(); off += 65536) {
        // Stops at the first failed write, so the far-over case does not keep streaming after the
        // client gives up.
        if (!sink.write(body.data() + off, std::min<size_t>(65536, body.size() - off))) break;
      }
      sink.done();
      return true;
    });
  });
  setServersForTest(serverInfo{srv.base(), {}, identity().pin, ""});
  const size_t limit = limits().maxAnswer;
  // The case sizes are derived from the default limit, so the test fails early if that limit
  // changes.
  ASSERT_EQ(limit, 4u << 20);
  auto sized = [](size_t n) {
    std::string s = R"({"error":"e","routes":[]})";
    s.append(n - s.size(), ' ');
    return s;
  };
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    int status;
    std::string wantErr;
  };
  const std::string tooLarge = "Service response is too large.";
  // The size check comes before the status is read, so a 500 whose body is over the limit gives
  // the size error rather than a service error.
  const Case cases[] = {
      {"at the limit", limit, false, 200, ""},
      {"at the limit unannounced", limit, true, 200, ""},
      {"one byte over, announced", limit + 1, false, 200, tooLarge},
      {"one byte over, unannounced", limit + 1, true, 200, tooLarge},
      {"far over, unannounced", 2 * limit, true, 200, tooLarge},
      {"error body over the limit", limit + 1, false, 500, tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    body = sized(c.size);
    chunked = c.chunked;
    status = c.status;
    Json out;
    // Calls callAt directly, so no health check request takes part.
    Error err = callAt(Context(), srv.base(), "GET", "/api/plan", "tok", nullptr, &out);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_TRUE(out["routes"].is_array());
    } else {
      EXPECT_EQ(err.message(), c.wantErr);
    }
  }
}

// A cancel after 100 ms must end a request the server holds for 1500 ms, and the result is the
// context's own error. A 200 ms deadline likewise yields the deadline error rather than the
// unreachable one.
TEST_F(ClientTest, CallerContextEndsTheRequest) {
  TestServer srv(identity());
  srv.on("GET", "/api/plan", [](const auto&, auto& res) {
    std::this_thread::sleep_for(1500ms);
    answerJSON(res, "{}");
  });
  setServersForTest(serverInfo{srv.base(), {}, identity().pin, ""});

  auto [cctx, cancel] = withCancel(Context());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = call(cctx, "GET", "/api/plan", "t", nullptr, nullptr);
  canceller.join();
  EXPECT_TRUE(err.sameAs(kCanceled())) << err.message();
  // 1400 ms is below the server's 1500 ms delay, so passing shows the transfer was aborted and not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);

  auto [dctx, dcancel] = withTimeout(Context(), 200ms);
  err = call(dctx, "GET", "/api/plan", "t", nullptr, nullptr);
  dcancel();
  EXPECT_TRUE(err.sameAs(kDeadlineExceeded())) << err.message();
}

// The server sends 10 of the 100 bytes it announced and then stalls. With the request limit at 500
// ms the transfer times out, and since the caller's context never ended, the result is the
// unreachable error.
TEST_F(ClientTest, StalledBodyEndsAtTheRequestLimit) {
  TestServer srv(identity());
  std::atomic<bool> release{false};
  srv.on("GET", "/api/plan", [&](const auto&, httplib::Response& res) {
    res.set_content_provider(100, "application/json",
                             [&](size_t off, size_t, httplib::DataSink& sink) {
                               if (off == 0) {
                                 sink.write("{\"routes\":", 10);
                                 return true;
                               }
                               while (!release) std::this_thread::sleep_for(10ms);
                               return false;
                             });
  });
  setServersForTest(serverInfo{srv.base(), {}, identity().pin, ""});
  clientLimits l;
  l.request = 500ms;
  setLimitsForTest(l);
  Error err = callAt(Context(), srv.base(), "GET", "/api/plan", "t", nullptr, nullptr);
  // Lets the stalled provider return so that the server can shut down.
  release = true;
  EXPECT_TRUE(err.sameAs(errUnreachable())) << err.message();
}

// Covers each branch of fetchAccount. The tunnel is used when it is up and has an address. The
// pool is used when the tunnel is down, has no address or its address is unreachable. There is no
// fallback for a 401 or a service error from the tunnel.
TEST_F(ClientTest, FetchAccountAsksTheTunnelFirst) {
  TestServer pool(identity()), tunnel(identity());
  int tunnelStatus = 200;
  pool.on("GET", "/api/me",
          [](const auto&, auto& res) { answerJSON(res, R"({"username":"pool"})"); });
  tunnel.on("GET", "/api/me", [&](const auto&, auto& res) {
    answerJSON(res, tunnelStatus == 200 ? R"({"username":"tunnel"})" : R"({"error":"Nope."})",
               tunnelStatus);
  });
  setServersForTest(serverInfo{pool.base(), {}, identity().pin, ""});
  // Made and stopped only to get a base address where nothing listens.
  TestServer dead(identity());
  const std::string deadBase = dead.base();
  dead.stop();

  struct Case {
    const char* name;
    bool up;
    std::string base;
    int tunnelStatus;
    std::string want;  // username, or the error text
  };
  const std::vector<Case> cases = {
      {"tunnel up", true, tunnel.base(), 200, "tunnel"},
      {"tunnel down", false, tunnel.base(), 200, "pool"},
      {"no tunnel address", true, "", 200, "pool"},
      {"tunnel unreachable", true, deadBase, 200, "pool"},
      {"tunnel rejects the token", true, tunnel.base(), 401, "unauthorized"},
      {"tunnel service error", true, tunnel.base(), 500, "Nope."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnelStatus = c.tunnelStatus;
    auto acct = fetchAccount(Context(), "tok", c.up, c.base);
    if (acct.ok()) {
      EXPECT_EQ(acct->Username, c.want);
    } else {
      EXPECT_EQ(acct.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace kelvor::api
