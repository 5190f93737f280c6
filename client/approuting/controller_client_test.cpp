/*
 * Exercises the controller client against an in-process fake controller and drives the traffic
 * tracker with hand-built flows. The request tests check that bad addresses and untrusted
 * listeners are refused before anything reaches the fake, and how HTTP statuses and redirects
 * become errors. The selector and close tests read back what the fake recorded: requests, selector
 * values and closed ids. The poll and tracker tests check counts, states and rates across
 * successive polls on a fake clock, so within each tracker test the order of calls matters.
 */
#include "client/approuting/controller_client.h"

#include <gtest/gtest.h>

#include "client/approuting/testcontroller.h"

namespace kelvor::approuting {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::self;

// A launcher found only by its root folder; its id yields the selector names app:launcher:store
// and download:launcher:store that the fakes below are seeded with.
appDefinition launcherApp() {
  appDefinition a;
  a.ID = "launcher:store";
  a.Name = "Store";
  a.Category = "launcher";
  a.Roots = {"/opt/store"};
  a.DownloadDomains = {"cdn.store.example"};
  return a;
}

TEST(ControllerClientTest, RefusesAnythingButALoopbackAddressBeforeSending) {
  FakeController fc;
  // Each address must fail with the invalid-controller error: a host name, a non-loopback address,
  // a missing port, port zero, a bracketed IPv6 form and the empty string.
  for (const std::string& controller :
       {std::string("localhost:") + std::to_string(fc.port), std::string("10.0.0.1:9090"),
        std::string("127.0.0.1"), std::string("127.0.0.1:0"), std::string("[::1]:9090"),
        std::string("")}) {
    SCOPED_TRACE(controller);
    appRouterConfig c = fc.config();
    c.Controller = controller;
    Json out;
    Error e = routerRequest(Context(), "GET", "/connections", nullptr, &out, c, self());
    EXPECT_EQ(e.message(), kErrInvalidController);
  }
  // The fake saw no request at all, so every address is rejected before any connection is made.
  EXPECT_TRUE(fc.requests().empty());
}

TEST(ControllerClientTest, SecretGoesOnlyToTheTrustedListener) {
  FakeController fc;
  Json out;
  // Another process holds the port as far as the check can tell: nothing is sent.
  Error e = routerRequest(Context(), "GET", "/connections", nullptr, &out, fc.config(),
                          processListener(1));
  EXPECT_TRUE(e);
  EXPECT_TRUE(fc.requests().empty());
  // With the check that accepts this process, the same request succeeds and reaches the fake
  // exactly once.
  EXPECT_FALSE(routerRequest(Context(), "GET", "/connections", nullptr, &out, fc.config(), self()));
  EXPECT_EQ(fc.requests().size(), 1u);
}

TEST(ControllerClientTest, StatusAndRedirectErrors) {
  FakeController fc;
  appRouterConfig c = fc.config();
  // A selector the fake does not know comes back as its status code in the error text.
  EXPECT_EQ(
      routerRequest(Context(), "GET", "/proxies/missing", nullptr, nullptr, c, self()).message(),
      "App router returned 404.");
  EXPECT_EQ(routerRequest(Context(), "GET", "/redirect", nullptr, nullptr, c, self()).message(),
            kErrRedirect);
  // A secret other than the fake's is answered with 401, which is reported in the same form as the
  // 404.
  c.Secret = std::string(64, 'd');
  EXPECT_EQ(routerRequest(Context(), "GET", "/connections", nullptr, nullptr, c, self()).message(),
            "App router returned 401.");
}

TEST(ControllerClientTest, SwitchLauncherSelectors) {
  FakeController fc;
  fc.selectors = {{"app:launcher:store", "normal"}, {"download:launcher:store", "normal"}};
  // With enabled true and downloads false, the app selector moves to games while the download
  // selector is read but left at normal.
  auto undo = switchAppSelectors(Context(), true, false, fc.config(), launcherApp(), self());
  ASSERT_TRUE(undo.ok()) << undo.error().message();
  EXPECT_EQ(fc.selectors["app:launcher:store"], "games");
  EXPECT_EQ(fc.selectors["download:launcher:store"], "normal");
  // The selector already at its target got no PUT; names are escaped as one path segment.
  EXPECT_EQ(fc.requests(), (std::vector<std::string>{"GET /proxies/app%3Alauncher%3Astore",
                                                     "GET /proxies/download%3Alauncher%3Astore",
                                                     "PUT /proxies/app%3Alauncher%3Astore"}));
  (*undo)();
  // Running the undo sent the old choice back.
  EXPECT_EQ(fc.selectors["app:launcher:store"], "normal");
}

TEST(ControllerClientTest, SwitchRefusesAnUnknownChoiceAndPutsBackOnFailure) {
  FakeController fc;
  fc.selectors = {{"app:launcher:store", "normal"}, {"download:launcher:store", "proxy"}};
  // The download selector sits at proxy, so the call is refused with the unavailable error and the
  // app selector still reads normal.
  auto r = switchAppSelectors(Context(), true, true, fc.config(), launcherApp(), self());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kErrSelectorUnavailable);
  EXPECT_EQ(fc.selectors["app:launcher:store"], "normal");

  fc.selectors["download:launcher:store"] = "normal";
  // Every PUT now fails: the error carries the 500, and the app selector still reads normal
  // afterwards.
  fc.failPut = true;
  r = switchAppSelectors(Context(), true, true, fc.config(), launcherApp(), self());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "App router returned 500.");
  EXPECT_EQ(fc.selectors["app:launcher:store"], "normal");
}

TEST(ControllerClientTest, CloseAppConnectionsByPathOrChain) {
  FakeController fc;
  // Flow a/1 belongs to the app by its path under the root, b is unrelated, c belongs only through
  // the download selector in its chain, and the last has an empty id.
  fc.connections = R"({"connections":[
    {"id":"a/1","chains":["games","app:launcher:store"],"metadata":{"processPath":"/opt/store/store.exe"}},
    {"id":"b","chains":["normal"],"metadata":{"processPath":"/usr/bin/other"}},
    {"id":"c","chains":["games","download:launcher:store"],"metadata":{"processPath":""}},
    {"id":"","chains":["app:launcher:store"],"metadata":{}}]})";
  appRouterConfig c = fc.config();
  c.Policy.Apps = {launcherApp()};
  ASSERT_FALSE(closeAppConnections(Context(), "launcher:store", c, self()));
  // Only a/1 and c are closed; the slash in a/1 is escaped as part of one path segment, and the
  // flow with an empty id is passed over.
  EXPECT_EQ(fc.closed, (std::vector<std::string>{"a%2F1", "c"}));
}

TEST(ControllerClientTest, PollCountsFlowsAndStaysReadyPastTheAnswerLimit) {
  FakeController fc;
  // Flow 1 is the launcher's and uses udp, flow 2 goes through games over tcp, and flow 3 takes
  // the normal connection.
  fc.connections = R"({"connections":[
    {"id":"1","chains":["games","app:launcher:store"],"upload":10,"download":20,"metadata":{"network":"udp","processPath":"/opt/store/store.exe"}},
    {"id":"2","chains":["games"],"metadata":{"network":"tcp","processPath":"/opt/store/x.exe"}},
    {"id":"3","chains":["normal"],"metadata":{"network":"tcp","processPath":"/usr/bin/browser"}}]})";
  appRouterConfig c = fc.config();
  appDefinition l = launcherApp();
  l.Enabled = true;
  c.Policy.Apps = {l};
  appTrafficTracker tracker;
  pollSources src;
  appRouterStats s;
  ASSERT_FALSE(routerConnections(Context(), tracker, c, self(), src, s));
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.SessionID, routerSessionID(c));
  EXPECT_EQ(s.Libraries, 1);
  // Games counts the two flows whose chain has games; UDP and TCP split those two by network, and
  // the normal flow is the one Direct flow.
  EXPECT_EQ(s.Games, 2);
  EXPECT_EQ(s.UDP, 1);
  EXPECT_EQ(s.TCP, 1);
  EXPECT_EQ(s.Direct, 1);
  ASSERT_EQ(s.Apps.size(), 1u);
  EXPECT_EQ(s.Apps[0].State, "tunneling");

  // Very many flows: more than the answer limit still means a live engine.
  src.answerLimit = 64;
  // An answer longer than 64 bytes is still no error and leaves the stats ready.
  ASSERT_FALSE(routerConnections(Context(), tracker, c, self(), src, s));
  EXPECT_TRUE(s.Ready);
  // Changing the fake's secret makes it refuse the poll, whose error words the 401 differently
  // from routerRequest.
  fc.secret = std::string(64, 'e');
  EXPECT_EQ(routerConnections(Context(), tracker, c, self(), src, s).message(),
            "app router status 401");
}

// Builds a flow with only the fields the tracker reads; the network defaults to tcp.
routerFlow flow(std::string id, std::vector<std::string> chains, std::string path, uint64_t up,
                uint64_t down, std::string net = "tcp") {
  routerFlow f;
  f.ID = std::move(id);
  f.Chains = std::move(chains);
  f.ProcessPath = std::move(path);
  f.Upload = up;
  f.Download = down;
  f.Network = std::move(net);
  return f;
}

TEST(TrafficTrackerTest, StatesAndRates) {
  appDefinition g;
  g.ID = "game:g";
  g.Name = "G";
  g.Category = "game";
  g.Roots = {"/games/g"};
  g.Enabled = true;
  appDefinition idle = g;
  idle.ID = "game:w";
  idle.Name = "W";
  idle.Roots = {"/games/w"};
  appDefinition off = g;
  off.ID = "game:off";
  off.Name = "Off";
  off.Roots = {"/games/off"};
  off.Enabled = false;
  appDefinition l = launcherApp();
  l.Enabled = true;
  std::vector<appDefinition> defs{g, idle, off, l};

  // One tracker serves all four polls, so each poll is measured against the bytes and time of the
  // one before.
  appTrafficTracker t;
  FakeClock clock;
  // First poll: g has its own flow, the launcher is reached only through the download selector of
  // a flow with no path, w and off are running, and off's flow takes the normal connection.
  auto rows = t.snapshotCatalog(
      {flow("1", {"games", "app:game:g"}, "/games/g/g.exe", 100, 200),
       // A flow of no app's path, but with a launcher's download selector in its chain.
       flow("2", {"games", "download:launcher:store"}, "", 500, 500, "udp"),
       flow("3", {"normal"}, "/games/off/off.exe", 1, 1)},
      defs, {"/games/w/w.exe", "/games/off/off.exe"}, clock.now());
  std::map<std::string, routedApp> byID;
  for (const auto& r : rows) byID[r.ID] = r;
  EXPECT_EQ(byID["game:g"].State, "tunneling");  // first poll: download bytes mark it active
  EXPECT_EQ(byID["launcher:store"].UDP, 1);
  EXPECT_EQ(byID["game:w"].State, "waiting");  // running, enabled, no flows
  EXPECT_EQ(byID["game:off"].State, "direct");
  EXPECT_EQ(byID["game:off"].Direct, 1);
  // Sorted by state, then by name.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.back().ID, "game:off");

  clock.advance(2s);
  // Two seconds on, flow 1 has grown by 200 up and 400 down, flow 2's counters fell from 500 so it
  // adds 0, and flow 9 adds 50 each way; with nothing running, only g keeps a row.
  rows = t.snapshotCatalog(
      {flow("1", {"games"}, "/games/g/g.exe", 300, 600),
       // A reused id whose counters went down adds nothing; a new one counts whole.
       flow("2", {"games"}, "/games/g/g.exe", 0, 0),
       flow("9", {"games"}, "/games/g/g.exe", 50, 50)},
      defs, {}, clock.now());
  ASSERT_EQ(rows.size(), 1u);
  // Up: (200 + 50) / 2 s = 125 bytes a second; down: (400 + 50) / 2 = 225.
  EXPECT_DOUBLE_EQ(rows[0].TxRate, (200 + 50) / 2.0);
  EXPECT_DOUBLE_EQ(rows[0].RxRate, (400 + 50) / 2.0);
  EXPECT_EQ(rows[0].TCP, 3);

  // Six quiet seconds later the flows are idle.
  clock.advance(6s);
  rows =
      t.snapshotCatalog({flow("1", {"games"}, "/games/g/g.exe", 300, 600)}, defs, {}, clock.now());
  // Flow 1's counters equal the previous poll's, so no bytes were added and both rates are zero.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].State, "idle");
  EXPECT_EQ(rows[0].RxRate, 0);

  // An enabled game whose flows all use the normal connection shows "direct".
  rows = t.snapshotCatalog({flow("5", {"normal"}, "/games/g/g.exe", 1, 1)}, defs, {}, clock.now());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].State, "direct");
}

}  // namespace
}  // namespace kelvor::approuting
