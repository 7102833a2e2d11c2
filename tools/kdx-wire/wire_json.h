// The JSON form of a KDX message (docs/kdx-wire.md), and the conversions between it and
// the message bytes, driven by the contract's table of operations.
//
// A message becomes one JSON object:
//   {"kind": "request" | "response", "interface": S, "method": S, "values": [V...]}
//   {"kind": "exception", "interface": S, "method": S, "class": S, "message": S}
// where each value V is {"name": contract name, "type": contract type, "value": ...}: the
// operation's input parameters for a request; "Result" (functions only) and the output
// parameters for a response. Every byte of a message has exactly one JSON form, so
// JsonToMessage(MessageToJson(m)) == m for every message that decodes, and
// MessageToJson(JsonToMessage(j)) == j for every j that MessageToJson produced.
//
// The functions keep no state and may be called from several threads at once.
#ifndef KDX_TOOLS_KDX_WIRE_WIRE_JSON_H_
#define KDX_TOOLS_KDX_WIRE_WIRE_JSON_H_

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "kdx/exception.h"

namespace kdx::wiretool {

// Keys keep the order they are written in, so that the output reads kind, interface,
// method, values.
using Json = nlohmann::ordered_json;

// A JSON document that is not valid JSON, or not a message in the JSON form. The text
// names the place ("values[2] (vMaxRows)") and what was expected there.
class JsonFormError : public kdx::Exception {
 public:
  using Exception::Exception;
};

// Message bytes to the JSON form. Throws kdx::DecodeException for malformed bytes (the
// wire codec's texts, naming the value being read) and for a request or response whose
// method the contract does not know ("Unknown method \"X\"").
Json MessageToJson(std::string_view message);

// The JSON form to message bytes. Throws JsonFormError when the document is not a message
// in the JSON form: a missing, unknown or repeated key, a value of the wrong type or out
// of range, a value list that differs from the contract's, an unknown method.
std::string JsonToMessage(const Json& document);

// Parses JSON text. Throws JsonFormError "Malformed JSON: ..." for text that is not JSON
// (ill-formed UTF-8 included) and for an object that repeats a key.
Json ParseJson(std::string_view text);

// JSON text: two-space indentation, or one line when `compact`; always ends with "\n".
std::string FormatJson(const Json& document, bool compact);

}  // namespace kdx::wiretool

#endif  // KDX_TOOLS_KDX_WIRE_WIRE_JSON_H_
