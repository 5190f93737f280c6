// A windowed program in miniature for the shell tests: a real App and operation table run by
// the real window shell. QuitApp is bound the way the companion link binds it (ask the shell to
// quit); SHELL_HELPER_PORT, when set, is the bridge port to bind, and SHELL_HELPER_BROWSER the
// browser that stands in for the system's own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/core/app.h"
#include "client/core/core_ops.h"
#include "client/core/operations.h"
#include "client/core/shell.h"
#include "internal/base/log.h"

int main(int argc, char** argv) {
  using namespace kelvor;
  core::AppConfig cfg;
  cfg.exe = argv[0];
  core::App app(std::move(cfg));
  core::OperationTable ops;
  core::bindCoreOperations(ops);
  ops.bind("QuitApp", [](core::App& a, const Json&) -> Result<Json> {
    if (core::WindowShell* shell = a.shell()) shell->quit();
    return Json();
  });

  core::ShellSettings settings;
  settings.args.assign(argv + 1, argv + argc);
  settings.onShutdown = [] { logf("helper: shutdown hook"); };
  if (const char* port = std::getenv("SHELL_HELPER_PORT")) settings.bridge.port = std::atoi(port);
  if (const char* browser = std::getenv("SHELL_HELPER_BROWSER")) settings.browser = browser;

  Error err = core::runWindowShell(app, ops, std::move(settings));
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
