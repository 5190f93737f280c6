/*
 * Implements the in-memory registry as two trees of keys, one per root, whose children and values
 * are stored under lower-cased names, so every lookup ignores case while each key keeps the
 * spelling it was first created with for listing. Each public method takes the mutex and then
 * resolves the key path with find, which may create the missing keys.
 */
#include "platform/fake/registry.h"

#include <algorithm>
#include <cctype>

namespace kelvor::platform::fake {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

// Walks the backslash-separated parts of key from the root, creating missing keys when create is
// set and otherwise giving null. Empty parts are skipped, so an empty key is the root itself and
// doubled or trailing backslashes change nothing. For "Software\\Kelvor": i=0 gives j=8 and part
// "Software", i=9 gives j=15 and part "Kelvor", then i=16 ends the loop.
MemoryRegistry::Key* MemoryRegistry::find(RegRoot root, std::string_view key, bool create) {
  Key* k = root == RegRoot::kLocalMachine ? &lm_ : &cu_;
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find('\\', i);
    if (j == std::string_view::npos) j = key.size();
    if (j > i) {
      std::string_view part = key.substr(i, j - i);
      auto it = k->children.find(lower(part));
      if (it == k->children.end()) {
        if (!create) return nullptr;
        it = k->children.emplace(lower(part), Key{std::string(part), {}, {}}).first;
      }
      k = &it->second;
    }
    i = j + 1;
  }
  return k;
}

Result<std::vector<std::string>> MemoryRegistry::subKeys(RegRoot root, std::string_view key) {
  std::lock_guard lock(mu_);
  Key* k = find(root, key, false);
  if (!k) return Error::make("registry key: not found");
  std::vector<std::string> out;
  // Names come out in the order of their lower-cased forms, with their first-created spelling.
  for (const auto& [_, child] : k->children) out.push_back(child.name);
  return out;
}

Result<RegValue> MemoryRegistry::value(RegRoot root, std::string_view key, std::string_view name) {
  std::lock_guard lock(mu_);
  Key* k = find(root, key, false);
  if (!k) return Error::make("registry key: not found");
  auto it = k->values.find(lower(name));
  if (it == k->values.end()) return Error::make("registry value: not found");
  return it->second;
}

Error MemoryRegistry::setValue(RegRoot root, std::string_view key, std::string_view name,
                               const RegValue& v) {
  std::lock_guard lock(mu_);
  find(root, key, true)->values[lower(name)] = v;
  return {};
}

Error MemoryRegistry::deleteTree(RegRoot root, std::string_view key) {
  std::lock_guard lock(mu_);
  std::string_view parent = key;
  // A key without a backslash is a child of the root itself. A missing parent or child is no
  // error, and erasing the child drops its whole subtree.
  size_t cut = key.find_last_of('\\');
  std::string_view last = key;
  if (cut == std::string_view::npos) {
    parent = {};
  } else {
    parent = key.substr(0, cut);
    last = key.substr(cut + 1);
  }
  if (Key* p = find(root, parent, false)) p->children.erase(lower(last));
  return {};
}

}  // namespace kelvor::platform::fake
