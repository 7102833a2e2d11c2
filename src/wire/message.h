// The message: the payload of an envelope (docs/wire-format.md, "Message"). A header of
// magic "KDXM", version, kind and the interface and method names, followed by values that
// the caller writes or reads with the value codec in the contract's order.
#ifndef KDX_WIRE_MESSAGE_H_
#define KDX_WIRE_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/codec.h"

namespace kdx::wire {

enum class MessageKind : uint8_t { Request = 1, Response = 2, Exception = 3 };

inline constexpr char kMessageMagic[4] = {'K', 'D', 'X', 'M'};
inline constexpr uint8_t kMessageVersion = 1;

struct MessageHeader {
  MessageKind kind = MessageKind::Request;
  std::string interface_name;
  std::string method_name;
};

void WriteMessageHeader(Writer& w, MessageKind kind, std::string_view interface_name,
                        std::string_view method_name);
// Reads and checks the header; throws kdx::DecodeException on a bad magic, version, kind or
// reserved field, or a cut header. Leaves the reader on the first value.
MessageHeader ReadMessageHeader(Reader& r);
// The same, with the names as views into the reader's input (valid while it lives): a
// receiver that keeps only a bounded part of a name never copies the whole of it.
struct MessageHeaderView {
  MessageKind kind = MessageKind::Request;
  std::string_view interface_name;
  std::string_view method_name;
};
MessageHeaderView ReadMessageHeaderView(Reader& r);

// An exception answer: the header of kind 3, then the class name and the message text, and
// the SQLSTATE when `sql_state` is not empty. The service adds the SQLSTATE only for a client
// that asked for it (the request header kKdxFeaturesHeader naming kSqlStateFeature): a
// reader of before it rejects bytes after the text.
std::string EncodeExceptionMessage(std::string_view interface_name, std::string_view method_name,
                                   std::string_view class_name, std::string_view text,
                                   std::string_view sql_state = {});
struct ExceptionBody {
  std::string class_name;
  std::string text;
  std::string sql_state;  // "" when the message carries none
};
// Reads the two strings after an exception header, then the SQLSTATE when bytes follow
// (five characters of 0-9 and A-Z), and requires the end of the message.
ExceptionBody ReadExceptionBody(Reader& r);
// Whether `s` has the form of a SQLSTATE: five characters of 0-9 and A-Z.
bool IsSqlState(std::string_view s);

// The request header through which a client names the optional parts of the answer it
// understands (a comma-separated list), and the one part there is.
inline constexpr const char* kKdxFeaturesHeader = "KDX-Features";
inline constexpr std::string_view kSqlStateFeature = "sql-state";
// Whether the header's value names `feature` (the list's items compared without blanks
// around them and without letter case).
bool NamesFeature(std::string_view header_value, std::string_view feature);

const char* MessageKindName(MessageKind kind);

}  // namespace kdx::wire

#endif  // KDX_WIRE_MESSAGE_H_
