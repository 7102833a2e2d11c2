#include "wire_json.h"

#include <nettle/base64.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/utf.h"
#include "contract/KDXDataServerLib_Intf.h"
#include "contract/operations.h"
#include "contract/registry.h"
#include "contract/types.h"
#include "contract/values.h"
#include "kdx/variant.h"
#include "wire/codec.h"
#include "wire/message.h"

namespace kdx::wiretool {
namespace {

using contract::CT;
using contract::Dir;
using contract::OperationInfo;
using wire::MessageKind;

constexpr std::string_view kQueryFuncsTypeName = "kdxQueryFuncs";

// ---- texts for errors ----

// A byte string as a quoted JSON string, ill-formed UTF-8 replaced, for error texts.
std::string Quote(std::string_view bytes) {
  return Json(std::string(bytes)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return j.dump();
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return j.type_name();
  }
}

[[noreturn]] void FormError(const std::string& where, const std::string& problem) {
  throw JsonFormError("Invalid JSON message: " + where + ": " + problem);
}

[[noreturn]] void Expected(const std::string& where, const std::string& what, const Json& got) {
  FormError(where, "expected " + what + ", got " + Describe(got));
}

// Every key of `object` is one of `required` or `optional`, and every required key is there.
void CheckKeys(const Json& object, std::initializer_list<std::string_view> required,
               std::initializer_list<std::string_view> optional, const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view k : required) known = known || k == key;
    for (std::string_view k : optional) known = known || k == key;
    if (!known) FormError(where, "unknown key " + Quote(key));
  }
  for (std::string_view k : required)
    if (!object.contains(k)) FormError(where, "missing key " + Quote(k));
}

bool IsObjectWithOnly(const Json& j, std::string_view key) {
  return j.is_object() && j.size() == 1 && j.contains(key);
}

// ---- 8-bit strings and bytes ----

// Whether the JSON writer takes these bytes as a string. The JSON library's own check is
// used (rather than a separate validator) so that "valid" here means exactly what its
// writer accepts and its parser gives back byte for byte.
bool IsUtf8(std::string_view bytes) {
  try {
    (void)Json(std::string(bytes)).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  return out;
}

// Only the canonical text (padded, no white space, zero trailing bits) is accepted, so that
// each byte string has one JSON form.
bool Base64Decode(std::string_view text, std::string& out) {
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  out.resize(BASE64_DECODE_LENGTH(text.size()));
  size_t produced = out.size();
  if (!base64_decode_update(&ctx, &produced, reinterpret_cast<uint8_t*>(out.data()), text.size(),
                            text.data()) ||
      !base64_decode_final(&ctx))
    return false;
  out.resize(produced);
  return Base64Encode(out) == text;
}

Json Base64Object(std::string_view bytes) {
  return Json::object({{"base64", Base64Encode(bytes)}});
}

std::string FromBase64Object(const Json& j, const std::string& where) {
  const Json& text = j.at("base64");
  std::string out;
  if (!text.is_string() || !Base64Decode(text.get_ref<const std::string&>(), out))
    FormError(where + ".base64", "expected canonical base64 text (A-Z a-z 0-9 + /, padded with =)");
  return out;
}

// String: a JSON string when the bytes are valid UTF-8, else {"base64": ...}.
Json BytesToJson(std::string_view bytes) {
  if (IsUtf8(bytes)) return Json(std::string(bytes));
  return Base64Object(bytes);
}

std::string JsonToBytes(const Json& j, const std::string& where) {
  if (j.is_string()) return j.get<std::string>();
  if (IsObjectWithOnly(j, "base64")) return FromBase64Object(j, where);
  Expected(where, "a String (a JSON string, or {\"base64\": \"...\"})", j);
}

// ---- WideString ----

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

bool IsWellFormedUtf16(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsHighSurrogate(s[i]) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
      ++i;
    } else if (IsHighSurrogate(s[i]) || IsLowSurrogate(s[i])) {
      return false;
    }
  }
  return true;
}

// WideString: a JSON string when the code units are well-formed UTF-16 (the conversion is
// then lossless both ways), else {"utf16": [code units]}.
Json WideToJson(std::u16string_view s) {
  if (IsWellFormedUtf16(s)) return Json(base::Utf16ToUtf8(s));
  Json units = Json::array();
  for (char16_t c : s) units.push_back(static_cast<unsigned>(c));
  return Json::object({{"utf16", std::move(units)}});
}

std::u16string JsonToWide(const Json& j, const std::string& where) {
  // The parser has checked the text is well-formed UTF-8, so this conversion is lossless.
  if (j.is_string()) return base::Utf8ToUtf16(j.get_ref<const std::string&>());
  if (IsObjectWithOnly(j, "utf16") && j.at("utf16").is_array()) {
    const Json& units = j.at("utf16");
    std::u16string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      const Json& u = units[i];
      if (!u.is_number_unsigned() || u.get<uint64_t>() > 0xFFFF)
        Expected(where + ".utf16[" + std::to_string(i) + "]", "a code unit from 0 to 65535", u);
      out.push_back(static_cast<char16_t>(u.get<uint64_t>()));
    }
    return out;
  }
  Expected(where, "a WideString (a JSON string, or {\"utf16\": [code units]})", j);
}

// ---- numbers ----

int32_t JsonToInt32(const Json& j, const std::string& where) {
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return static_cast<int32_t>(j.get<uint64_t>());
  } else if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
      return static_cast<int32_t>(v);
  }
  Expected(where, "an Integer (a whole number from -2147483648 to 2147483647)", j);
}

// 64-bit values are written as decimal strings, exact in every JSON reader; a JSON integer
// is accepted as well.
int64_t JsonToInt64(const Json& j, const std::string& where) {
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(j.get<uint64_t>());
  } else if (j.is_number_integer()) {
    return j.get<int64_t>();
  } else if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return v;
  }
  Expected(where, "a 64-bit integer (a decimal string such as \"-42\", or a JSON integer)", j);
}

// Double: a JSON number when finite (the writer prints the shortest text that reads back
// to the same value); infinities and NaNs as {"bits": 16 hex digits of the IEEE 754 value}.
Json DoubleToJson(double d) {
  if (std::isfinite(d)) return Json(d);
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, bits);
  return Json::object({{"bits", std::string(hex)}});
}

double JsonToDouble(const Json& j, const std::string& where) {
  if (j.is_number()) return j.get<double>();
  if (IsObjectWithOnly(j, "bits") && j.at("bits").is_string()) {
    const std::string& s = j.at("bits").get_ref<const std::string&>();
    uint64_t bits = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), bits, 16);
    if (s.size() == 16 && ec == std::errc() && end == s.data() + s.size()) {
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    Expected(where + ".bits", "16 hexadecimal digits", j.at("bits"));
  }
  Expected(where, "a Double (a JSON number, or {\"bits\": \"16 hex digits\"})", j);
}

bool JsonToBool(const Json& j, const std::string& where) {
  if (!j.is_boolean()) Expected(where, "a Boolean (true or false)", j);
  return j.get<bool>();
}

// ---- Variant ----

Json VariantToJson(const kdx::Variant& v) {
  Json out = Json::object({{"type", VariantTypeName(v.Type())}});
  switch (v.Type()) {
    case VariantType::Empty:
    case VariantType::Null:
      break;
    case VariantType::Boolean:
      out["value"] = v.Int64Value() != 0;
      break;
    case VariantType::Int32:
      out["value"] = static_cast<int32_t>(v.Int64Value());
      break;
    case VariantType::Int64:
    case VariantType::Currency:
    case VariantType::DateTime:
      out["value"] = std::to_string(v.Int64Value());
      break;
    case VariantType::Double:
      out["value"] = DoubleToJson(v.DoubleValue());
      break;
    case VariantType::String:
    case VariantType::Decimal:
      out["value"] = BytesToJson(v.TextValue());
      break;
    case VariantType::WideString:
      out["value"] = WideToJson(v.WideValue());
      break;
    case VariantType::Bytes:
      out["value"] = Base64Object(v.TextValue());
      break;
  }
  return out;
}

kdx::Variant JsonToVariant(const Json& j, const std::string& where) {
  if (!j.is_object() || !j.contains("type") || !j.at("type").is_string())
    Expected(where, "a Variant ({\"type\": \"Int32\", \"value\": ...})", j);
  const std::string& name = j.at("type").get_ref<const std::string&>();
  std::optional<VariantType> type;
  for (uint8_t t = 0; t <= static_cast<uint8_t>(VariantType::Decimal); ++t)
    if (name == VariantTypeName(static_cast<VariantType>(t))) type = static_cast<VariantType>(t);
  if (!type)
    FormError(where + ".type",
              "unknown Variant type " + Quote(name) +
                  " (Empty, Null, Boolean, Int32, Int64, Double, Currency, DateTime, String, "
                  "WideString, Bytes, Decimal)");
  if (*type == VariantType::Empty || *type == VariantType::Null) {
    CheckKeys(j, {"type"}, {}, where);
    return *type == VariantType::Empty ? kdx::Variant() : kdx::Variant::Null();
  }
  CheckKeys(j, {"type", "value"}, {}, where);
  const Json& value = j.at("value");
  const std::string at = where + ".value";
  switch (*type) {
    case VariantType::Empty:
    case VariantType::Null:
      break;
    case VariantType::Boolean:
      return kdx::Variant(JsonToBool(value, at));
    case VariantType::Int32:
      return kdx::Variant(JsonToInt32(value, at));
    case VariantType::Int64:
      return kdx::Variant(JsonToInt64(value, at));
    case VariantType::Double:
      return kdx::Variant(JsonToDouble(value, at));
    case VariantType::Currency:
      return kdx::Variant::Currency(JsonToInt64(value, at));
    case VariantType::DateTime:
      return kdx::Variant::DateTime(JsonToInt64(value, at));
    case VariantType::String:
      return kdx::Variant(JsonToBytes(value, at));
    case VariantType::WideString:
      return kdx::Variant(JsonToWide(value, at));
    case VariantType::Bytes:
      if (!IsObjectWithOnly(value, "base64")) Expected(at, "{\"base64\": \"...\"}", value);
      return kdx::Variant::Bytes(FromBase64Object(value, at));
    case VariantType::Decimal:
      return kdx::Variant::Decimal(JsonToBytes(value, at));
  }
  return kdx::Variant();
}

// ---- arrays and Binary ----

Json StringArrayToJson(const contract::TDAStringArray* a) {
  if (!a) return nullptr;
  Json out = Json::array();
  for (int32_t i = 0; i < a->Count(); ++i) out.push_back(BytesToJson(a->GetItem(i)));
  return out;
}

std::unique_ptr<contract::TDAStringArray> JsonToStringArray(const Json& j,
                                                            const std::string& where) {
  if (j.is_null()) return nullptr;
  if (!j.is_array()) Expected(where, "a TDAStringArray (null or an array of Strings)", j);
  std::vector<std::string> items;
  items.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i)
    items.push_back(JsonToBytes(j[i], where + "[" + std::to_string(i) + "]"));
  return contract::TDAStringArray::From(items);
}

Json BlobPointerArrayToJson(const contract::BlobPointerArray* a) {
  if (!a) return nullptr;
  Json out = Json::array();
  for (int32_t i = 0; i < a->Count(); ++i) out.push_back(a->GetItem(i));
  return out;
}

std::unique_ptr<contract::BlobPointerArray> JsonToBlobPointerArray(const Json& j,
                                                                   const std::string& where) {
  if (j.is_null()) return nullptr;
  if (!j.is_array()) Expected(where, "a BlobPointerArray (null or an array of Integers)", j);
  auto a = std::make_unique<contract::BlobPointerArray>();
  for (size_t i = 0; i < j.size(); ++i)
    a->Add(JsonToInt32(j[i], where + "[" + std::to_string(i) + "]"));
  return a;
}

Json BinaryToJson(const wire::Binary& b) {
  if (!b) return nullptr;
  return Base64Object(*b);
}

wire::Binary JsonToBinary(const Json& j, const std::string& where) {
  if (j.is_null()) return std::nullopt;
  if (!IsObjectWithOnly(j, "base64"))
    Expected(where, "a Binary (null or {\"base64\": \"...\"})", j);
  return FromBase64Object(j, where);
}

// ---- kdxQueryFuncs ----
//
// Read and written field by field instead of through the contract's kdxQueryFuncs object:
// that object cannot hold a null Definitions array or a type name in other letter case,
// both of which a peer may send and which the JSON form must give back byte for byte.
// The fields travel in the order of their names compared without regard to case:
// AuthorityID, AuthorityName, Definitions, IntDBType.

// Whether a reader of the contract takes `type_name` for kdxQueryFuncs: the registered
// type of that name (looked up without regard to letter case) is kdxQueryFuncs.
bool NamesQueryFuncs(std::string_view type_name) {
  const contract::ComplexTypeFactory* factory = contract::FindROClass(type_name);
  if (!factory) return false;
  std::unique_ptr<contract::TROComplexType> made = (*factory)();
  return dynamic_cast<contract::kdxQueryFuncs*>(made.get()) != nullptr;
}

Json ReadQueryFuncs(wire::Reader& r, const std::string& what) {
  if (!r.Presence(what.c_str())) return nullptr;
  std::string type_name = r.String("structure type name");
  if (!NamesQueryFuncs(type_name))
    r.Fail(what, "has type " + Quote(type_name) + " where kdxQueryFuncs is expected");
  Json out = Json::object();
  if (type_name != kQueryFuncsTypeName) out["typeName"] = BytesToJson(type_name);
  out["AuthorityID"] = r.Int32("AuthorityID");
  out["AuthorityName"] = BytesToJson(r.String("AuthorityName"));
  out["Definitions"] = StringArrayToJson(contract::ReadStringArray(r, "Definitions").get());
  out["IntDBType"] = r.Int32("IntDBType");
  return out;
}

void WriteQueryFuncs(wire::Writer& w, const Json& j, const std::string& where) {
  if (j.is_null()) {
    w.Presence(false);
    return;
  }
  if (!j.is_object())
    Expected(where,
             "a kdxQueryFuncs (null or an object with AuthorityID, AuthorityName, Definitions, "
             "IntDBType)",
             j);
  CheckKeys(j, {"AuthorityID", "AuthorityName", "Definitions", "IntDBType"}, {"typeName"}, where);
  std::string type_name(kQueryFuncsTypeName);
  if (j.contains("typeName")) {
    type_name = JsonToBytes(j.at("typeName"), where + ".typeName");
    if (!NamesQueryFuncs(type_name))
      FormError(where + ".typeName", Quote(type_name) + " does not name kdxQueryFuncs");
  }
  const int32_t authority_id = JsonToInt32(j.at("AuthorityID"), where + ".AuthorityID");
  const std::string authority_name = JsonToBytes(j.at("AuthorityName"), where + ".AuthorityName");
  auto definitions = JsonToStringArray(j.at("Definitions"), where + ".Definitions");
  const int32_t int_db_type = JsonToInt32(j.at("IntDBType"), where + ".IntDBType");
  w.Presence(true);
  w.String(type_name);
  w.Int32(authority_id);
  w.String(authority_name);
  contract::WriteStringArray(w, definitions.get());
  w.Int32(int_db_type);
}

// ---- values by contract type ----

Json ReadValue(wire::Reader& r, CT type, const std::string& name) {
  if (type == CT::kdxQueryFuncs) return ReadQueryFuncs(r, name);
  contract::AnyValue v = contract::ReadAny(r, type, name.c_str());
  switch (type) {
    case CT::None:
      return nullptr;
    case CT::String:
      return BytesToJson(std::get<std::string>(v));
    case CT::WideString:
      return WideToJson(std::get<std::u16string>(v));
    case CT::Integer:
      return std::get<int32_t>(v);
    case CT::Boolean:
      return std::get<bool>(v);
    case CT::Variant:
      return VariantToJson(std::get<kdx::Variant>(v));
    case CT::Binary:
      return BinaryToJson(std::get<wire::Binary>(v));
    case CT::TDAStringArray:
      return StringArrayToJson(std::get<std::unique_ptr<contract::TDAStringArray>>(v).get());
    case CT::BlobPointerArray:
      return BlobPointerArrayToJson(std::get<std::unique_ptr<contract::BlobPointerArray>>(v).get());
    case CT::VariantArray: {
      Json out = Json::array();
      for (const kdx::Variant& x : std::get<std::vector<kdx::Variant>>(v))
        out.push_back(VariantToJson(x));
      return out;
    }
    case CT::kdxQueryFuncs:
      break;
  }
  return nullptr;
}

void WriteValue(wire::Writer& w, CT type, const Json& j, const std::string& where) {
  switch (type) {
    case CT::None:
      return;
    case CT::kdxQueryFuncs:
      WriteQueryFuncs(w, j, where);
      return;
    case CT::String:
      contract::WriteAny(w, type, JsonToBytes(j, where));
      return;
    case CT::WideString:
      contract::WriteAny(w, type, JsonToWide(j, where));
      return;
    case CT::Integer:
      contract::WriteAny(w, type, JsonToInt32(j, where));
      return;
    case CT::Boolean:
      contract::WriteAny(w, type, JsonToBool(j, where));
      return;
    case CT::Variant:
      contract::WriteAny(w, type, JsonToVariant(j, where));
      return;
    case CT::Binary:
      contract::WriteAny(w, type, JsonToBinary(j, where));
      return;
    case CT::TDAStringArray:
      contract::WriteAny(w, type, JsonToStringArray(j, where));
      return;
    case CT::BlobPointerArray:
      contract::WriteAny(w, type, JsonToBlobPointerArray(j, where));
      return;
    case CT::VariantArray: {
      if (!j.is_array()) Expected(where, "an array of Variants", j);
      std::vector<kdx::Variant> values;
      for (size_t i = 0; i < j.size(); ++i)
        values.push_back(JsonToVariant(j[i], where + "[" + std::to_string(i) + "]"));
      contract::WriteAny(w, type, std::move(values));
      return;
    }
  }
}

// ---- messages ----

// One value of a message: its contract name and type.
struct Slot {
  std::string name;
  CT type;
};

// A request carries the input parameters; a response the Result of a function, then the
// output parameters; all in the contract's order.
std::vector<Slot> SlotsOf(const OperationInfo& op, MessageKind kind) {
  std::vector<Slot> slots;
  if (kind == MessageKind::Response && !op.IsProcedure()) slots.push_back({"Result", op.result});
  const Dir wanted = kind == MessageKind::Request ? Dir::In : Dir::Out;
  for (const contract::ParamInfo& p : op.params)
    if (p.direction == wanted) slots.push_back({std::string(p.name), p.type});
  return slots;
}

}  // namespace

Json MessageToJson(std::string_view message) {
  contract::InitializeContractModule();
  wire::Reader r(message);
  const wire::MessageHeader header = wire::ReadMessageHeader(r);
  Json out = Json::object();
  out["kind"] = wire::MessageKindName(header.kind);
  out["interface"] = BytesToJson(header.interface_name);
  out["method"] = BytesToJson(header.method_name);
  if (header.kind == MessageKind::Exception) {
    const wire::ExceptionBody body = wire::ReadExceptionBody(r);
    out["class"] = BytesToJson(body.class_name);
    out["message"] = BytesToJson(body.text);
    if (!body.sql_state.empty()) out["sql_state"] = body.sql_state;
    return out;
  }
  const OperationInfo* op =
      contract::FindInterfaceOperation(header.interface_name, header.method_name);
  if (!op) throw DecodeException("Unknown method " + Quote(header.method_name));
  Json values = Json::array();
  for (const Slot& slot : SlotsOf(*op, header.kind)) {
    Json value = Json::object();
    value["name"] = slot.name;
    value["type"] = contract::TypeName(slot.type);
    value["value"] = ReadValue(r, slot.type, slot.name);
    values.push_back(std::move(value));
  }
  r.ExpectEnd();
  out["values"] = std::move(values);
  return out;
}

std::string JsonToMessage(const Json& document) {
  contract::InitializeContractModule();
  if (!document.is_object()) Expected("top level", "an object", document);
  if (!document.contains("kind")) FormError("top level", "missing key \"kind\"");
  const Json& kind_json = document.at("kind");
  MessageKind kind;
  if (kind_json == "request") {
    kind = MessageKind::Request;
  } else if (kind_json == "response") {
    kind = MessageKind::Response;
  } else if (kind_json == "exception") {
    kind = MessageKind::Exception;
  } else {
    FormError("kind", "expected \"request\", \"response\" or \"exception\", got " +
                          (kind_json.is_string() ? Quote(kind_json.get<std::string>())
                                                 : Describe(kind_json)));
  }
  if (kind == MessageKind::Exception)
    CheckKeys(document, {"kind", "interface", "method", "class", "message"}, {"sql_state"},
              "top level");
  else
    CheckKeys(document, {"kind", "interface", "method", "values"}, {}, "top level");

  const std::string interface_name = JsonToBytes(document.at("interface"), "interface");
  const std::string method_name = JsonToBytes(document.at("method"), "method");
  std::string out;
  wire::Writer w(out);
  if (kind == MessageKind::Exception) {
    const std::string class_name = JsonToBytes(document.at("class"), "class");
    const std::string text = JsonToBytes(document.at("message"), "message");
    std::string sql_state;
    if (document.contains("sql_state")) {
      const Json& s = document.at("sql_state");
      if (!s.is_string()) Expected("sql_state", "five characters of 0-9 and A-Z", s);
      if (!wire::IsSqlState(s.get<std::string>()))
        FormError("sql_state", "expected five characters of 0-9 and A-Z, got " +
                                   Quote(s.get<std::string>()));
      sql_state = s.get<std::string>();
    }
    return wire::EncodeExceptionMessage(interface_name, method_name, class_name, text, sql_state);
  }

  const OperationInfo* op = contract::FindInterfaceOperation(interface_name, method_name);
  if (!op) throw JsonFormError("Unknown method " + Quote(method_name));
  const Json& values = document.at("values");
  if (!values.is_array()) Expected("values", "an array", values);
  const std::vector<Slot> slots = SlotsOf(*op, kind);
  if (values.size() != slots.size())
    FormError("values", "a " + std::string(op->name) + " " + wire::MessageKindName(kind) + " has " +
                            std::to_string(slots.size()) + " value(s), got " +
                            std::to_string(values.size()));
  wire::WriteMessageHeader(w, kind, interface_name, method_name);
  for (size_t i = 0; i < slots.size(); ++i) {
    const Slot& slot = slots[i];
    const Json& entry = values[i];
    const std::string where = "values[" + std::to_string(i) + "] (" + slot.name + ")";
    if (!entry.is_object()) Expected(where, "an object with name, type and value", entry);
    CheckKeys(entry, {"name", "type", "value"}, {}, where);
    if (entry.at("name") != slot.name)
      FormError(where, "is named " +
                           entry.at("name").dump(-1, ' ', false, Json::error_handler_t::replace) +
                           " where the contract has " + Quote(slot.name));
    const char* type_name = contract::TypeName(slot.type);
    if (entry.at("type") != type_name)
      FormError(where, "has type " +
                           entry.at("type").dump(-1, ' ', false, Json::error_handler_t::replace) +
                           " where the contract has " + Quote(type_name));
    WriteValue(w, slot.type, entry.at("value"), where);
  }
  return out;
}

Json ParseJson(std::string_view text) {
  // One set of keys per object being read, to reject a repeated key (the parser itself
  // keeps the last one silently).
  std::vector<std::set<std::string>> open_objects;
  std::string repeated;
  bool has_repeat = false;
  auto check_keys = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && !has_repeat) {
          has_repeat = true;
          repeated = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json document;
  try {
    document = Json::parse(text.begin(), text.end(), check_keys);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      size_t end = what.find("] ");
      if (end != std::string::npos) what.erase(0, end + 2);
    }
    throw JsonFormError("Malformed JSON: " + what);
  }
  if (has_repeat)
    throw JsonFormError("Malformed JSON: key " + Quote(repeated) + " appears twice in one object");
  return document;
}

std::string FormatJson(const Json& document, bool compact) {
  return document.dump(compact ? -1 : 2) + "\n";
}

}  // namespace kdx::wiretool
