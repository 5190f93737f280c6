// A service body for the service manager's tests: "run" reports running and ends on the stop
// control; "fail CODE" ends at once with a service-specific code; "stubborn" reports running
// and ignores the stop control (the test kills it); "stubborn-family FILE" does the same after
// starting a child that sleeps for ever, whose id it writes to FILE.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/service_manager.h"

using namespace kelvor;
using namespace kelvor::platform;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  uint32_t code = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 0;
  if (mode == "stubborn-family") {
    // Started before the service threads, so the child is a plain copy that only sleeps.
    pid_t child = ::fork();
    if (child == 0) {
      while (true) ::pause();
    }
    std::ofstream(argv[2]) << child;
  }
  Error err = runAsService([&](const Context& stop, ServiceReporter& r) -> uint32_t {
    if (mode == "fail") return code;
    r.running();
    if (mode == "stubborn" || mode == "stubborn-family") {
      while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    stop.wait();
    return 0;
  });
  if (err) std::fprintf(stderr, "service body: %s\n", err.message().c_str());
  return err ? 1 : 0;
}
