/*
 * Implements NetnsLab by running "ip" through the shell. Each lab's namespace names start with a
 * prefix built from the process id and a process-wide counter, so labs in one process or in
 * parallel processes get different names. Created namespaces are recorded in order and deleted by
 * the destructor in reverse. runIn and startIn switch a new thread into the namespace with setns,
 * so the calling thread stays where it was.
 */
#include "tests/routes/netns_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kelvor::testlab {

namespace {

// Shared by every lab in the process: with pid 4242 the first lab's prefix is "krt4242x0" and the
// next is "krt4242x1".
std::atomic<int> labCounter{0};

// Output is discarded; only a zero status from std::system counts as success, so a missing "ip" or
// a failing command both read as false.
bool run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

NetnsLab::NetnsLab()
    : prefix_("krt" + std::to_string(::getpid()) + "x" + std::to_string(labCounter++)) {}

NetnsLab::~NetnsLab() {
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) run("ip netns del " + *it);
}

bool NetnsLab::available() {
  return ::geteuid() == 0 && run("ip -V");
}

std::string NetnsLab::add(const std::string& shortName) {
  std::string name = prefix_ + shortName;
  // A failed add returns "" and records nothing, so the destructor never tries to delete it.
  if (!run("ip netns add " + name)) return "";
  names_.push_back(name);
  ip(name, "link set lo up");
  return name;
}

bool NetnsLab::ip(const std::string& ns, const std::string& args) {
  return run("ip -n " + ns + " " + args);
}

bool NetnsLab::exec(const std::string& ns, const std::string& cmd) {
  return run("ip netns exec " + ns + " " + cmd);
}

namespace {

// setns changes only the calling thread's namespace, which is why callers run this on a thread of
// their own.
bool enter(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool NetnsLab::runIn(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  // By the time join returns, the thread that entered ns has ended, so the namespace change never
  // reaches the caller.
  std::thread t([&] {
    entered = enter(ns);
    if (entered) fn();
  });
  t.join();
  return entered;
}

// ns and fn are captured by value because the thread may run after the caller's arguments are
// gone.
std::thread NetnsLab::startIn(const std::string& ns, std::function<void(bool entered)> fn) {
  return std::thread([ns, fn = std::move(fn)] { fn(enter(ns)); });
}

}  // namespace kelvor::testlab
