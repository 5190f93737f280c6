/*
 * Builds the toast XML for a notice and cleans text, both by walking the input one UTF-8 sequence
 * at a time. utf8Sequence decodes a sequence and rejects malformed, overlong, surrogate and
 * out-of-range ones. xmlEscape turns such bytes, and code points outside the XML character ranges,
 * into kReplacement, and writes markup and whitespace characters as entities. toastXML wraps the
 * escaped action, title and body in a fixed template.
 */
#include "cmd/kelvor-desktop/toast.h"

#include <cstdint>

namespace kelvor::companion {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when it is not valid UTF-8.
size_t utf8Sequence(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid instead of being read past the end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin holds the smallest code point each length may encode; for example, bytes C0 80 decode to
  // 0, which is below 0x80, so that overlong form is rejected.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool xmlAllowed(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = utf8Sequence(text, i, cp);
    if (n == 0) {
      out += kReplacement;
      // Only the first byte of a bad sequence is replaced, so decoding resumes at the very next
      // byte.
      i += 1;
      continue;
    }
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // Tab, line feed and carriage return become character references, so they are kept as they
      // are even inside the launch attribute value.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (xmlAllowed(cp)) {
          out.append(text.substr(i, n));
        } else {
          out += kReplacement;
        }
    }
    i += n;
  }
  return out;
}

std::string toastXML(const desktopbridge::Message& notice) {
  return "<toast activationType=\"foreground\" launch=\"" + xmlEscape(notice.Action) +
         "\"><visual><binding template=\"ToastGeneric\"><text>" + xmlEscape(notice.Title) +
         "</text><text>" + xmlEscape(notice.Body) +
         "</text></binding></visual><audio silent=\"true\"/></toast>";
}

std::string cleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = utf8Sequence(text, i, cp);
    // Unlike xmlEscape, every valid code point other than zero is kept, control characters
    // included.
    if (n == 0 || cp == 0) {
      out += kReplacement;
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace kelvor::companion
