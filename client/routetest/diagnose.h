// The console route diagnosis ("-diagnose-routes"): one test run of the stored mode, of
// another mode or of a single route, without the window, its results printed as JSON lines
// for support. It takes the same identity lock as the window, so it never runs beside a
// connection or another test.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "client/routetest/run_ops.h"

namespace kelvor::routetest {

inline constexpr const char* kErrLogInFirst = "Log in to Kelvor first.";
inline constexpr const char* kErrUnknownRoute = "Unknown route.";

// args are the words after "-diagnose-routes"; only the first counts. Results go to out,
// errors to err. Returns the process exit code.
int diagnoseRoutes(const std::vector<std::string>& args, const testRunDeps& d = {},
                   FILE* out = stdout, FILE* err = stderr);

}  // namespace kelvor::routetest
