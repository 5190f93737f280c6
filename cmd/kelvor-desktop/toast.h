// The notice document: the toast form of a notice (what the Windows toast facility shows) and
// the text escaping it uses, which the Linux back end also uses for servers that read markup.
#pragma once

#include <string>
#include <string_view>

#include "internal/desktopbridge/message.h"

namespace kelvor::companion {

// Escapes text for XML: the five markup characters, tab, line feed and carriage return as
// character references, and anything XML does not allow (or bytes that are not UTF-8) as
// U+FFFD.
std::string xmlEscape(std::string_view text);

// <toast activationType="foreground" launch="ACTION"><visual><binding template="ToastGeneric">
// <text>TITLE</text><text>BODY</text></binding></visual><audio silent="true"/></toast>
std::string toastXML(const desktopbridge::Message& notice);

// Text that can travel as a D-Bus string: valid UTF-8 without NUL (each bad byte or NUL
// becomes U+FFFD).
std::string cleanText(std::string_view text);

}  // namespace kelvor::companion
