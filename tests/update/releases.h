// Test support for the update tests: the devservice program publishing a release from files
// of the test's temporary root, and the files of builds 13 and 14.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/api/client.h"
#include "client/api/server_info.h"
#include "client/core/testenv.h"
#include "devservice/harness.h"
#include "internal/base/json.h"

namespace kelvor::update::testing {

namespace fs = std::filesystem;

// Whole files in one read: executables here are tens of megabytes.
inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::string s(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

inline void writeAll(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Every process whose program lies under root (the program, its helper and the versions the
// helper started), by their ids.
inline std::vector<pid_t> processesUnder(const fs::path& root) {
  std::vector<pid_t> pids;
  const std::string prefix = root.string() + "/";
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
    if (!ec && exe.rfind(prefix, 0) == 0) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Ends them by their ids: asked first, then killed.
inline void endProcessesUnder(const fs::path& root) {
  for (int round = 0; round < 100; ++round) {
    auto pids = processesUnder(root);
    if (pids.empty()) return;
    for (pid_t p : pids) ::kill(p, round < 50 ? SIGTERM : SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A temporary root with a running devservice whose release catalogue is a file of the test.
class ReleaseWorld : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    fs::create_directories(root / "programdata");
    fs::create_directories(root / "programfiles" / "Kelvor");
    catalogue = root / "releases.json";
    writeAll(catalogue, R"({"none": true})");
    ::setenv("KELVOR_DEVSERVICE_RELEASES", catalogue.c_str(), 1);
    ::setenv("KELVOR_DEV_BUILD", "13", 1);
    dev::DevServiceProcess::options opt;
    opt.endpoints = endpoints;
    opt.world = R"({"invites": [{"code": "INV"}]})";
    auto svc = dev::DevServiceProcess::start(root.string(), opt);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(svc).value();
    ::setenv("KELVOR_DEV_RELEASE_KEY", svc_->releaseKey().c_str(), 1);
    ASSERT_EQ(svc_->releaseKey().size(), 44u);
  }
  void TearDown() override {
    svc_.reset();
    for (const char* v :
         {"KELVOR_DEVSERVICE_RELEASES", "KELVOR_DEV_BUILD", "KELVOR_DEV_RELEASE_KEY"}) {
      ::unsetenv(v);
    }
    TempRoot::TearDown();
  }
  // Publishes build 14 from `artifact`, with patches from the given build-13 files.
  void publish(const fs::path& artifact, const std::vector<fs::path>& bases,
               const Json& faults = Json::object()) {
    Json cat{{"build", 14},
             {"version", "1.6.2"},
             {"notes", "Faster routes."},
             {"artifact", artifact.string()},
             {"faults", faults}};
    Json list = Json::array();
    for (const auto& b : bases) list.push_back(Json{{"build", 13}, {"artifact", b.string()}});
    cat["bases"] = list;
    writeAll(catalogue, marshal(cat));
  }
  std::vector<Json> artifactRequests() {
    std::vector<Json> out;
    for (auto& r : svc_->requests()) {
      std::string path = r.value("path", "");
      if (path.find("/artifact") != std::string::npos ||
          path.find("/delta/") != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }

  int endpoints = 2;
  fs::path catalogue;
  std::unique_ptr<dev::DevServiceProcess> svc_;
};

}  // namespace kelvor::update::testing
