/*
 * Checks the route scoring of score.h against hand-worked figures. Each case builds planRoute
 * values with the testplan helpers and pairs them with entry probes or with full-route results
 * made by testOf. It then compares what evaluate, measuredScore, the three select functions and
 * the two table builders return. Freshness is always judged against the fixed kNow, so a result's
 * age in seconds is exact and the 300 s boundary can be hit from either side. Every test builds
 * its own plan, ping table and result table, so the tests share nothing but constants.
 */
#include "client/routes/score.h"

#include <gtest/gtest.h>

#include "client/routes/testplan.h"
#include "internal/base/json.h"

namespace kelvor::routes {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A fixed instant instead of the clock, so At = kNow - age gives results of a known age and runs
// repeat exactly.
const Clock::TimePoint kNow = Clock::TimePoint(std::chrono::seconds(1'700'000'000));

// A full-route result that matches r in mode, endpoint and exit key, so only quality and age
// decide whether it counts as fresh; age is in seconds before kNow, and a negative age puts the
// result in the future.
pathResult testOf(const planRoute& r, const std::string& quality, double rtt, int64_t age = 10) {
  pathResult t;
  t.Mode = routeMode(r);
  t.At = unixSeconds(kNow) - age;
  t.Endpoint = r.Endpoint;
  t.ExitKey = r.ExitPubkey;
  t.State = quality;
  t.Reason = "reason of " + quality;
  t.Handshake = true;
  t.RTT = rtt;
  // P95 equal to RTT, with zero loss and jitter, adds no spike, loss or jitter term, so a passed
  // result at 80 ms scores 80.
  t.P95 = rtt;
  t.Loss = 0;
  t.Jitter = 0;
  return t;
}

// Every expected score adds up as Estimate + 1500 × loss + 2 × jitter, with 0.02 and 10 used for
// an unknown loss or jitter: 40 + 0 + 2 × 3 = 46, and 40 + 1500 × 0.02 + 2 × 10 = 90.
TEST(Score, Evaluate) {
  planRoute direct = directRoute();
  planRoute iran = iranRoute();
  // Loss comes from the path (0.01, not the probe's 0), and the 50 ms middle leg is added to the
  // 12 ms ping: 62, scored 62 + 15 + 20 = 97.
  iran.PathLoss = 0.01;
  planRoute iranNoMiddle = iranRoute();
  iranNoMiddle.EntryToExit = -1;
  planRoute downDirect = directRoute();
  downDirect.Up = false;
  planRoute iranJitter = iranRoute();
  iranJitter.PathLoss = 2;  // outside 0..1: loss unknown
  // Jitter is probe plus path jitter, 2 + 4 = 6; the unusable path loss leaves the loss unknown
  // although the probe saw 0, so the score is 60 + 30 + 12.
  iranJitter.PathJitter = 4;

  // -1 marks an unknown figure and kInf an unranked route: one with no middle leg, no probe, a
  // route that is down, or a probe without a reply.
  struct Case {
    const char* name;
    planRoute route;
    std::optional<entryProbe> probe;
    double estimate, loss, jitter, score;
  } cases[] = {
      {"direct 40/0/3", direct, entryProbe{40, 0, 3, 1}, 40, 0, 3, 46},
      {"direct unknown loss and jitter", direct, entryProbe{40, -1, -1, 1}, 40, -1, -1, 90},
      {"iran 12 + 50", iran, entryProbe{12, 0, -1, 1}, 62, 0.01, -1, 97},
      {"iran unknown middle", iranNoMiddle, entryProbe{12, 0, 1, 1}, -1, -1, -1, kInf},
      {"iran without probe", iran, std::nullopt, -1, -1, -1, kInf},
      {"iran path jitter, bad path loss", iranJitter, entryProbe{10, 0, 2, 1}, 60, -1, 6,
       60 + 30 + 12},
      {"direct down", downDirect, entryProbe{40, 0, 3, 1}, -1, -1, -1, kInf},
      {"direct no reply", direct, entryProbe{-1, 1, -1, 1}, -1, -1, -1, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt becomes a null probe pointer, the form evaluate takes for a route never pinged.
    routeChoice got = evaluate(c.probe ? &*c.probe : nullptr, c.route);
    EXPECT_EQ(got.Route, c.route);
    // EntryMs is the probe's RTT as given, even the -1 of a probe with no reply, and -1 when there
    // is no probe.
    EXPECT_EQ(got.EntryMs, c.probe ? c.probe->RTT : -1);
    EXPECT_NEAR(got.Estimate, c.estimate, 1e-9);
    EXPECT_NEAR(got.Loss, c.loss, 1e-9);
    EXPECT_NEAR(got.Jitter, c.jitter, 1e-9);
    // EXPECT_NEAR cannot compare infinities because inf - inf is NaN, so unranked scores are
    // checked for equality.
    if (c.score == kInf) {
      EXPECT_EQ(got.Score, kInf);
    } else {
      EXPECT_NEAR(got.Score, c.score, 1e-9);
    }
    EXPECT_EQ(got.Note, "");
  }
}

TEST(Score, MeasuredScore) {
  pathResult t = testOf(directRoute(), "passed", 30);
  t.P95 = 35;
  t.Jitter = 2;
  // 39 adds up as RTT 30 + 2 × jitter 2 + the 5 ms by which P95 exceeds RTT.
  EXPECT_DOUBLE_EQ(measuredScore(t), 39);
  t.State = "unstable";
  // The unstable state adds kUnstablePenalty, 500, to the same figures.
  EXPECT_DOUBLE_EQ(measuredScore(t), 539);
  t.State = "passed";
  t.Loss = -1;
  t.Jitter = -1;
  t.P95 = 20;  // below the median: no spike term
  // Unknown loss and jitter add 0.02 × 1500 = 30 and 10 × 2 = 20, and a P95 below the RTT adds
  // nothing.
  EXPECT_DOUBLE_EQ(measuredScore(t), 30 + 30 + 20);
}

// Choosing and selecting on ping estimates alone; the third route is down, although its 1 ms ping
// would otherwise win.
TEST(Score, ChooseAndSelectOnEstimates) {
  plan p = samplePlan();
  p.Routes = {directRoute("nl-ams"), directRoute("de-fra"), directRoute("se-sto")};
  p.Routes[2].Up = false;
  entryPingTable pings = {{"direct>nl-ams", {40, 0, 3, 1}},
                          {"direct>de-fra", {40, 0, 3, 1}},
                          {"direct>se-sto", {1, 0, 0, 1}}};
  auto best = chooseRoute(p, pings);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->Route.ID, "direct>de-fra");  // equal scores: smaller id; the down one never

  // With no pings no route has an estimate, so Auto has nothing to choose and selectRoute reports
  // kErrNoEstimate rather than an unranked route.
  EXPECT_FALSE(chooseRoute(p, {}));
  auto none = selectRoute(p, {}, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), kErrNoEstimate);

  struct Case {
    const char* id;
    const char* err;
    const char* note;
  } cases[] = {
      {"direct>nl-ams", "", ""},
      {"direct>fr-par", kErrRouteGone, ""},
      {"direct>se-sto", kErrRouteUnavailable, ""},
  };
  // fr-par is in no route of the plan, so it is gone; se-sto is present but down, so it is
  // unavailable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = selectRoute(p, pings, c.id);
    if (*c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->Route.ID, c.id);
      EXPECT_EQ(got->Note, c.note);
    }
  }
  // A selected route without a ping is still returned, marked as not ranked.
  auto unranked = selectRoute(p, {}, "direct>nl-ams");
  ASSERT_TRUE(unranked.ok());
  EXPECT_EQ(unranked->Estimate, -1);
  EXPECT_EQ(unranked->Note, "Endpoint ping unavailable; this route has not been ranked.");
  // A route in the plan that fails the rules is unavailable, not gone.
  p.Routes[0].ExitPubkey = "";
  EXPECT_EQ(selectRoute(p, pings, "direct>nl-ams").error().message(), kErrRouteUnavailable);
}

// Auto takes only fresh passed tests, while a selected id also accepts a fresh unstable one; a
// failed test alone gives kErrTestsFailed, and a cancelled one counts as no test.
TEST(Score, SelectMeasuredRoute) {
  plan p = samplePlan();
  planRoute a = directRoute("de-fra");
  planRoute b = directRoute("nl-ams", "198.51.100.8:51820");
  p.Routes = {a, b};
  struct Case {
    const char* name;
    std::vector<pathResult> results;  // in route order, At=0 for "no result"
    std::string id;
    std::string want;  // winning id, or the error text
  } cases[] = {
      {"passed beats slower passed",
       {testOf(a, "passed", 50), testOf(b, "passed", 30)},
       "",
       "direct>nl-ams"},
      {"tie broken by id", {testOf(a, "passed", 30), testOf(b, "passed", 30)}, "", "direct>de-fra"},
      {"auto skips unstable",
       {testOf(a, "unstable", 10), testOf(b, "passed", 90)},
       "",
       "direct>nl-ams"},
      {"auto with only unstable", {testOf(a, "unstable", 10)}, "", kErrTestsFailed},
      {"manual takes unstable",
       {testOf(a, "unstable", 10), testOf(b, "passed", 5)},
       "direct>de-fra",
       "direct>de-fra"},
      {"failed only", {testOf(a, "failed", -1)}, "", kErrTestsFailed},
      {"299 s old counts", {testOf(a, "passed", 30, 299)}, "", "direct>de-fra"},
      {"300 s old does not", {testOf(a, "passed", 30, 300)}, "", kErrNoFreshTest},
      {"from the future", {testOf(a, "passed", 30, -5)}, "", kErrNoFreshTest},
      {"cancelled is no test", {testOf(a, "cancelled", 30)}, "", kErrNoFreshTest},
      {"no tests", {}, "", kErrNoFreshTest},
      {"selected id without test", {testOf(b, "passed", 30)}, "direct>de-fra", kErrNoFreshTest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pathResultTable results;
    for (const auto& t : c.results) {
      // Results are keyed by route id, found here from the endpoint, the one field in which b's
      // results differ from a's.
      results[t.Endpoint == a.Endpoint ? a.ID : b.ID] = t;
    }
    auto got = selectMeasuredRoute(p, results, c.id, kNow);
    if (got.ok()) {
      EXPECT_EQ(got->Route.ID, c.want);
      // A measured choice has no entry ping; its Estimate is the test's RTT and its Score is
      // measuredScore of that test, so a passed 30 ms result scores 30.
      EXPECT_EQ(got->EntryMs, -1);
      EXPECT_EQ(got->Estimate, results[got->Route.ID].RTT);
      EXPECT_EQ(got->Score, measuredScore(results[got->Route.ID]));
      EXPECT_EQ(got->Note, "Measured through the full tunnel; not game-server ping.");
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // A result about another endpoint or key, or another mode, is not fresh for the route.
  for (auto change :
       {+[](pathResult& t) { t.Endpoint = "198.51.100.9:51820"; },
        +[](pathResult& t) { t.ExitKey = "other"; }, +[](pathResult& t) { t.Mode = "iran-only"; },
        +[](pathResult& t) { t.At = 0; }}) {
    // Each change breaks one condition of freshness, and with no fresh test left the error is
    // kErrNoFreshTest, not kErrTestsFailed.
    pathResult t = testOf(a, "passed", 30);
    change(t);
    EXPECT_FALSE(t.fresh(a, kNow));
    auto got = selectMeasuredRoute(p, {{a.ID, t}}, "", kNow);
    EXPECT_EQ(got.error().message(), kErrNoFreshTest);
  }
  // A route that went down is no candidate, however good its test.
  p.Routes[0].Up = false;
  EXPECT_FALSE(selectMeasuredRoute(p, {{a.ID, testOf(a, "passed", 5)}}, "", kNow).ok());
}

// For a selected id the estimate stays the base and a fresh test adds its figures and its reason;
// in Auto a measured winner comes before any estimate.
TEST(Score, SelectConnectionRoute) {
  plan p = samplePlan();
  planRoute a = directRoute("de-fra");
  planRoute b = directRoute("nl-ams", "198.51.100.8:51820");
  p.Routes = {a, b};
  // a's ping gives the estimate 40 and the score 40 + 2 × 3 = 46; b's 20 ms with no loss or jitter
  // scores 20, better than a on estimates.
  entryPingTable pings = {{a.ID, {40, 0, 3, 1}}, {b.ID, {20, 0, 0, 1}}};

  // Manual selection with a fresh failed test: connects on the estimate, explains the test.
  pathResult failed = testOf(a, "failed", -1);
  failed.Reason = "No WireGuard reply from this PC.";
  auto manual = selectConnectionRoute(p, pings, {{a.ID, failed}}, a.ID, kNow);
  ASSERT_TRUE(manual.ok());
  EXPECT_EQ(manual->Route.ID, a.ID);
  EXPECT_EQ(manual->Note, "Last full test: No WireGuard reply from this PC.");
  EXPECT_EQ(manual->Estimate, 40);
  // The failed test changes neither estimate nor score; only its reason goes into the note.
  EXPECT_EQ(manual->Score, 46);

  // A passing test replaces the figures but not the score.
  pathResult passed = testOf(a, "passed", 33);
  passed.Loss = 0.1;
  auto measured = selectConnectionRoute(p, pings, {{a.ID, passed}}, a.ID, kNow);
  ASSERT_TRUE(measured.ok());
  EXPECT_EQ(measured->Estimate, 33);
  EXPECT_EQ(measured->Loss, 0.1);
  // Estimate and Loss come from the passing test, while Score keeps the estimate's 46 rather than
  // measuredScore of the test.
  EXPECT_EQ(measured->Score, 46);
  EXPECT_EQ(measured->Note, "Last full test: reason of passed");

  // Without a fresh test the manual note stays; errors of the selection come back as they are.
  auto plain = selectConnectionRoute(p, pings, {{a.ID, testOf(a, "passed", 33, 400)}}, a.ID, kNow);
  EXPECT_EQ(plain->Note, "Manual route; full test is optional.");
  EXPECT_EQ(selectConnectionRoute(p, pings, {}, "direct>fr-par", kNow).error().message(),
            kErrRouteGone);

  // Auto: the measured winner first, else the estimate with its note.
  auto autoMeasured = selectConnectionRoute(p, pings, {{a.ID, testOf(a, "passed", 60)}}, "", kNow);
  EXPECT_EQ(autoMeasured->Route.ID, a.ID);
  // An unstable test cannot win Auto, so the estimates decide, and b's 20 beats a's 46.
  auto autoEstimate = selectConnectionRoute(p, pings, {{a.ID, testOf(a, "unstable", 5)}}, "", kNow);
  EXPECT_EQ(autoEstimate->Route.ID, b.ID);
  EXPECT_EQ(autoEstimate->Note, "Auto uses network estimates; no route passed a recent full test.");
  // With neither tests nor pings, the estimate error comes back unchanged.
  EXPECT_EQ(selectConnectionRoute(p, {}, {}, "", kNow).error().message(), kErrNoEstimate);
}

// What the page receives for one tested route, by the test's quality and age.
TEST(Score, MeasuredRowOfEachTest) {
  // "ranked" means the row's ordering score is finite, which only fresh passed and unstable tests
  // give here.
  plan p = samplePlan();
  planRoute r = directRoute("de-fra");
  p.Routes = {r};
  // The text every expired row shows in place of the test's own reason.
  const char* expired = "Test is old or incomplete. Retest to refresh quality.";
  struct Case {
    const char* quality;
    int64_t age;
    const char* wantQuality;
    std::string wantReason;
    double wantMeasured;
    bool ranked;
  } cases[] = {
      {"passed", 10, "passed", "reason of passed", 30, true},
      {"unstable", 10, "unstable", "reason of unstable", 30, true},
      {"failed", 10, "failed", "reason of failed", 30, false},
      // A test stopped part-way says nothing complete about the route.
      {"cancelled", 10, "expired", expired, -1, false},
      {"passed", 300, "expired", expired, -1, false},
      {"cancelled", 300, "expired", expired, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.quality) + " " + std::to_string(c.age) + " s old");
    // The ping table is empty, so the row's rank can come only from its test.
    auto rows = measuredRouteTable(p, {}, "", {{r.ID, testOf(r, c.quality, 30, c.age)}}, kNow);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].Test);
    EXPECT_EQ(rows[0].Test->State, c.wantQuality);
    EXPECT_EQ(rows[0].Test->Reason, c.wantReason);
    EXPECT_EQ(rows[0].Measured, c.wantMeasured);
    EXPECT_EQ(rows[0].score < kInf, c.ranked);
    // The JSON carries State under "test"."quality", so the page sees "expired" too.
    EXPECT_EQ(Json(rows[0])["test"]["quality"], c.wantQuality);
  }
}

// Six direct routes, one per case: a slow passed test, a fast route with only a ping, a stale
// test, a down route with a ping, a fresh failed test and a fresh unstable test.
TEST(Score, RouteTables) {
  plan p = samplePlan();
  planRoute slowTested = directRoute("de-fra");
  planRoute fastUntested = directRoute("nl-ams", "198.51.100.8:51820");
  planRoute stale = directRoute("se-sto", "198.51.100.9:51820");
  planRoute down = directRoute("fr-par", "198.51.100.10:51820");
  down.Up = false;
  planRoute failed = directRoute("at-vie", "198.51.100.11:51820");
  planRoute unstable = directRoute("ch-zrh", "198.51.100.12:51820");
  p.Routes = {slowTested, fastUntested, stale, down, failed, unstable};
  // The fourth probe field surfaces as the row's EndpointAt, 1234 here; the ping of the down route
  // gives it no estimate.
  entryPingTable pings = {{fastUntested.ID, {5, 0, 0, 1234}}, {down.ID, {5, 0, 0, 1}}};
  pathResultTable results = {{slowTested.ID, testOf(slowTested, "passed", 80)},
                             {stale.ID, testOf(stale, "passed", 10, 300)},
                             {failed.ID, testOf(failed, "failed", 20)},
                             {unstable.ID, testOf(unstable, "unstable", 5)}};
  // The stale result is both 300 s old and about another endpoint, so it fails freshness on two
  // counts.
  results[stale.ID].Endpoint = "198.51.100.99:1";

  // The one route with an estimate comes first, then the five without one by id, at-vie being the
  // smallest.
  auto estimated = routeTable(p, pings, fastUntested.ID);
  ASSERT_EQ(estimated.size(), 6u);
  EXPECT_EQ(estimated[0].ID, fastUntested.ID);  // the only one with an estimate
  EXPECT_EQ(estimated[0].score, 5);
  EXPECT_TRUE(estimated[0].Chosen);
  EXPECT_EQ(estimated[0].EndpointAt, 1234);
  EXPECT_EQ(estimated[1].ID, failed.ID);  // then by id

  auto rows = measuredRouteTable(p, pings, "", results, kNow);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.ID);
  // Passed at 80 ms scores 80 and unstable at 5 ms scores 5 + 500 = 505; the rest follow by id:
  // at-vie, fr-par, nl-ams, se-sto.
  EXPECT_EQ(order, (std::vector<std::string>{slowTested.ID, unstable.ID, failed.ID, down.ID,
                                             fastUntested.ID, stale.ID}));
  const routeRow& top = rows[0];
  EXPECT_EQ(top.Measured, 80);
  EXPECT_EQ(top.Reason, "reason of passed");
  ASSERT_TRUE(top.Test);
  EXPECT_EQ(top.Test->State, "passed");
  EXPECT_EQ(rows[2].Measured, 20);  // a fresh failed test still shows its figures
  EXPECT_EQ(rows[2].score, kInf);
  const routeRow& downRow = rows[3];
  EXPECT_FALSE(downRow.Up);
  // A down route has no total, although its entry ping is still shown.
  EXPECT_EQ(downRow.Total, -1);
  EXPECT_EQ(downRow.EntryMs, 5);
  const routeRow& staleRow = rows[5];
  ASSERT_TRUE(staleRow.Test);
  EXPECT_EQ(staleRow.Test->State, "expired");
  EXPECT_EQ(staleRow.Test->Reason, "Test is old or incomplete. Retest to refresh quality.");
  EXPECT_EQ(staleRow.Measured, -1);
  EXPECT_EQ(results[stale.ID].State, "passed");  // the stored result is untouched

  // The key order is pinned, and ordered_json keeps it as to_json inserts the keys.
  Json j = rows[0];
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mode",
                                            "id",
                                            "entry",
                                            "via",
                                            "entry_to_via_ms",
                                            "via_to_exit_ms",
                                            "exit",
                                            "country",
                                            "iran_ip",
                                            "entry_ms",
                                            "endpoint_ms",
                                            "endpoint_tested_at",
                                            "middle_ms",
                                            "total",
                                            "loss",
                                            "jitter_ms",
                                            "up",
                                            "eligible",
                                            "chosen",
                                            "measured",
                                            "reason",
                                            "test"}));
  EXPECT_EQ(j["test"]["quality"], "passed");
  // The attached test leaves out its endpoint, and a row without a test has no "test" key at all.
  EXPECT_FALSE(j["test"].contains("endpoint"));
  EXPECT_FALSE(Json(rows[4]).contains("test"));
}

// Iran routes start at their entry, direct and iran-only routes at "Your PC"; the bracket holds
// the exit country, and an empty route gives an empty string.
TEST(Score, Describe) {
  struct Case {
    planRoute route;
    const char* want;
  } cases[] = {
      {iranRoute(), "ir-teh \u2192 de-fra (DE IP)"},
      {directRoute(), "Your PC \u2192 de-fra (DE IP)"},
      {iranOnlyRoute(), "Your PC \u2192 ir-mhd (IR IP)"},
      {planRoute{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    routeChoice rc;
    rc.Route = c.route;
    EXPECT_EQ(rc.describe(), c.want);
  }
}

}  // namespace
}  // namespace kelvor::routes
