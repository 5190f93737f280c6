// An in-memory registry for tests: the same contract as the system registry (keys and value
// names without regard to case, typed values, missing keys as errors) with no files behind it.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/registry.h"

namespace kelvor::platform::fake {

class MemoryRegistry : public Registry {
 public:
  Result<std::vector<std::string>> subKeys(RegRoot root, std::string_view key) override;
  Result<RegValue> value(RegRoot root, std::string_view key, std::string_view name) override;
  Error setValue(RegRoot root, std::string_view key, std::string_view name,
                 const RegValue& v) override;
  Error deleteTree(RegRoot root, std::string_view key) override;

 private:
  struct Key {
    std::string name;                        // as first created
    std::map<std::string, Key> children;     // by lower-cased name
    std::map<std::string, RegValue> values;  // by lower-cased name
  };
  Key* find(RegRoot root, std::string_view key, bool create);

  std::mutex mu_;
  Key lm_;  // guarded by mu_
  Key cu_;  // guarded by mu_
};

}  // namespace kelvor::platform::fake
