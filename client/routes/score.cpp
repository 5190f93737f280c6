/*
 * Ranks the routes of a plan and fills the rows the user sees. evaluate turns a route and the ping
 * stored under its probe key into an estimate. An iran route adds the entry ping to the
 * entry-to-exit time and combines the path and entry loss and jitter; the other modes use the ping
 * as it is. Automatic selection prefers a fresh passed full test, then the best estimate, while a
 * manual selection is taken as it is with the test figures attached. routeTable orders rows by
 * estimate, and measuredRouteTable reorders them by test results, both with the same
 * lower-score-then-id rule.
 */
#include "client/routes/score.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include "internal/base/json.h"

#include "client/routes/routeid.h"

namespace kelvor::routes {

namespace {

constexpr const char* kNoteUnranked = "Endpoint ping unavailable; this route has not been ranked.";
constexpr const char* kNoteMeasured = "Measured through the full tunnel; not game-server ping.";
constexpr const char* kNoteManual = "Manual route; full test is optional.";
constexpr const char* kNoteAutoEstimate =
    "Auto uses network estimates; no route passed a recent full test.";
constexpr const char* kReasonExpired = "Test is old or incomplete. Retest to refresh quality.";

// A -1 loss or jitter stands for unknown and is charged at a fixed unknown value, so a route with
// missing figures still receives a finite score. For example, estimate 30 with loss 0.1 and jitter
// 2 scores 30 + kLossWeight·0.1 + kJitterWeight·2.
double scoreOf(double estimate, double loss, double jitter) {
  double l = loss < 0 ? kLossUnknown : loss;
  double j = jitter < 0 ? kJitterUnknown : jitter;
  return estimate + kLossWeight * l + kJitterWeight * j;
}

// Lower score first; equal scores by id in byte order.
bool better(double scoreA, const std::string& idA, double scoreB, const std::string& idB) {
  if (scoreA != scoreB) return scoreA < scoreB;
  return idA < idB;
}

const pathResult* findResult(const pathResultTable& results, const std::string& id) {
  auto it = results.find(id);
  return it == results.end() ? nullptr : &it->second;
}

// A linear scan where the first route with the id wins, matching the first-route rule of
// measuredRouteTable.
const planRoute* findRoute(const plan& p, const std::string& id) {
  for (const auto& r : p.Routes) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

}  // namespace

// The amount by which P95 exceeds the median is added, and never goes below zero. RTT 40 with P95
// 55 adds 15 to the weighted score, and an unstable result also pays kUnstablePenalty.
double measuredScore(const pathResult& r) {
  double s = scoreOf(r.RTT, r.Loss, r.Jitter) + std::max(0.0, r.P95 - r.RTT);
  if (r.State == "unstable") s += kUnstablePenalty;
  return s;
}

// An iran id is shown with each '>' turned into an arrow, so "ir-teh>de-fra" becomes "ir-teh →
// de-fra (DE IP)". The other modes read "Your PC → " followed by the exit and the country.
std::string routeChoice::describe() const {
  if (Route.ID.empty()) return "";
  static constexpr const char* kArrow = " \u2192 ";
  std::string path;
  if (routeMode(Route) == kModeIran) {
    for (char c : Route.ID) {
      if (c == '>') {
        path += kArrow;
      } else {
        path += c;
      }
    }
  } else {
    path = std::string("Your PC") + kArrow + Route.Exit;
  }
  return path + " (" + Route.ExitCountry + " IP)";
}

// A missing probe is treated as an all -1 summary, so the route gets no estimate and its Score is
// left unset.
routeChoice evaluate(const entryProbe* probe, const planRoute& r) {
  entryProbe none;
  const entryProbe& pr = probe ? *probe : none;
  routeChoice c;
  c.Route = r;
  c.EntryMs = pr.RTT;
  bool estimated = false;
  if (routeMode(r) == kModeIran) {
    if (r.Up && r.EntryToExit >= 0 && pr.RTT >= 0) {
      c.Estimate = pr.RTT + r.EntryToExit;
      // Loss combines as the chance that either leg drops a packet. A path loss of 0.02 and an
      // entry loss of 0.1 give 1 - 0.98·0.9 = 0.118. A path loss outside 0..1 makes the loss
      // unknown.
      bool pathLoss = r.PathLoss && *r.PathLoss >= 0 && *r.PathLoss <= 1;
      c.Loss = pathLoss && pr.Loss >= 0 ? 1 - (1 - *r.PathLoss) * (1 - pr.Loss) : -1;
      bool pathJitter = r.PathJitter && *r.PathJitter >= 0;
      // Jitter is the sum of entry and path jitter, and it is known only when both legs are
      // measured.
      c.Jitter = pathJitter && pr.Jitter >= 0 ? pr.Jitter + *r.PathJitter : -1;
      estimated = true;
    }
  } else if (r.Up && pr.RTT >= 0) {
    c.Estimate = pr.RTT;
    c.Loss = pr.Loss;
    c.Jitter = pr.Jitter;
    estimated = true;
  }
  if (estimated) c.Score = scoreOf(c.Estimate, c.Loss, c.Jitter);
  return c;
}

routeChoice evaluate(const entryPingTable& pings, const planRoute& r) {
  // Every iran route from the same entry shares that entry's single ping, since probeKey returns
  // the entry name for them.
  auto it = pings.find(probeKey(r));
  return evaluate(it == pings.end() ? nullptr : &it->second, r);
}

std::optional<routeChoice> chooseRoute(const plan& p, const entryPingTable& pings) {
  std::optional<routeChoice> best;
  for (const auto& r : p.Routes) {
    if (!allowedRoute(p, r)) continue;
    routeChoice c = evaluate(pings, r);
    // Routes without an estimate are never chosen automatically. Equal scores go to the lower id,
    // so the result does not depend on route order.
    if (c.Estimate < 0) continue;
    if (!best || better(c.Score, c.Route.ID, best->Score, best->Route.ID)) best = std::move(c);
  }
  return best;
}

Result<routeChoice> selectRoute(const plan& p, const entryPingTable& pings, const std::string& id) {
  if (id.empty()) {
    auto best = chooseRoute(p, pings);
    if (!best) return Error::make(kErrNoEstimate);
    return *best;
  }
  // A manual id that is missing from the plan reports kErrRouteGone, while one that is present but
  // disallowed or down reports kErrRouteUnavailable. An allowed, up route with no ping is still
  // returned, with kNoteUnranked.
  const planRoute* r = findRoute(p, id);
  if (!r) return Error::make(kErrRouteGone);
  if (!allowedRoute(p, *r) || !r->Up) return Error::make(kErrRouteUnavailable);
  routeChoice c = evaluate(pings, *r);
  if (c.Estimate < 0) c.Note = kNoteUnranked;
  return c;
}

Result<routeChoice> selectMeasuredRoute(const plan& p, const pathResultTable& results,
                                        const std::string& id, Clock::TimePoint now) {
  std::optional<routeChoice> best;
  // usable records whether any fresh, non-cancelled result existed. It decides between
  // kErrTestsFailed, when tests ran but none qualified, and kErrNoFreshTest.
  bool usable = false;
  for (const auto& r : p.Routes) {
    if (!id.empty() && r.ID != id) continue;
    if (!allowedRoute(p, r) || !r.Up) continue;
    const pathResult* t = findResult(results, r.ID);
    if (!t || !t->fresh(r, now) || t->State == "cancelled") continue;
    usable = true;
    // Auto never picks an unstable route; the user may still pick one by hand.
    bool qualifies = t->State == "passed" || (t->State == "unstable" && !id.empty());
    if (!qualifies) continue;
    routeChoice c;
    c.Route = r;
    c.EntryMs = -1;
    c.Estimate = t->RTT;
    c.Loss = t->Loss;
    c.Jitter = t->Jitter;
    c.Score = measuredScore(*t);
    c.Note = kNoteMeasured;
    if (!best || better(c.Score, c.Route.ID, best->Score, best->Route.ID)) best = std::move(c);
  }
  if (best) return *best;
  if (usable) return Error::make(kErrTestsFailed);
  return Error::make(kErrNoFreshTest);
}

Result<routeChoice> selectConnectionRoute(const plan& p, const entryPingTable& pings,
                                          const pathResultTable& results,
                                          const std::string& selected, Clock::TimePoint now) {
  if (!selected.empty()) {
    auto chosen = selectRoute(p, pings, selected);
    // Errors of a manual selection are returned as they are; a manual connection never falls back
    // to automatic choice.
    if (!chosen.ok()) return chosen.error();
    routeChoice c = std::move(chosen).value();
    c.Note = kNoteManual;
    const pathResult* t = findResult(results, selected);
    // A failed test does not stop a manual connection; it only explains the figures.
    if (t && t->fresh(c.Route, now) && t->State != "cancelled") {
      c.Note = "Last full test: " + t->Reason;
      // The test's reason replaces the note even when the test failed, but the figures are
      // replaced only when the test measured a round trip.
      if (t->RTT >= 0) {
        c.Estimate = t->RTT;
        c.Loss = t->Loss;
        c.Jitter = t->Jitter;
      }
    }
    return c;
  }
  // The reason a measured choice failed is dropped here; the estimate path reports its own error
  // when it too finds nothing.
  auto measured = selectMeasuredRoute(p, results, "", now);
  if (measured.ok()) return measured;
  auto estimated = selectRoute(p, pings, "");
  if (!estimated.ok()) return estimated.error();
  routeChoice c = std::move(estimated).value();
  c.Note = kNoteAutoEstimate;
  return c;
}

std::vector<routeRow> routeTable(const plan& p, const entryPingTable& pings,
                                 const std::string& chosen) {
  std::vector<routeRow> rows;
  for (const auto& r : p.Routes) {
    if (!allowedRoute(p, r)) continue;
    auto it = pings.find(probeKey(r));
    const entryProbe* probe = it == pings.end() ? nullptr : &it->second;
    routeChoice c = evaluate(probe, r);
    routeRow row;
    row.Mode = routeMode(r);
    row.ID = r.ID;
    row.Entry = r.Entry;
    row.Via = r.Via;
    row.EntryToVia = r.EntryToVia;
    row.ViaToExit = r.ViaToExit;
    row.Exit = r.Exit;
    row.Country = r.ExitCountry;
    row.IranIP = r.IranIP;
    row.EntryMs = probe ? probe->RTT : -1;
    // Entry and endpoint columns carry the same probe RTT, because probeKey already points a row
    // at its first hop in every mode.
    row.EndpointMs = probe ? probe->RTT : -1;
    row.EndpointAt = probe ? probe->At : 0;
    row.MiddleMs = r.EntryToExit;
    row.Total = c.Estimate;
    row.Loss = c.Loss;
    row.Jitter = c.Jitter;
    row.Up = r.Up;
    // Disallowed routes are skipped above, so every listed row is eligible.
    row.Eligible = true;
    row.Chosen = !chosen.empty() && r.ID == chosen;
    // -1 until measuredRouteTable fills in a fresh test result.
    row.Measured = -1;
    row.Reason = r.Reason;
    row.score = c.Score;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const routeRow& a, const routeRow& b) {
    return better(a.score, a.ID, b.score, b.ID);
  });
  return rows;
}

std::vector<routeRow> measuredRouteTable(const plan& p, const entryPingTable& pings,
                                         const std::string& chosen, const pathResultTable& results,
                                         Clock::TimePoint now) {
  std::vector<routeRow> rows = routeTable(p, pings, chosen);
  // Rows are looked up by id once each; the first route of an id is the one that counts.
  std::unordered_map<std::string_view, const planRoute*> byID;
  byID.reserve(p.Routes.size());
  for (const auto& r : p.Routes) byID.emplace(r.ID, &r);
  for (auto& row : rows) {
    // Every row starts at kInf. Rows without a usable passed or unstable test therefore sink below
    // the tested ones and are ordered among themselves by id.
    row.score = kInf;  // estimates no longer order the list
    const pathResult* t = findResult(results, row.ID);
    if (!t) continue;
    row.Test = *t;
    auto found = byID.find(row.ID);
    const planRoute* r = found == byID.end() ? nullptr : found->second;
    // A result that is stale, cancelled or without its route is still attached, but only in this
    // row's copy marked "expired". The row keeps its estimate figures.
    if (!r || !t->fresh(*r, now) || t->State == "cancelled") {
      row.Test->State = "expired";
      row.Test->Reason = kReasonExpired;
      continue;
    }
    row.Measured = t->RTT;
    row.Loss = t->Loss;
    row.Jitter = t->Jitter;
    row.Reason = t->Reason;
    // A fresh failed test shows its measured figures and reason but keeps kInf, so it never
    // outranks a passed or unstable route.
    if (t->State == "passed" || t->State == "unstable") row.score = measuredScore(*t);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const routeRow& a, const routeRow& b) {
    return better(a.score, a.ID, b.score, b.ID);
  });
  return rows;
}

void to_json(Json& j, const routeRow& r) {
  j = Json::object();
  j["mode"] = r.Mode;
  j["id"] = r.ID;
  j["entry"] = r.Entry;
  j["via"] = r.Via;
  j["entry_to_via_ms"] = r.EntryToVia;
  j["via_to_exit_ms"] = r.ViaToExit;
  j["exit"] = r.Exit;
  j["country"] = r.Country;
  j["iran_ip"] = r.IranIP;
  j["entry_ms"] = r.EntryMs;
  j["endpoint_ms"] = r.EndpointMs;
  j["endpoint_tested_at"] = r.EndpointAt;
  j["middle_ms"] = r.MiddleMs;
  j["total"] = r.Total;
  j["loss"] = r.Loss;
  j["jitter_ms"] = r.Jitter;
  j["up"] = r.Up;
  j["eligible"] = r.Eligible;
  j["chosen"] = r.Chosen;
  j["measured"] = r.Measured;
  j["reason"] = r.Reason;
  // The test object is written only when a result was attached; every other field is always
  // present.
  if (r.Test) j["test"] = *r.Test;
}

}  // namespace kelvor::routes
