// Drives the real Kelvor.exe with its headless shell as the page does: starts it pointed at a
// devservice, calls bound operations through the bridge and follows the "status" events. The
// process is ended by its own id when the driver goes away. Used by the connection lab and the
// connect benchmark.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/json.h"

extern char** environ;

namespace kelvor::testlab {

// A fresh temporary root with one folder for each known folder the program and devservice
// use (app data, program data, program files, temporary files), set in this process's
// environment so that everything started from here keeps its files inside it.
inline std::filesystem::path privateKnownFolders() {
  char tmpl[] = "/tmp/kelvor-bench-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  for (const char* v : {"LOCALAPPDATA", "APPDATA", "PROGRAMDATA", "ProgramFiles", "TEMP"}) {
    ::setenv(v, (root / v).c_str(), 1);
    std::filesystem::create_directories(root / v);
  }
  return root;
}

class KelvorProgram {
 public:
  KelvorProgram() = default;
  KelvorProgram(const KelvorProgram&) = delete;
  KelvorProgram& operator=(const KelvorProgram&) = delete;
  ~KelvorProgram() { stop(); }

  static std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Starts binary in dir (bridge file, runtime folder, standard error there) against the
  // server record; waits until the bridge listens.
  Error start(const std::string& binary, const std::filesystem::path& dir,
              const std::string& serverJSON) {
    namespace fs = std::filesystem;
    dir_ = dir;
    port_ = 0;  // a program started again gets a bridge of its own
    secret_.clear();
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("KELVOR_PORTABLE", "1", 1);
    ::setenv("KELVOR_DEV_SHELL", "headless", 1);
    ::setenv("KELVOR_DEV_BRIDGE_FILE", (dir / "bridge.json").c_str(), 1);
    ::setenv("KELVOR_DEV_SERVER_JSON", serverJSON.c_str(), 1);
    std::string err = stderrPath();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return Error::format("start %s: %s", binary.c_str(), std::strerror(rc));
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      if (auto j = decodeDocument(readAll(dir / "bridge.json")); j.ok() && j->is_object()) {
        port_ = j->value("port", 0);
        secret_ = j->value("secret", "");
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (port_ == 0) return Error::make("bridge did not start: " + readAll(err));
    return Error();
  }

  // Ends the program (SIGTERM, then waits) and forgets the developer settings. Answers the
  // program's wait status, or -1 when it was not running.
  int stop() {
    int status = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    for (const char* v : {"KELVOR_PORTABLE", "KELVOR_DEV_SHELL", "KELVOR_DEV_BRIDGE_FILE",
                          "KELVOR_DEV_SERVER_JSON"}) {
      ::unsetenv(v);
    }
    return status;
  }

  std::string stderrPath() const { return (dir_ / "kelvor-stderr.txt").string(); }

  Result<Json> page(const std::string& method, Json args = Json::array()) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    cli.set_bearer_token_auth(secret_);
    auto res = cli.Post("/bridge/call", marshal(Json{{"method", method}, {"args", args}}),
                        "application/json");
    if (!res) return Error::make("bridge unreachable");
    auto j = decodeDocument(res->body);
    if (!j) return j.error();
    if (j->contains("error")) return Error::make((*j)["error"].get<std::string>());
    return (*j)["result"];
  }

  // Follows the "status" events until one satisfies want.
  Result<Json> waitStatus(const std::function<bool(const Json&)>& want,
                          std::chrono::seconds limit) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(limit.count() + 5, 0);
    auto end = std::chrono::steady_clock::now() + limit;
    std::string buf;
    Json last, found;
    cli.Get("/bridge/events?secret=" + secret_, [&](const char* data, size_t n) {
      buf.append(data, n);
      size_t sep;
      while ((sep = buf.find("\n\n")) != std::string::npos) {
        std::string ev = buf.substr(0, sep);
        buf.erase(0, sep + 2);
        if (ev.rfind("event: status\n", 0) != 0) continue;
        auto j = decodeDocument(ev.substr(ev.find("data: ") + 6));
        if (!j.ok() || !j->is_array() || j->empty()) continue;
        last = (*j)[0];
        if (want(last)) {
          found = last;
          return false;
        }
      }
      return std::chrono::steady_clock::now() < end;
    });
    if (!found.is_null()) return found;
    return Error::make("status not reached; last: " + marshal(last));
  }

  // Signs up with the demo world's invite, selects the direct route to `exit` and connects.
  Error signUpAndConnect(const std::string& exit) {
    if (auto r = page("SignupWithReferral", {"lab", "lab-password-1", "KELVOR-DEMO", " "}); !r.ok())
      return r.error();
    if (auto r = page("SetRouteMode", {"direct"}); !r.ok()) return r.error();
    auto rows = page("Routes");
    if (!rows.ok()) return rows.error();
    std::string id;
    for (const auto& r : *rows) {
      if (r.value("exit", "") == exit) id = r.value("id", "");
    }
    if (id.empty()) return Error::make("no route to " + exit + ": " + marshal(*rows));
    if (auto r = page("SetRoute", {id}); !r.ok()) return r.error();
    if (auto r = page("Connect"); !r.ok()) return r.error();
    return Error();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string secret_;
};

}  // namespace kelvor::testlab
