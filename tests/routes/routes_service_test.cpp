// Route planning against the substitute service: the plan over real TLS on loopback, the
// client's filters on the service's built-in world, real entry pings to its loopback entries,
// device registration, and the route operations through the window bridge.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client/api/client.h"
#include "client/api/server_info.h"
#include "client/core/app.h"
#include "client/core/bridge.h"
#include "client/core/operations.h"
#include "client/core/testenv.h"
#include "client/routes/fetch.h"
#include "client/routes/ops.h"
#include "client/routes/probe.h"
#include "devservice/harness.h"
#include "internal/base/encoding.h"
#include "platform/protect.h"
#include "tests/routes/netns_lab.h"

namespace kelvor::routes {
namespace {

using namespace std::chrono_literals;

// Keeps plan order, so comparisons check both which routes passed and their order.
std::vector<std::string> ids(const plan& p) {
  std::vector<std::string> out;
  for (const auto& r : p.Routes) out.push_back(r.ID);
  return out;
}

// Each test gets its own running service and a signed-up session token. TearDown releases the app,
// server record and service in that order before the temporary root goes.
class RoutesService : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    startService();
  }
  // The counter gives "svc0" on the first start and "svc1" after a restart, so the restarted
  // service never sees the previous state directory.
  void startService() {
    // A fresh service state each time: a restart with another world signs up anew.
    auto dir = root / ("svc" + std::to_string(starts++));
    std::filesystem::create_directories(dir);
    auto p = dev::DevServiceProcess::start(dir.string(), {});
    ASSERT_TRUE(p.ok()) << p.error().message();
    svc = std::move(p).value();
    // Points the API client at this service, which is what api::call and fetchPlan reach
    // afterwards.
    api::setServersForTest(svc->serverRecord());
    Json body = {{"username", "ana"}, {"password", "password-1"}, {"code", "KELVOR-DEMO"}};
    Json out;
    // api::call answers an Error that is false on success.
    ASSERT_FALSE(api::call(Context(), "POST", "/api/signup", "", &body, &out));
    token = out.value("token", "");
    ASSERT_FALSE(token.empty());
  }
  // The environment variable is cleared so the next test's service starts with its built-in world
  // again.
  void TearDown() override {
    app.reset();
    api::setServersForTest({});
    svc.reset();
    ::unsetenv("KELVOR_DEVSERVICE_PLAN");
    TempRoot::TearDown();
  }
  // cfg.protect gets only a raw pointer, so dp must outlive app.
  core::App& makeApp(const std::string& mode) {
    dp = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                        (root / "keys/user.key").string(), "uid:1");
    core::AppConfig cfg;
    cfg.exe = "/opt/Kelvor/Kelvor.exe";
    cfg.state.Token = token;
    cfg.state.RouteMode = mode;
    cfg.protect = dp.get();
    app = std::make_unique<core::App>(std::move(cfg));
    return *app;
  }

  std::unique_ptr<dev::DevServiceProcess> svc;
  int starts = 0;
  std::string token;
  std::unique_ptr<platform::DataProtection> dp;
  std::unique_ptr<core::App> app;
};

TEST_F(RoutesService, BuiltInWorldThroughTheClientFilters) {
  auto fetched = fetchPlan(Context(), token);
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  EXPECT_GT(fetched->Generated, 0);
  EXPECT_GT(fetched->Routes.size(), 10u);

  // Only the two IR entries' routes pass for "iran", in the order shown.
  EXPECT_EQ(ids(planForMode(*fetched, "iran")),
            (std::vector<std::string>{"ir-teh>de-fra", "ir-teh>nl-ams", "ir-tbz>de-fra",
                                      "ir-tbz>se-sto", "ir-tbz>fr-par"}));
  // Loopback endpoints and malformed keys and ids: nothing of these modes passes here.
  EXPECT_TRUE(planForMode(*fetched, "direct").Routes.empty());
  EXPECT_TRUE(planForMode(*fetched, "iran-only").Routes.empty());

  plan iran = planForMode(*fetched, "iran");
  // Five routes share two entries, so two targets come back, one per entry.
  auto targets = planProbeTargets(iran);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], (planEntry{"ir-teh", "127.0.0.11", "IR"}));
  EXPECT_EQ(targets[1], (planEntry{"ir-tbz", "127.0.0.12", "IR"}));
  // The 3 s deadline bounds the pings; cancel releases the context once they are done.
  auto [ctx, cancel] = withTimeout(Context(), 3s);
  auto pings = pingEntries(ctx, targets);
  cancel();
  ASSERT_EQ(pings.size(), 2u);
  for (const auto& [name, p] : pings) {
    SCOPED_TRACE(name);
    EXPECT_EQ(p.Loss, 0);
    EXPECT_GE(p.RTT, 0.5);
  }
  // chooseRoute answers something that is false when no route could be chosen.
  auto best = chooseRoute(iran, pings);
  ASSERT_TRUE(best);
  // Both entries answer in well under a millisecond; the service's middle leg decides.
  EXPECT_EQ(best->Route.ID, "ir-teh>de-fra");
}

// An empty token must fail with some error; a token the service does not know must map to
// errUnauthorized.
TEST_F(RoutesService, PlanErrorsComeFromTheServiceClient) {
  auto noSession = fetchPlan(Context(), "");
  ASSERT_FALSE(noSession.ok());
  auto expired = fetchPlan(Context(), "not-a-session");
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(isError(expired.error(), api::errUnauthorized()));

  // A configured world that cannot be read is the service's own error text.
  ::setenv("KELVOR_DEVSERVICE_PLAN", (root / "missing.json").c_str(), 1);
  // The variable is read only when the service starts, so the old process is stopped and a new one
  // started.
  svc.reset();
  // Signup inside startService still succeeds here; only the plan fetch reports the unreadable
  // world.
  startService();
  auto broken = fetchPlan(Context(), token);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message().find("cannot read plan world"), std::string::npos);
}

// Keys are base64 of 32 bytes; addresses are handed out from .2 upward, and a key registered again
// gets its earlier address back rather than a new one.
TEST_F(RoutesService, DeviceRegistration) {
  std::string key1 = base64Encode(std::string(32, 'a'));
  std::string key2 = base64Encode(std::string(32, 'b'));
  struct Case {
    const char* name;
    Json body;
    std::string token;
    std::string err;
    std::string address;
  } cases[] = {
      {"first device", {{"public_key", key1}, {"name", "pc"}}, token, "", "10.66.66.2/32"},
      {"second device", {{"public_key", key2}, {"name", ""}}, token, "", "10.66.66.3/32"},
      {"first again", {{"public_key", key1}, {"name", "pc"}}, token, "", "10.66.66.2/32"},
      {"short key",
       {{"public_key", base64Encode(std::string(31, 'a'))}, {"name", "pc"}},
       token,
       "Invalid public key.",
       ""},
      {"no key", {{"name", "pc"}}, token, "Invalid public key.", ""},
      {"no session", {{"public_key", key1}, {"name", "pc"}}, "", "unauthorized", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json out;
    Error err = api::call(Context(), "POST", "/api/device", c.token, &c.body, &out);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      // Without a session only a non-empty message is required, not the case's text.
      if (c.token.empty()) {
        EXPECT_FALSE(err.message().empty());
      } else {
        EXPECT_EQ(err.message(), c.err);
      }
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out["address"], Json::array({c.address}));
    EXPECT_EQ(out["server_address"], "10.66.66.1");
    EXPECT_EQ(base64Decode(out["server_public_key"].get<std::string>())->size(), 32u);
    std::vector<std::string> keys;
    // The expected list is not alphabetical, so this checks the field order as the Json keeps it
    // as well as the exact set of fields.
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"address", "dns", "mtu", "server_public_key",
                                              "endpoint", "allowed_ips", "keepalive",
                                              "server_address", "tunnel_api"}));
  }
}

// The page's road: calls over the bridge, events on its stream.
TEST_F(RoutesService, OperationsThroughTheBridge) {
  core::App& a = makeApp("iran");
  core::OperationTable table;
  // Registers the route operations that the bridge calls by name below.
  bindRouteOperations(table);
  core::Bridge bridge(a, table);
  // start answers an Error that is false on success.
  ASSERT_FALSE(bridge.start());
  a.startup(&bridge);

  std::mutex mu;
  std::string stream;
  std::atomic<bool> done{false};
  // Reads the event stream; the callback stops the read once "route-mode" arrives or done is set,
  // and the 10 s read timeout bounds it otherwise.
  std::thread events([&] {
    httplib::Client cli(bridge.host(), bridge.port());
    cli.set_read_timeout(10, 0);
    cli.Get("/bridge/events?secret=" + bridge.secret(), [&](const char* data, size_t n) {
      std::lock_guard lk(mu);
      stream.append(data, n);
      return stream.find("route-mode") == std::string::npos && !done;
    });
  });
  // Each call posts {"method", "args"} with the bridge secret as bearer token; replies carry
  // either "result" or "error", and a missing or undecodable reply becomes an empty Json.
  auto call = [&](const std::string& method, const Json& args) {
    httplib::Client cli(bridge.host(), bridge.port());
    httplib::Headers h = {{"Authorization", "Bearer " + bridge.secret()}};
    auto res = cli.Post("/bridge/call", h, marshal(Json{{"method", method}, {"args", args}}),
                        "application/json");
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, 200);
    return decodeDocument(res->body).valueOr(Json());
  };

  Json rows = call("Routes", Json::array());
  ASSERT_TRUE(rows.contains("result")) << rows.dump();
  // Five rows, the same five routes that "iran" kept from the plan.
  ASSERT_EQ(rows["result"].size(), 5u);
  for (const auto& r : rows["result"]) {
    SCOPED_TRACE(r["id"].get<std::string>());
    EXPECT_EQ(r["mode"], "iran");
    EXPECT_EQ(r["entry_ms"], -1);  // nothing pinged yet
    EXPECT_EQ(r["chosen"], false);
  }

  // A route of another mode is refused; one of the current mode answers a null result.
  EXPECT_EQ(call("SetRoute", Json::array({"direct>de-fra"})), Json({{"error", "Invalid route."}}));
  EXPECT_EQ(call("SetRoute", Json::array({"ir-tbz>de-fra"})), Json({{"result", nullptr}}));
  rows = call("Routes", Json::array());
  // Exactly one row is marked chosen after SetRoute.
  for (const auto& r : rows["result"]) EXPECT_EQ(r["chosen"], r["id"] == "ir-tbz>de-fra");

  // Wait until the event stream is connected, then change the mode.
  for (int i = 0; i < 200 && bridge.streamCount() == 0; i++) std::this_thread::sleep_for(10ms);
  // The stream must be connected before the mode changes, or the event could be sent with nobody
  // listening.
  ASSERT_EQ(bridge.streamCount(), 1u);
  EXPECT_EQ(call("SetRouteMode", Json::array({"direct"})), Json({{"result", nullptr}}));
  // Mode names are matched exactly: "Direct" is refused.
  EXPECT_EQ(call("SetRouteMode", Json::array({"Direct"})),
            Json({{"error", "Invalid connection mode."}}));
  // Waits at most 500 × 10 ms = 5 s for the event to arrive.
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard lk(mu);
      if (stream.find("route-mode") != std::string::npos) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // done stops the reader's callback and stop closes the stream, so join does not wait for the
  // read timeout.
  done = true;
  bridge.stop();
  events.join();
  // The event is sent in server-sent-events form, with its arguments as a JSON array.
  EXPECT_NE(stream.find("event: route-mode\ndata: [\"direct\"]"), std::string::npos) << stream;
  EXPECT_EQ(a.Info().RouteMode, "direct");
  // Changing the mode cleared the route chosen earlier, "ir-tbz>de-fra".
  EXPECT_EQ(a.Info().SelectedRoute, "");
}

// Direct and iran-only routes need public endpoints: a configured world gives them
// documentation-range addresses, which exist only on a link inside namespaces made here.
TEST_F(RoutesService, ConfiguredWorldWithPublicEndpointsInANamespace) {
  if (!testlab::NetnsLab::available()) GTEST_SKIP() << "network namespaces need root and ip";
  std::string key = base64Encode(std::string(32, 'e'));
  // Builds a route with no entry; iran_ip is true for every mode but "direct", and
  // entry_to_exit_ms is -1.
  auto exitRoute = [&](const std::string& mode, const std::string& exit, const std::string& country,
                       const std::string& endpoint) {
    return Json{{"mode", mode},
                {"id", mode + ">" + exit},
                {"entry", ""},
                {"exit", exit},
                {"exit_country", country},
                {"iran_ip", mode != "direct"},
                {"endpoint", endpoint},
                {"exit_pubkey", key},
                {"entry_to_exit_ms", -1},
                {"up", true}};
  };
  Json world = {
      {"entries", Json::array({{{"name", "ir-mhd"}, {"ip", "203.0.113.9"}, {"country", "IR"}},
                               {{"name", "ir-isf"}, {"ip", "203.0.113.11"}, {"country", "IR"}}})},
      {"routes", Json::array({exitRoute("direct", "de-fra", "DE", "198.51.100.7:51820"),
                              exitRoute("direct", "se-sto", "SE", "10.0.0.5:51820"),
                              exitRoute("iran-only", "ir-mhd", "IR", "203.0.113.9:35100"),
                              exitRoute("iran-only", "ir-isf", "IR", "203.0.113.10:35100")})},
      {"device", {{"address_prefix", "10.77.0."}, {"server_address", "10.77.0.1"}}}};
  // The world is written first and the service restarted, since it reads the world only at start.
  std::ofstream((root / "world.json").string()) << marshal(world);
  ::setenv("KELVOR_DEVSERVICE_PLAN", (root / "world.json").c_str(), 1);
  svc.reset();
  startService();

  auto fetched = fetchPlan(Context(), token);
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  plan direct = planForMode(*fetched, "direct");
  plan iranOnly = planForMode(*fetched, "iran-only");
  EXPECT_EQ(ids(direct), std::vector<std::string>{"direct>de-fra"});
  EXPECT_EQ(ids(iranOnly), std::vector<std::string>{"iran-only>ir-mhd"});

  // The peer holds the two endpoint addresses that passed; the host has an address on each /24, so
  // both are reached directly over one link.
  testlab::NetnsLab lab;
  std::string host = lab.add("h"), peer = lab.add("p");
  ASSERT_FALSE(host.empty() || peer.empty());
  ASSERT_TRUE(lab.ip(host, "link add hp type veth peer name ph netns " + peer));
  ASSERT_TRUE(lab.ip(host, "addr add 198.51.100.1/24 dev hp"));
  ASSERT_TRUE(lab.ip(host, "addr add 203.0.113.1/24 dev hp"));
  ASSERT_TRUE(lab.ip(peer, "addr add 198.51.100.7/24 dev ph"));
  ASSERT_TRUE(lab.ip(peer, "addr add 203.0.113.9/24 dev ph"));
  ASSERT_TRUE(lab.ip(host, "link set hp up"));
  ASSERT_TRUE(lab.ip(peer, "link set ph up"));

  // With no entry, each route gives one target, and pings are keyed by route ID, as the lookups
  // below show.
  auto targets = planProbeTargets(direct);
  for (const auto& t : planProbeTargets(iranOnly)) targets.push_back(t);
  ASSERT_EQ(targets.size(), 2u);
  entryPingTable pings;
  // pingEntries runs on a thread inside the host namespace, where the documentation-range
  // addresses exist.
  ASSERT_TRUE(lab.runIn(host, [&] { pings = pingEntries(Context(), targets); }));
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings["direct>de-fra"].Loss, 0);
  EXPECT_EQ(pings["iran-only>ir-mhd"].Loss, 0);

  core::App& a = makeApp("direct");
  {
    // entryPings is shared state of App, so it is set under a.mu.
    std::lock_guard lk(a.mu);
    a.entryPings = pings;
  }
  core::OperationTable table;
  bindRouteOperations(table);
  // Calls the operation straight from the table, without the bridge.
  auto rows = table.call(a, "Routes", Json::array());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["id"], "direct>de-fra");
  // With no entry-to-exit time, total equals the entry's RTT.
  EXPECT_EQ((*rows)[0]["entry_ms"], pings["direct>de-fra"].RTT);
  EXPECT_EQ((*rows)[0]["total"], pings["direct>de-fra"].RTT);

  Json body = {{"public_key", key}, {"name", "pc"}}, out;
  ASSERT_FALSE(api::call(Context(), "POST", "/api/device", token, &body, &out));
  // The first device gets .2 from the world's "10.77.0." prefix, as with the built-in 10.66.66.2.
  EXPECT_EQ(out["address"], Json::array({"10.77.0.2/32"}));
  EXPECT_EQ(out["server_address"], "10.77.0.1");
}

}  // namespace
}  // namespace kelvor::routes
