/*
 * Runs the devservice binary as a forked child, waits until it writes its information file, and
 * drives its administration listener over HTTP. start writes the optional world and exits
 * documents into the test folder and calls launch, which builds the command line, forks, and polls
 * for readiness. restart calls launch again with the ports the first run reported, so clients keep
 * the same addresses. pid_ is set by launch and reset to -1 by stop, and the destructor calls
 * stop, so stopping twice does nothing.
 */
#include "devservice/harness.h"

#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelvor::dev {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int portOf(const std::string& url) {
  return std::atoi(url.substr(url.rfind(':') + 1).c_str());
}

}  // namespace

Result<std::unique_ptr<DevServiceProcess>> DevServiceProcess::start(const std::string& dir,
                                                                    options opt) {
  std::unique_ptr<DevServiceProcess> p(new DevServiceProcess());
  p->dir_ = dir;
  p->opt_ = std::move(opt);
  p->serverJSON_ = dir + "/server.json";
  p->info_ = dir + "/devservice-info.json";
  p->state_ = dir + "/devservice-state.json";
  if (!p->opt_.world.empty()) {
    std::ofstream(dir + "/world.json") << p->opt_.world;
  }
  if (!p->opt_.exits.empty()) {
    std::ofstream(dir + "/exits.json") << p->opt_.exits;
  }
  // Passes one 0 per endpoint, so the child picks free ports itself. With endpoints = 1 the list
  // is "0".
  if (Error e = p->launch(std::vector<int>(p->opt_.endpoints, 0))) return e;
  return p;
}

Error DevServiceProcess::launch(const std::vector<int>& ports) {
  ::unlink(info_.c_str());
  std::string portList;
  for (int port : ports) portList += (portList.empty() ? "" : ",") + std::to_string(port);
  std::vector<std::string> args = {KELVOR_DEVSERVICE_BIN,
                                   "--state",
                                   state_,
                                   "--ports",
                                   portList,
                                   "--server-json",
                                   serverJSON_,
                                   "--info",
                                   info_,
                                   "--hash-iterations",
                                   std::to_string(opt_.hashIterations)};
  if (!opt_.world.empty()) {
    args.push_back("--world");
    args.push_back(dir_ + "/world.json");
  }
  if (!opt_.exits.empty()) {
    args.push_back("--exits");
    args.push_back(dir_ + "/exits.json");
  }
  const std::string out = dir_ + "/devservice.log";
  // The parent's id is taken before fork so that the child can compare it with getppid after
  // prctl.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Error::make("fork devservice");
  if (pid == 0) {
    // The service must not outlive a test that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // PR_SET_PDEATHSIG only applies to parent deaths after the call. If the parent already died
    // between fork and prctl, the child exits instead of running on unparented.
    if (::getppid() != parent) ::_exit(127);
    // Appends stdout to devservice.log and points stderr at the same file. A child that exits
    // early then has its messages returned in the error below.
    FILE* f = std::freopen(out.c_str(), "a", stdout);
    if (f) ::dup2(::fileno(stdout), 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG lets the loop notice a child that exited before becoming ready without blocking.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error::make("devservice exited: " + readAll(out));
    }
    // The child writes this file atomically, and only after its listeners have started, so any
    // parsable object means the service is ready.
    if (auto info = decodeDocument(readAll(info_)); info.ok() && info->is_object()) {
      pin_ = info->value("pin", "");
      apis_ = info->value("apis", std::vector<std::string>{});
      adminURL_ = info->value("admin", "");
      adminToken_ = info->value("admin_token", "");
      releaseKey_ = info->value("release_key", "");
      return Error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After 60 seconds without readiness, the child is ended so that it does not linger.
  stop();
  return Error::make("devservice did not become ready");
}

DevServiceProcess::~DevServiceProcess() {
  stop();
}

void DevServiceProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

Error DevServiceProcess::restart() {
  std::vector<int> ports;
  // Recovers each port from the URLs the first run reported, so the restarted child listens where
  // clients already point.
  for (const auto& u : apis_) ports.push_back(portOf(u));
  stop();
  return launch(ports);
}

api::serverInfo DevServiceProcess::serverRecord() const {
  api::serverInfo s;
  // The first API URL is the primary one, the rest are alternates, and the relay is always
  // loopback.
  s.API = apis_.empty() ? "" : apis_[0];
  if (apis_.size() > 1) s.APIs.assign(apis_.begin() + 1, apis_.end());
  s.Pin = pin_;
  s.Relay = "127.0.0.1";
  return s;
}

Result<Json> DevServiceProcess::admin(const std::string& path, const Json* body) {
  httplib::Client cli(adminURL_);
  cli.set_bearer_token_auth(adminToken_);
  // A non-null body is sent as a JSON POST, and a null body makes it a GET.
  httplib::Result res = body ? cli.Post(path, marshal(*body), "application/json") : cli.Get(path);
  if (!res) return Error::make("devservice admin " + path + ": no answer");
  auto j = decodeDocument(res->body);
  if (!j) return j.error();
  // The body is decoded before the status is checked, so a failed call whose body is not JSON
  // reports the decode error instead.
  if (res->status != 200) return Error::make("devservice admin " + path + ": " + res->body);
  return j;
}

Error DevServiceProcess::addFault(const Json& f) {
  auto r = admin("/admin/faults", &f);
  return r ? Error() : r.error();
}

Error DevServiceProcess::clearFaults() {
  Json empty = Json::object();
  auto r = admin("/admin/faults/clear", &empty);
  return r ? Error() : r.error();
}

std::vector<Json> DevServiceProcess::requests() {
  auto r = admin("/admin/requests");
  if (!r) return {};
  return (*r)["requests"].get<std::vector<Json>>();
}

Error DevServiceProcess::clearRequests() {
  Json empty = Json::object();
  auto r = admin("/admin/requests/clear", &empty);
  return r ? Error() : r.error();
}

Result<Json> DevServiceProcess::exits() {
  auto r = admin("/admin/exits");
  if (!r.ok()) return r.error();
  return (*r)["exits"];
}

Error DevServiceProcess::setExit(const Json& impairments) {
  auto r = admin("/admin/exit", &impairments);
  return r ? Error() : r.error();
}

Result<Json> DevServiceProcess::reports() {
  auto r = admin("/admin/reports");
  if (!r.ok()) return r.error();
  return (*r)["reports"];
}

}  // namespace kelvor::dev
