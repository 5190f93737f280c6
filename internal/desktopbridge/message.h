// The one message record both programs exchange over the companion pipe, its validity rules,
// and its wire form: one JSON object per line. Encoding and decoding take and give bytes only,
// so they are easy to test and fuzz; Conn does the reading and writing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kelvor::desktopbridge {

inline constexpr size_t kMaxID = 128;
inline constexpr size_t kMaxTitle = 512;
inline constexpr size_t kMaxBody = 8192;
// The largest line on the wire, line feed included; an encoded object must stay below it.
inline constexpr size_t kMaxLine = 16384;

// Kinds sent by the companion.
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kUnready = "unready";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kDisconnect = "disconnect";
inline constexpr std::string_view kQuit = "quit";
inline constexpr std::string_view kActivate = "activate";
inline constexpr std::string_view kNoticeResult = "notice-result";
// Kinds sent by the main program.
inline constexpr std::string_view kNotify = "notify";
inline constexpr std::string_view kStop = "stop";

// What a click on a notice opens.
inline constexpr std::string_view kActionInbox = "inbox";
inline constexpr std::string_view kActionUpdate = "update";

struct Message {
  std::string Kind;
  std::string ID;
  std::string Title;
  std::string Body;
  std::string Action;
  bool operator==(const Message&) const = default;
};

// The length limits first (for every kind), then the fields each kind allows; an unknown kind
// is invalid.
bool Valid(const Message& m);

// "invalid desktop message" and "desktop message too large".
const Error& kInvalidMessage();
const Error& kMessageTooLarge();

// The encoded object without its line feed: keys kind, id, title, body, action, empty ones left
// out, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 written as U+FFFD. Fails for an
// invalid message or an encoding of kMaxLine bytes or more.
Result<std::string> encodeMessage(const Message& m);

// Decodes one line (without its line end) into a fresh message and checks it. Unknown keys
// are ignored; text that is not one JSON object of string fields is a decoding error;
// a decoded message that breaks its rules is kInvalidMessage().
Result<Message> decodeMessage(std::string_view line);

}  // namespace kelvor::desktopbridge
