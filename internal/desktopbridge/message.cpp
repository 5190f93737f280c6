/*
 * Validates, encodes and decodes the single message record. Valid checks each field's length limit
 * and then which fields each kind may carry. encodeMessage refuses invalid messages, writes kind
 * first, leaves out empty fields and refuses text of kMaxLine bytes or more. decodeMessage parses
 * one JSON object, copies only the five known keys and runs the same Valid, so both directions
 * share one set of rules.
 */
#include "internal/desktopbridge/message.h"

#include "internal/base/json.h"

namespace kelvor::desktopbridge {

namespace {

// An exact, case-sensitive match: "Inbox" fails.
bool noticeAction(const std::string& a) {
  return a == kActionInbox || a == kActionUpdate;
}

}  // namespace

// A single instance built on first use and returned on every call.
const Error& kInvalidMessage() {
  static const Error err = Error::make("invalid desktop message");
  return err;
}

const Error& kMessageTooLarge() {
  static const Error err = Error::make("desktop message too large");
  return err;
}

bool Valid(const Message& m) {
  if (m.ID.size() > kMaxID || m.Title.size() > kMaxTitle || m.Body.size() > kMaxBody) return false;
  const std::string& k = m.Kind;
  // These kinds may carry only an ID, and it is still bound by kMaxID.
  if (k == kReady || k == kUnready || k == kOpen || k == kDisconnect || k == kQuit || k == kStop) {
    return m.Title.empty() && m.Body.empty() && m.Action.empty();
  }
  if (k == kActivate || k == kNotify) return noticeAction(m.Action);
  // notice-result carries an ID and a Body, never a title or an action.
  if (k == kNoticeResult) return m.Title.empty() && m.Action.empty();
  return false;
}

Result<std::string> encodeMessage(const Message& m) {
  if (!Valid(m)) return kInvalidMessage();
  Json j;
  j["kind"] = m.Kind;
  setIfNotEmpty(j, "id", m.ID);
  setIfNotEmpty(j, "title", m.Title);
  setIfNotEmpty(j, "body", m.Body);
  setIfNotEmpty(j, "action", m.Action);
  std::string text = marshal(j, JsonEscape::kHTMLSafe);
  // The line feed adds one byte: text of 16383 bytes plus the line feed makes exactly 16384, which
  // fits, while 16384 bytes of text would not.
  if (text.size() >= kMaxLine) return kMessageTooLarge();
  return text;
}

Result<Message> decodeMessage(std::string_view line) {
  auto doc = decodeDocument(line);
  if (!doc) return Error::wrap("decode desktop message: ", doc.error());
  const Json& j = *doc;
  if (!j.is_object()) return Error::make("decode desktop message: not a JSON object");
  Message m;
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {{"kind", &m.Kind},
                {"id", &m.ID},
                {"title", &m.Title},
                {"body", &m.Body},
                {"action", &m.Action}};
  for (const Field& f : fields) {
    auto it = j.find(f.key);
    // A JSON null counts as missing and leaves the field empty.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Error::format("decode desktop message: %s is not a string", f.key);
    }
    *f.out = it->get<std::string>();
  }
  // Runs after every field is filled, so the rules see the whole message.
  if (!Valid(m)) return kInvalidMessage();
  return m;
}

}  // namespace kelvor::desktopbridge
