// The system registry: keys holding typed values and sub-keys under the two roots Kelvor reads
// and writes. On Linux it is a file-backed store: each key is a folder (components looked up
// without regard to case), its values live in "values.json" in that folder, and every write
// replaces that file atomically. The default value's name is "".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::platform {

enum class RegRoot { kLocalMachine, kCurrentUser };

enum class RegType { kString, kExpandString, kMultiString, kDword, kQword, kBinary };

// One typed value. Only the member of its type is meaningful: text for REG_SZ and
// REG_EXPAND_SZ, list for REG_MULTI_SZ, number for REG_DWORD and REG_QWORD, bytes for REG_BINARY.
struct RegValue {
  RegType type = RegType::kString;
  std::string text;
  std::vector<std::string> list;
  uint64_t number = 0;
  std::string bytes;

  static RegValue string(std::string s) { return RegValue{RegType::kString, std::move(s)}; }
  static RegValue dword(uint32_t n) { return RegValue{RegType::kDword, {}, {}, n}; }
};

// Key paths use backslashes between components ("SOFTWARE\\Valve\\Steam"). Methods may be called
// from any thread; a missing key or value is an error, never an empty success.
class Registry {
 public:
  virtual ~Registry() = default;
  // Names of the key's direct sub-keys, in the store's order.
  virtual Result<std::vector<std::string>> subKeys(RegRoot root, std::string_view key) = 0;
  virtual Result<RegValue> value(RegRoot root, std::string_view key, std::string_view name) = 0;
  // Creates the key and its parents as needed.
  virtual Error setValue(RegRoot root, std::string_view key, std::string_view name,
                         const RegValue& v) = 0;
  // Removes the key with everything below it; a missing key is not an error.
  virtual Error deleteTree(RegRoot root, std::string_view key) = 0;
};

// The process's registry. On Linux: HKEY_LOCAL_MACHINE is "Registry/HKEY_LOCAL_MACHINE" in the
// programData known folder and HKEY_CURRENT_USER is "Registry/HKEY_CURRENT_USER" in the
// roaming known folder, both resolved at each call so the known-folder variables are honoured.
Registry& systemRegistry();

// A file-backed store over two explicit folders (what systemRegistry uses on Linux).
std::unique_ptr<Registry> newFileRegistry(std::string localMachineDir, std::string currentUserDir);

}  // namespace kelvor::platform
