// Wall time of the "/install-prerequisites" hook of the real Kelvor.exe, copied into the
// installation folder of a temporary root: once with every component to be written out (a
// fresh installation; the target is under one second) and once with all of them in place (the
// hook run again by a repair or an update of the setup program).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Root {
  fs::path dir;
  fs::path exe;
  Root() {
    char tmpl[] = "/tmp/kelvor-install-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const auto& [name, sub] : {std::pair{"LOCALAPPDATA", "local"},
                                    {"APPDATA", "roaming"},
                                    {"PROGRAMDATA", "programdata"},
                                    {"ProgramFiles", "programfiles"},
                                    {"TEMP", "temp"},
                                    {"PUBLIC", "public"},
                                    {"XDG_RUNTIME_DIR", "run"}}) {
      fs::create_directories(dir / sub);
      ::setenv(name, (dir / sub).c_str(), 1);
    }
    fs::permissions(dir / "run", fs::perms::owner_all);
    fs::create_directories(dir / "programfiles/Kelvor");
    exe = dir / "programfiles/Kelvor/Kelvor.exe";
    fs::copy_file(std::string(KELVOR_BINARY_DIR) + "/bin/Kelvor.exe", exe);
  }
  ~Root() { fs::remove_all(dir); }
  void removeComponents() {
    fs::remove(dir / "programfiles/Kelvor/wireguard.dll");
    fs::remove_all(dir / "programfiles/Kelvor/desktop");
    fs::remove_all(dir / "programdata/Kelvor/engine");
    fs::remove_all(dir / "programdata/Registry");
  }
  int runHook() {
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("/install-prerequisites"),
                    nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

void BM_InstallHookFresh(benchmark::State& state) {
  Root root;
  for (auto _ : state) {
    state.PauseTiming();
    root.removeComponents();
    state.ResumeTiming();
    if (root.runHook() != 0) state.SkipWithError("the hook failed");
  }
}
BENCHMARK(BM_InstallHookFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_InstallHookAgain(benchmark::State& state) {
  Root root;
  if (root.runHook() != 0) state.SkipWithError("the first run failed");
  for (auto _ : state) {
    if (root.runHook() != 0) state.SkipWithError("the hook failed");
  }
}
BENCHMARK(BM_InstallHookAgain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
