// JSON helpers over nlohmann::json. Records keep their own key order with ordered_json;
// marshal() writes compact JSON the way the service and the page expect it, escaping "<", ">",
// "&", U+2028 and U+2029 inside strings. Include this header only where JSON is handled.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kelvor {

using Json = nlohmann::ordered_json;

enum class JsonEscape { kHTMLSafe, kNone };

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD rather than failing.
std::string marshal(const Json& j, JsonEscape escape = JsonEscape::kHTMLSafe);
// Indented text (two blanks), HTML-safe.
std::string marshalIndent(const Json& j);

// Decodes the first JSON value of the text and ignores whatever follows it.
Result<Json> decodeFirstValue(std::string_view text);
// Decodes a text that holds exactly one JSON value (white space around it allowed).
Result<Json> decodeDocument(std::string_view text);

// Sets j[key] only when the value is not empty (omitempty).
template <typename T>
void setIfNotEmpty(Json& j, const char* key, const T& value) {
  if constexpr (std::is_arithmetic_v<T>) {
    if (value != T{}) j[key] = value;
  } else {
    if (!value.empty()) j[key] = value;
  }
}

// Reads j[key] into out when present and not null; a value of the wrong type throws
// nlohmann::json::exception, which the record's decoder turns into an error.
template <typename T>
void getIfPresent(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

}  // namespace kelvor
