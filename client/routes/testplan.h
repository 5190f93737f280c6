// A small plan for the tests of this folder: one Iranian entry, one iran, one direct and one
// iran-only route, all valid, with documentation-range public addresses.
#pragma once

#include <string>

#include "client/routes/plan.h"
#include "internal/base/encoding.h"

namespace kelvor::routes::testing {

// Base64 of 32 bytes, used as ExitPubkey; the select test shows that an empty key makes a route
// fail the rules.
inline std::string key32() {
  return base64Encode(std::string(32, 'k'));
}

// Leaves Mode, endpoint and key unset; EntryToExit of 50 ms is the middle leg that evaluate adds
// to the entry ping, e.g. 12 + 50 = 62.
inline planRoute iranRoute(const std::string& entry = "ir-teh",
                           const std::string& exit = "de-fra") {
  planRoute r;
  r.ID = entry + ">" + exit;
  r.Entry = entry;
  r.Exit = exit;
  r.ExitCountry = "DE";
  r.EntryToExit = 50;
  r.Up = true;
  return r;
}

// No middle leg (EntryToExit -1), so the estimate is the entry ping alone; give each route its own
// endpoint where results are matched by endpoint.
inline planRoute directRoute(const std::string& exit = "de-fra",
                             const std::string& endpoint = "198.51.100.7:51820") {
  planRoute r;
  r.Mode = "direct";
  r.ID = "direct>" + exit;
  r.Exit = exit;
  r.ExitCountry = "DE";
  r.Endpoint = endpoint;
  r.ExitPubkey = key32();
  r.EntryToExit = -1;
  r.Up = true;
  return r;
}

// The endpoint's host is the address of the ir-mhd entry in samplePlan.
inline planRoute iranOnlyRoute(const std::string& exit = "ir-mhd",
                               const std::string& endpoint = "203.0.113.9:35100") {
  planRoute r;
  r.Mode = "iran-only";
  r.ID = "iran-only>" + exit;
  r.Exit = exit;
  r.ExitCountry = "IR";
  r.IranIP = true;
  r.Endpoint = endpoint;
  r.ExitPubkey = key32();
  r.EntryToExit = -1;
  r.Up = true;
  return r;
}

inline plan samplePlan() {
  plan p;
  p.Entries = {{"ir-teh", "192.0.2.10", "IR"}, {"ir-mhd", "203.0.113.9", "IR"}};
  p.Routes = {iranRoute(), directRoute(), iranOnlyRoute()};
  // Equal to the seconds of kNow in score_test.
  p.Generated = 1700000000;
  return p;
}

}  // namespace kelvor::routes::testing
