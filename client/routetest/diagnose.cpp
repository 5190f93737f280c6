/*
 * Runs the full-route test from the command line and prints each stored result as one JSON line.
 * It refuses to run unless tunnelIdle passes, loads the saved state into a fresh App, and needs a
 * login token to fetch the plan. An argument naming a mode or a single route narrows the plan
 * first. After testPaths the result table is copied under app.mu and printed even when the run
 * failed; the exit code is then 1, with the error on err.
 */
#include "client/routetest/diagnose.h"

#include <mutex>

#include "client/core/app.h"
#include "client/routes/routeid.h"
#include "client/routetest/lock.h"
#include "internal/base/json.h"

namespace kelvor::routetest {

namespace {

// Writes the text as one line on err and returns exit code 1 for the caller to pass on.
int fail(FILE* err, const std::string& text) {
  std::fprintf(err, "%s\n", text.c_str());
  std::fflush(err);
  return 1;
}

// The mode a route id belongs to by its prefix.
std::string modeOfRoute(const std::string& id) {
  if (id.starts_with("iran-only>")) return "iran-only";
  if (id.starts_with("direct>")) return "direct";
  // Any id without the iran-only or direct prefix counts as iran.
  return "iran";
}

}  // namespace

int diagnoseRoutes(const std::vector<std::string>& args, const testRunDeps& deps, FILE* out,
                   FILE* err) {
  const testRunDeps d = withDefaults(deps);
  if (Error e = tunnelIdle()) return fail(err, e.message());

  core::AppConfig cfg;
  cfg.state = core::loadState();
  cfg.pingMs = -1;
  cfg.previewMs = -1;
  core::App app(std::move(cfg));
  // One deadline covers fetching the plan and the tests; cancel runs once testPaths returns.
  auto [ctx, cancel] = withTimeout(Context(), d.deadline);

  core::localState st;
  {
    std::lock_guard lk(app.mu);
    // Works on a copy, so app.mu is not held across the fetch and the tests.
    st = app.st;
  }
  if (st.Token.empty()) return fail(err, kErrLogInFirst);
  auto fetched = d.fetchPlan(ctx, st.Token);
  if (!fetched.ok()) return fail(err, fetched.error().message());

  routes::plan p = *fetched;
  if (!args.empty()) {
    const std::string& arg = args[0];
    // The mode is this command's only; the stored one stays as the user left it.
    std::string mode = routes::isConnectionMode(arg) ? arg : modeOfRoute(arg);
    st.RouteMode = mode;
    p = routes::planForMode(p, mode);
    if (!routes::isConnectionMode(arg)) {
      // A route id narrows the mode's plan to that one route; an id not in it leaves no routes.
      p = filteredTestPlan(p, arg, "", "");
      if (p.Routes.empty()) return fail(err, kErrUnknownRoute);
    }
    std::lock_guard lk(app.mu);
    app.st.RouteMode = mode;
  }

  Error runErr = testPaths(app, ctx, p, st, d);
  cancel();

  routes::pathResultTable results;
  {
    std::lock_guard lk(app.mu);
    results = app.pathResults;
  }
  // The table is ordered by route id already.
  for (const auto& [id, r] : results) {
    Json line = Json::object();
    line["route"] = id;
    // The result's own JSON fields follow "route", in the order they come.
    const Json fields = r;
    for (const auto& [key, value] : fields.items()) line[key] = value;
    std::fprintf(out, "%s\n", marshal(line, JsonEscape::kHTMLSafe).c_str());
  }
  std::fflush(out);
  // Results are printed before the error, so the tests that ran still show when the run fails.
  if (runErr) return fail(err, runErr.message());
  return 0;
}

}  // namespace kelvor::routetest
