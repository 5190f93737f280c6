/*
 * Wraps nlohmann::json for the program. marshal dumps compact text with invalid UTF-8 replaced
 * and, by default, passes it through htmlSafe; marshalIndent always does. The two decoders differ
 * only in whether text after the first value is allowed, and both turn parse exceptions into
 * Errors.
 */
#include "internal/base/json.h"

#include <sstream>

namespace kelvor {

namespace {

// Only string contents can hold these characters in compact output, so a pass over the text
// escapes exactly what the HTML-safe form asks for.
std::string htmlSafe(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == 0xE2 && i + 2 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(in[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(in[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9; the check above makes sure
      // all three bytes exist, and all three are consumed here.
      out += static_cast<unsigned char>(in[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string marshal(const Json& j, JsonEscape escape) {
  std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return escape == JsonEscape::kHTMLSafe ? htmlSafe(s) : s;
}

std::string marshalIndent(const Json& j) {
  return htmlSafe(j.dump(2, ' ', false, Json::error_handler_t::replace));
}

Result<Json> decodeFirstValue(std::string_view text) {
  try {
    // operator>> reads one value and leaves the rest of the stream unread, so trailing text is
    // ignored.
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;
    return j;
  } catch (const Json::exception& e) {
    return Error::make(e.what());
  }
}

Result<Json> decodeDocument(std::string_view text) {
  try {
    // Parsing over the whole range fails on anything but white space after the value.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error::make(e.what());
  }
}

}  // namespace kelvor
