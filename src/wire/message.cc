#include "wire/message.h"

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
                                   std::string_view class_name, std::string_view text) {
  std::string out;
  Writer w(out);
  WriteMessageHeader(w, MessageKind::Exception, interface_name, method_name);
  w.String(class_name);
  w.String(text);
  return out;
}

ExceptionBody ReadExceptionBody(Reader& r) {
  ExceptionBody b;
  b.class_name = r.String("exception class name");
  b.text = r.String("exception message");
  r.ExpectEnd();
  return b;
}

const char* MessageKindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::Request: return "request";
    case MessageKind::Response: return "response";
    case MessageKind::Exception: return "exception";
  }
  return "unknown";
}

}  // namespace kdx::wire
