// The bound-operation table: every operation the page may call, by name, with its argument
// count. It is the one registry the bridge serves. Operations whose subsystem is not built into
// this program answer "not available yet"; binding replaces that with the real body.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace kelvor::core {

class App;

// A bound operation: takes the JSON array of arguments (already checked for its length) and
// answers a JSON result (null for none) or an error whose text the page shows as it is.
// Argument type errors thrown by the JSON library are turned into an error by call().
using Operation = std::function<Result<Json>(App&, const Json& args)>;

class OperationTable {
 public:
  // All operations of the page, each answering "not available yet".
  OperationTable();

  // Replaces the body of a known operation; binding an unknown name aborts (the table is
  // fixed, a typo must not pass silently).
  void bind(std::string_view name, Operation op);

  bool has(std::string_view name) const;
  int arity(std::string_view name) const;  // -1 for an unknown name
  std::vector<std::string> names() const;

  // Runs an operation. Unknown names and wrong argument counts are errors.
  Result<Json> call(App& app, std::string_view name, const Json& args) const;

 private:
  struct Entry {
    int arity;
    Operation op;
  };
  std::map<std::string, Entry, std::less<>> ops_;
};

// The error text of an operation that is not part of this build yet.
inline constexpr const char* kNotAvailableYet = "not available yet";

// Argument access for bound operations; a wrong type throws nlohmann's type_error, which
// OperationTable::call reports as an error.
std::string argString(const Json& args, size_t i);
bool argBool(const Json& args, size_t i);

// Turns an Error-only answer into a result (null on success).
Result<Json> noResult(const Error& err);

}  // namespace kelvor::core
