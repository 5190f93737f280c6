// A throw-away set of network namespaces for one test: created with unique names, configured
// with "ip" commands, removed (with every link inside) when the lab goes out of scope. Code
// runs inside a namespace on a thread of its own, and threads it starts stay there too.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kelvor::testlab {

class NetnsLab {
 public:
  NetnsLab();
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // True when this process may create namespaces (root with "ip" installed).
  static bool available();

  // Creates a namespace with its loopback up; returns its unique name.
  std::string add(const std::string& shortName);
  // Runs "ip -n <ns> <args>"; false when it fails.
  bool ip(const std::string& ns, const std::string& args);
  // Runs a shell command inside namespace ns ("ip netns exec"); false when it fails.
  bool exec(const std::string& ns, const std::string& cmd);
  // Runs fn on a new thread inside namespace ns and waits for it; false when entering failed.
  bool runIn(const std::string& ns, const std::function<void()>& fn);
  // Starts fn on a new thread inside namespace ns; fn is told whether entering worked. The
  // caller joins the thread.
  std::thread startIn(const std::string& ns, std::function<void(bool entered)> fn);

 private:
  std::string prefix_;
  std::vector<std::string> names_;
};

}  // namespace kelvor::testlab
