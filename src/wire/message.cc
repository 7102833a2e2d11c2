/*
 * Writes and reads the header at the start of a message and the body of an exception message, and
 * holds small checks on header values and SQLSTATE codes. Writing and reading follow the same
 * field order, so a change to one side needs the same change on the other. An exception body is
 * read after its header from the same Reader, which carries the position from one call to the
 * next.
 */
#include "wire/message.h"

#include <cctype>

namespace kdx::wire {

void WriteMessageHeader(Writer& w, MessageKind kind, std::string_view interface_name,
                        std::string_view method_name) {
  w.Raw(std::string_view(kMessageMagic, 4));
  w.Byte(kMessageVersion);
  w.Byte(static_cast<uint8_t>(kind));
  w.Byte(0);
  w.Byte(0);
  w.String(interface_name);
  w.String(method_name);
}

// Delegates to the view variant, so both apply the same checks.
MessageHeader ReadMessageHeader(Reader& r) {
  const MessageHeaderView v = ReadMessageHeaderView(r);
  MessageHeader h;
  h.kind = v.kind;
  h.interface_name = v.interface_name;
  h.method_name = v.method_name;
  return h;
}

MessageHeaderView ReadMessageHeaderView(Reader& r) {
  if (r.Raw(4, "message magic") != std::string_view(kMessageMagic, 4))
    r.Fail("message magic", "is not \"KDXM\"");
  uint8_t version = r.Byte("message version");
  if (version != kMessageVersion) r.Fail("message version", std::to_string(version) + " is not supported");
  uint8_t kind = r.Byte("message kind");
  // The range is checked before the cast below, so the enum only receives 1 to 3.
  if (kind < 1 || kind > 3) r.Fail("message kind", std::to_string(kind) + " is unknown");
  if (r.Byte("message reserved field") != 0 || r.Byte("message reserved field") != 0)
    r.Fail("message reserved field", "is not zero");
  MessageHeaderView h;
  h.kind = static_cast<MessageKind>(kind);
  h.interface_name = r.StringView("interface name");
  h.method_name = r.StringView("method name");
  return h;
}

std::string EncodeExceptionMessage(std::string_view interface_name, std::string_view method_name,
                                   std::string_view class_name, std::string_view text,
                                   std::string_view sql_state) {
  std::string out;
  Writer w(out);
  WriteMessageHeader(w, MessageKind::Exception, interface_name, method_name);
  w.String(class_name);
  w.String(text);
  // An empty state is left out altogether; written as an empty string, it would be refused by
  // ReadExceptionBody for not having five characters.
  if (!sql_state.empty()) w.String(sql_state);
  return out;
}

// Looks for one item of a comma-separated list, ignoring letter case and surrounding blanks: "a,
// Frames" names "frames", but "frames2" does not.
bool NamesFeature(std::string_view header_value, std::string_view feature) {
  while (!header_value.empty()) {
    const size_t comma = header_value.find(',');
    std::string_view item = header_value.substr(0, comma);
    header_value = comma == std::string_view::npos ? std::string_view() : header_value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Equal lengths rule out prefix matches and keep the index below valid for both strings.
    if (item.size() != feature.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < item.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(item[i])) ==
             std::tolower(static_cast<unsigned char>(feature[i]));
    if (same) return true;
  }
  return false;
}

bool IsSqlState(std::string_view s) {
  if (s.size() != 5) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

ExceptionBody ReadExceptionBody(Reader& r) {
  ExceptionBody b;
  b.class_name = r.String("exception class name");
  b.text = r.String("exception message");
  // Nothing marks the optional field; bytes left after the text are what show that a state
  // follows.
  if (!r.AtEnd()) {
    b.sql_state = r.String("exception SQLSTATE");
    if (!IsSqlState(b.sql_state))
      r.Fail("exception SQLSTATE", "is not five characters of 0-9 and A-Z");
  }
  r.ExpectEnd();
  return b;
}

const char* MessageKindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::Request: return "request";
    case MessageKind::Response: return "response";
    case MessageKind::Exception: return "exception";
  }
  // Reached when the value is none of the enumerators above, which a cast can produce.
  return "unknown";
}

}  // namespace kdx::wire
