/*
 * Emulates the Windows registry with plain folders. Each key is a folder under a per-root base
 * folder, and a key's values live in one values.json object that maps each value name to a type
 * and data pair. Key components are split on backslashes and matched to existing folder names
 * without regard to case, and value names are matched the same way, so the first spelling written
 * is the one kept. Reads go through findKey, then readValues, then decodeValue. setValue creates
 * the folders along the path and merges into the stored object before replacing the file.
 * SystemRegistry builds a fresh FileRegistry on every call.
 */
#include "platform/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "platform/fileio.h"
#include "platform/folders.h"

namespace kelvor::platform {

namespace {

using Json = nlohmann::ordered_json;

// A values file larger than this is treated as damaged: no real key holds that much.
constexpr off_t kMaxValuesFile = 4 << 20;

// Folds byte by byte with tolower and requires equal lengths, so "Games" matches "GAMES" but only
// single-byte letters fold.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Empty components are dropped, so "a\\\\b\\" gives {"a", "b"} and an empty key gives {}, which
// names the root folder itself. The loop runs while i <= size so the text after the last backslash
// is kept. Setting i = j + 1 past the end then stops the loop.
std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find('\\', i);
    if (j == std::string_view::npos) j = key.size();
    if (j > i) parts.emplace_back(key.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// A component that could leave the key's folder is refused rather than resolved.
bool badComponent(const std::string& c) {
  // A component holding '/' would name a nested folder, so it is refused along with "." and "..".
  return c == "." || c == ".." || c.find('/') != std::string::npos ||
         c.find('\0') != std::string::npos;
}

// Returns only real subfolders, because lstat does not follow links. A folder that cannot be
// opened gives an empty list, not an error. Sorting makes sub-key order and case-insensitive first
// matches the same on every call.
std::vector<std::string> listDirs(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.push_back(name);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// These are the type names written to values.json and accepted back by decodeValue. An enum value
// outside the switch falls back to REG_SZ.
const char* typeName(RegType t) {
  switch (t) {
    case RegType::kString:
      return "REG_SZ";
    case RegType::kExpandString:
      return "REG_EXPAND_SZ";
    case RegType::kMultiString:
      return "REG_MULTI_SZ";
    case RegType::kDword:
      return "REG_DWORD";
    case RegType::kQword:
      return "REG_QWORD";
    case RegType::kBinary:
      return "REG_BINARY";
  }
  return "REG_SZ";
}

// Each branch checks that data is present and of the right JSON kind. Numbers must be unsigned, so
// "12" given as a string or a negative number is refused. A DWORD above 0xffffffff, such as
// 4294967296, is out of range. Any unlisted type name, such as REG_NONE, is an error.
Result<RegValue> decodeValue(const Json& j) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
    return Error::make("registry value: no type");
  }
  std::string t = j["type"].get<std::string>();
  const Json* data = j.contains("data") ? &j["data"] : nullptr;
  RegValue v;
  if (t == "REG_SZ" || t == "REG_EXPAND_SZ") {
    v.type = t == "REG_SZ" ? RegType::kString : RegType::kExpandString;
    if (!data || !data->is_string()) return Error::make("registry value: data is not text");
    v.text = data->get<std::string>();
  } else if (t == "REG_MULTI_SZ") {
    v.type = RegType::kMultiString;
    if (!data || !data->is_array()) return Error::make("registry value: data is not a list");
    for (const auto& s : *data) {
      if (!s.is_string()) return Error::make("registry value: list entry is not text");
      v.list.push_back(s.get<std::string>());
    }
  } else if (t == "REG_DWORD" || t == "REG_QWORD") {
    v.type = t == "REG_DWORD" ? RegType::kDword : RegType::kQword;
    if (!data || !data->is_number_unsigned()) {
      return Error::make("registry value: data is not a number");
    }
    v.number = data->get<uint64_t>();
    if (v.type == RegType::kDword && v.number > 0xffffffffull) {
      return Error::make("registry value: number out of range");
    }
  } else if (t == "REG_BINARY") {
    v.type = RegType::kBinary;
    if (!data || !data->is_string()) return Error::make("registry value: data is not base64");
    auto raw = base64Decode(data->get<std::string>());
    if (!raw.ok()) return Error::wrap("registry value: ", raw.error());
    v.bytes.assign(raw->begin(), raw->end());
  } else {
    return Error::format("registry value: unknown type %s", t.c_str());
  }
  return v;
}

// Writes the same shape that decodeValue reads back. Binary data is stored as base64 text.
Json encodeValue(const RegValue& v) {
  Json j;
  j["type"] = typeName(v.type);
  switch (v.type) {
    case RegType::kString:
    case RegType::kExpandString:
      j["data"] = v.text;
      break;
    case RegType::kMultiString:
      j["data"] = v.list;
      break;
    case RegType::kDword:
    case RegType::kQword:
      j["data"] = v.number;
      break;
    case RegType::kBinary:
      j["data"] = base64Encode(v.bytes);
      break;
  }
  return j;
}

class FileRegistry : public Registry {
 public:
  // lm_ and cu_ are the base folders of the two roots. An empty one makes every call on that root
  // fail with "no folder".
  FileRegistry(std::string lm, std::string cu) : lm_(std::move(lm)), cu_(std::move(cu)) {}

  Result<std::vector<std::string>> subKeys(RegRoot root, std::string_view key) override {
    auto dir = findKey(root, key);
    if (!dir.ok()) return dir.error();
    return listDirs(*dir);
  }

  // Names are scanned in file order and the first case-insensitive match is decoded. A stored
  // value that cannot be decoded is an error for that name only.
  Result<RegValue> value(RegRoot root, std::string_view key, std::string_view name) override {
    auto dir = findKey(root, key);
    if (!dir.ok()) return dir.error();
    auto values = readValues(*dir);
    if (!values.ok()) return values.error();
    for (const auto& [n, v] : values->items()) {
      if (equalFold(n, name)) return decodeValue(v);
    }
    return Error::format("registry value %.*s: not found", static_cast<int>(name.size()),
                         name.data());
  }

  // Unlike findKey, missing keys are created here. Each component reuses an existing folder that
  // differs only in case, so writing "software\\x" after "SOFTWARE\\X" lands in the same folder.
  Error setValue(RegRoot root, std::string_view key, std::string_view name,
                 const RegValue& v) override {
    std::string dir = rootDir(root);
    if (dir.empty()) return Error::make("registry: no folder for the root key");
    if (!makeDirs(dir, 0755)) return Error::format("create registry folder %s", dir.c_str());
    for (const auto& c : splitKey(key)) {
      if (badComponent(c)) return Error::format("registry key %s: invalid name", c.c_str());
      std::string next = joinPath(dir, c);
      for (const auto& existing : listDirs(dir)) {
        if (equalFold(existing, c)) {
          next = joinPath(dir, existing);
          break;
        }
      }
      dir = next;
      if (Error err = makeDir(dir, 0755)) return err;
    }
    auto values = readValues(dir);
    // A values file that cannot be read or parsed is started over as an empty object instead of
    // failing the write.
    Json j = values.ok() ? *values : Json::object();
    std::string stored(name);
    // Keeping the stored spelling makes a write in a different case overwrite the existing entry
    // instead of adding a second one.
    for (const auto& [n, _] : j.items()) {
      if (equalFold(n, name)) stored = n;
    }
    j[stored] = encodeValue(v);
    // The whole object is rewritten, indented by two spaces, through a temporary file named with
    // the ".values-" prefix and ".tmp" suffix.
    return replaceFileDurably(joinPath(dir, "values.json"), j.dump(2), ".values-", ".tmp", 0644);
  }

  // A key that cannot be found counts as already deleted. Otherwise the folder and every sub-key
  // below it are removed.
  Error deleteTree(RegRoot root, std::string_view key) override {
    auto dir = findKey(root, key);
    if (!dir.ok()) return {};
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    if (ec) return Error::format("delete registry key: %s", ec.message().c_str());
    return {};
  }

 private:
  // Any root other than kLocalMachine maps to the current-user folder.
  std::string rootDir(RegRoot root) const { return root == RegRoot::kLocalMachine ? lm_ : cu_; }

  // Each component first tries the exact name with lstat. Only on a miss does it scan the sorted
  // listing for a case-insensitive match, taking the first one. Both paths skip symbolic links, so
  // a link never becomes part of a key.
  Result<std::string> findKey(RegRoot root, std::string_view key) const {
    std::string dir = rootDir(root);
    if (dir.empty()) return Error::make("registry: no folder for the root key");
    for (const auto& c : splitKey(key)) {
      if (badComponent(c)) return Error::format("registry key %s: invalid name", c.c_str());
      std::string exact = joinPath(dir, c);
      struct stat st {};
      if (::lstat(exact.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        dir = exact;
        continue;
      }
      std::string found;
      for (const auto& existing : listDirs(dir)) {
        if (equalFold(existing, c)) {
          found = joinPath(dir, existing);
          break;
        }
      }
      if (found.empty()) return Error::format("registry key %s: not found", c.c_str());
      dir = found;
    }
    return dir;
  }

  // A missing file reads as an empty object. A file that is not regular, or is larger than 4 MiB,
  // is refused before it is read. Parsing with exceptions off marks bad JSON as discarded, which
  // is reported as damage.
  static Result<Json> readValues(const std::string& dir) {
    std::string path = joinPath(dir, "values.json");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Json::object();
      return Error::format("read %s: %s", path.c_str(), std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxValuesFile) {
      return Error::format("read %s: not a values file", path.c_str());
    }
    auto data = readWholeFile(path);
    if (!data.ok()) return data.error();
    Json j = Json::parse(*data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return Error::format("read %s: damaged values file", path.c_str());
    }
    return j;
  }

  std::string lm_;
  std::string cu_;
};

// The system registry resolves its folders at each call so tests and the developer's known-folder
// variables are honoured.
class SystemRegistry : public Registry {
 public:
  Result<std::vector<std::string>> subKeys(RegRoot root, std::string_view key) override {
    return store()->subKeys(root, key);
  }
  Result<RegValue> value(RegRoot root, std::string_view key, std::string_view name) override {
    return store()->value(root, key, name);
  }
  Error setValue(RegRoot root, std::string_view key, std::string_view name,
                 const RegValue& v) override {
    return store()->setValue(root, key, name, v);
  }
  Error deleteTree(RegRoot root, std::string_view key) override {
    return store()->deleteTree(root, key);
  }

 private:
  static std::unique_ptr<Registry> store() {
    // When the roaming folder is unknown, the current-user folder is empty and every current-user
    // call fails.
    std::string roaming = roamingAppDataDir();
    return newFileRegistry(
        joinPath(programDataDir(), "Registry/HKEY_LOCAL_MACHINE"),
        roaming.empty() ? std::string() : joinPath(roaming, "Registry/HKEY_CURRENT_USER"));
  }
};

}  // namespace

std::unique_ptr<Registry> newFileRegistry(std::string localMachineDir, std::string currentUserDir) {
  return std::make_unique<FileRegistry>(std::move(localMachineDir), std::move(currentUserDir));
}

// The function-local static is built once, on first use, and shared by every caller.
Registry& systemRegistry() {
  static SystemRegistry reg;
  return reg;
}

}  // namespace kelvor::platform
