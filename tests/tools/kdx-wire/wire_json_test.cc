// The JSON form of kdx-wire: exact round trips for every operation of the contract, the
// representation of each contract type, and the error texts for bad bytes and bad JSON.
#include "wire_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/operations.h"
#include "contract/types.h"
#include "contract/values.h"
#include "wire/codec.h"
#include "wire/message.h"

namespace {

using kdx::Variant;
using kdx::contract::AnyValue;
using kdx::contract::CT;
using kdx::contract::Dir;
using kdx::contract::OperationInfo;
using kdx::wire::MessageKind;
using kdx::wiretool::Json;
using kdx::wiretool::JsonToMessage;
using kdx::wiretool::MessageToJson;

// Sample values per contract type. Set 0: ordinary values; set 1: the awkward ones (bytes
// that are not UTF-8, an unpaired surrogate, nulls, extremes); set 2: empty values.
AnyValue Sample(CT type, int set) {
  using namespace kdx::contract;
  switch (type) {
    case CT::None:
      return std::monostate{};
    case CT::String:
      // Set 1 is the bytes ff 00 78 c0. The embedded NUL makes the explicit length 4 necessary:
      // built from the bare literal, the string would end after its first byte. These bytes appear
      // in the expected JSON further down as "/wB4wA==".
      return std::string(set == 0   ? std::string("demo")
                         : set == 1 ? std::string("\xff\0x\xc0", 4)
                                    : std::string());
    case CT::WideString:
      // The set 1 literal is in two pieces because a hex escape takes every hex digit that follows
      // it, so a joined \xD800b would be read as one number. The result is the units 97, 55296,
      // 98, 56320: a high surrogate with no low one after it, then a low one with no high one
      // before it.
      return set == 0   ? std::u16string(u"Gr\u00fc\u00dfe \u20ac \U0001F600")
             : set == 1 ? std::u16string(
                              u"a\xD800"
                              u"b\xDC00")
                        : std::u16string();
    case CT::Integer:
      return set == 0 ? int32_t{42} : set == 1 ? std::numeric_limits<int32_t>::min() : 0;
    case CT::Boolean:
      // True for set 0 alone; sets 1 and 2 both give false.
      return set == 0;
    case CT::Variant:
      return set == 0   ? Variant("ref-1")
             : set == 1 ? Variant(std::numeric_limits<int64_t>::min())
                        : Variant();
    case CT::Binary:
      // A default-constructed Binary in set 1 and one holding an empty string in set 2 are
      // different values. The second is present and has the JSON form {"base64":""}, so the two
      // must not be merged.
      if (set == 1) return kdx::wire::Binary();
      return kdx::wire::Binary(set == 0 ? std::string("\x00\x01\xff", 3) : std::string());
    case CT::TDAStringArray:
      // A null pointer in set 1 and an object without elements in set 2 have different bytes, and
      // the round trip fails if the JSON form confuses them. The kdxQueryFuncs and
      // BlobPointerArray cases below make the same distinction.
      if (set == 1) return std::unique_ptr<TDAStringArray>();
      return set == 0 ? TDAStringArray::From({"a", "b\xfe"}) : std::make_unique<TDAStringArray>();
    case CT::kdxQueryFuncs: {
      if (set == 1) return std::unique_ptr<kdxQueryFuncs>();
      auto q = std::make_unique<kdxQueryFuncs>();
      if (set == 0) {
        // The order of assignment has no effect on the bytes: the wire has AuthorityID,
        // AuthorityName, Definitions, IntDBType. The second definition is not valid UTF-8, so one
        // array ends up with a plain JSON string next to a base64 object.
        q->AuthorityName = "auth";
        q->AuthorityID = -7;
        q->IntDBType = 3;
        q->Definitions().Add("def one");
        q->Definitions().Add("\xfe");
      }
      return q;
    }
    case CT::BlobPointerArray: {
      if (set == 1) return std::unique_ptr<BlobPointerArray>();
      auto a = std::make_unique<BlobPointerArray>();
      if (set == 0) {
        a->Add(7);
        a->Add(-1);
      }
      return a;
    }
    case CT::VariantArray:
      // Each element carries its own type, so one array can mix them. In set 1 the Bytes value
      // needs its length of 2 because it begins with a NUL, and the Decimal is given as text so
      // that its trailing zero counts.
      if (set == 0) return std::vector<Variant>{Variant(int64_t{5}), Variant("O'Brien"), Variant::Null()};
      if (set == 1)
        return std::vector<Variant>{Variant::DateTime(-1), Variant::Bytes(std::string("\0\xff", 2)),
                                    Variant::Decimal("-0.50"), Variant(true)};
      return std::vector<Variant>{};
  }
  // Reached only for a value that no case above handles. Without it such a value would run off the
  // end of a non-void function, which is undefined behaviour.
  return std::monostate{};
}

// The name and contract type expected for one entry of a message's values array.
struct Slot {
  std::string name;
  CT type;
};

// Lists what a request or response carries, in wire order. BuildMessage writes by this list and
// the round trip test checks the JSON against it. The comparison in the loop keeps In parameters
// for a request and those of any other direction for a response. An ExternalDataStatus response
// gives Result, then ErrorMsg; a procedure has no Result entry. Exception messages carry a class
// and a text instead, so they are not built from this list.
std::vector<Slot> Slots(const OperationInfo& op, MessageKind kind) {
  std::vector<Slot> slots;
  if (kind == MessageKind::Response && !op.IsProcedure()) slots.push_back({"Result", op.result});
  for (const auto& p : op.params)
    if ((p.direction == Dir::In) == (kind == MessageKind::Request))
      slots.push_back({std::string(p.name), p.type});
  return slots;
}

// A message written with the contract's own value writers.
std::string BuildMessage(const OperationInfo& op, MessageKind kind, int set,
                         std::string_view interface_name = kdx::contract::kServiceName) {
  // The writer appends to out through a reference, so out must outlive it. The bytes never pass
  // through the JSON code under test, which makes them an independent reference. Callers pass
  // another interface name for the transaction and parameter operations, which are looked up under
  // their own interface.
  std::string out;
  kdx::wire::Writer w(out);
  kdx::wire::WriteMessageHeader(w, kind, interface_name, op.name);
  for (const Slot& slot : Slots(op, kind))
    kdx::contract::WriteAny(w, slot.type, Sample(slot.type, set));
  return out;
}

// Returns a header without values. Tests append to it by hand, which lets them produce bytes that
// the contract's writers would not. On its own it is already a complete message where no values
// are due, as with the BespokeDataCancel response.
std::string Header(MessageKind kind, std::string_view method) {
  std::string out;
  kdx::wire::Writer w(out);
  kdx::wire::WriteMessageHeader(w, kind, kdx::contract::kServiceName, method);
  return out;
}

// Turns a decode failure into text that can be compared. Nothing but DecodeException is caught, so
// an exception of an unrelated type escapes and fails the test. If decoding succeeds, "(no error)"
// comes back, which matches none of the expected texts.
std::string DecodeError(std::string_view bytes) {
  try {
    MessageToJson(bytes);
  } catch (const kdx::DecodeException& e) {
    return e.what();
  }
  return "(no error)";
}

// Covers parsing and conversion in one call, because both are expected to report through
// JsonFormError. That includes an unknown method, whose text is the same as on the decode side but
// which must be catchable as JsonFormError here.
std::string EncodeError(std::string_view json_text) {
  try {
    JsonToMessage(kdx::wiretool::ParseJson(json_text));
  } catch (const kdx::wiretool::JsonFormError& e) {
    return e.what();
  }
  return "(no error)";
}

// Bytes -> JSON -> bytes and JSON -> bytes -> JSON, the JSON also through its text form.
void ExpectRoundTrip(const std::string& bytes) {
  Json json = MessageToJson(bytes);
  // The byte comparison is the strict one. It catches differences that comparing JSON values can
  // miss: -0.0 and 0.0 are equal as numbers but differ in their sign bit.
  EXPECT_EQ(JsonToMessage(json), bytes);
  EXPECT_EQ(MessageToJson(JsonToMessage(json)), json);
  // The indented and the compact layout must both parse back to the same document, so the text
  // form may not drop digits, keys or null values.
  for (bool compact : {false, true})
    EXPECT_EQ(kdx::wiretool::ParseJson(kdx::wiretool::FormatJson(json, compact)), json);
}

TEST(WireJson, EveryOperationRoundTripsExactly) {
  // The 28 operations, and those of the transaction and parameter interfaces (read by their
  // interface name).
  std::vector<std::pair<std::string_view, const OperationInfo*>> ops;
  // The list keeps pointers into the contract's tables, not copies. The loop variable therefore
  // has to stay a reference; the address of a by-value copy would dangle after each step.
  for (const OperationInfo& op : kdx::contract::kOperations)
    ops.emplace_back(kdx::contract::kServiceName, &op);
  for (const OperationInfo& op : kdx::contract::kTransactionOperations)
    ops.emplace_back(kdx::contract::kTransactionServiceName, &op);
  for (const OperationInfo& op : kdx::contract::kParamOperations)
    ops.emplace_back(kdx::contract::kParamServiceName, &op);
  for (const auto& [interface_name, op_ptr] : ops) {
    const OperationInfo& op = *op_ptr;
    for (MessageKind kind : {MessageKind::Request, MessageKind::Response}) {
      // Three sample sets for each of two kinds give six messages per operation. For an operation
      // without values the three are identical, and the check comes down to the header and an
      // empty values array.
      for (int set = 0; set < 3; ++set) {
        SCOPED_TRACE(std::string(op.name) + " " + kdx::wire::MessageKindName(kind) + " set " +
                     std::to_string(set));
        const std::string bytes = BuildMessage(op, kind, set, interface_name);
        ExpectRoundTrip(bytes);
        // The values carry the contract's names and types, in the contract's order.
        Json json = MessageToJson(bytes);
        EXPECT_EQ(json["method"], std::string(op.name));
        const std::vector<Slot> slots = Slots(op, kind);
        // ASSERT, not EXPECT, because the loop below indexes up to slots.size(). With a wrong
        // count the test ends here instead of looking at entries that are not there.
        ASSERT_EQ(json["values"].size(), slots.size());
        for (size_t i = 0; i < slots.size(); ++i) {
          EXPECT_EQ(json["values"][i]["name"], slots[i].name);
          EXPECT_EQ(json["values"][i]["type"], kdx::contract::TypeName(slots[i].type));
        }
      }
    }
  }
}

TEST(WireJson, DocumentedForms) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string json;
  };
  // These lookups are dereferenced at once, so each name must be spelled exactly as in the
  // contract; the lookup of a renamed operation has to be changed along with it.
  const OperationInfo& execute_sql_ex = *kdx::contract::FindOperation("ExecuteSQLEx");
  const OperationInfo& save_chunk = *kdx::contract::FindOperation("SaveLargeBlobFieldAddChunk");
  const OperationInfo& external_status = *kdx::contract::FindOperation("ExternalDataStatus");
  const OperationInfo& get_table_names = *kdx::contract::FindOperation("GetTableNames");
  const OperationInfo& save_blob = *kdx::contract::FindOperation("SaveBlobField");
  // Each case pairs bytes with the exact compact text, so key order and spacing count as well. A
  // String is plain text if it is valid UTF-8 and {"base64": ...} if not; a WideString is text if
  // its surrogates pair up and {"utf16": [...]} if not. In the well-formed UTF-16 case the literal
  // breaks off after \x9f because the next letter, e, is a hex digit and would become part of the
  // escape.
  const Case cases[] = {
      {"request with a String",
       [] {
         std::string m = Header(MessageKind::Request, "GetTableNames");
         kdx::wire::Writer(m).String("demo");
         return m;
       }(),
       R"({"kind":"request","interface":"KDXDataservice","method":"GetTableNames",)"
       R"("values":[{"name":"vDataname","type":"String","value":"demo"}]})"},
      {"kdxQueryFuncs fields in wire order, non-UTF-8 bytes as base64",
       BuildMessage(execute_sql_ex, MessageKind::Request, 0),
       R"({"kind":"request","interface":"KDXDataservice","method":"ExecuteSQLEx","values":[)"
       R"({"name":"vDataname","type":"String","value":"demo"},)"
       R"({"name":"vSQL","type":"String","value":"demo"},)"
       R"({"name":"vQueryFuncs","type":"kdxQueryFuncs","value":{"AuthorityID":-7,)"
       R"("AuthorityName":"auth","Definitions":["def one",{"base64":"/g=="}],"IntDBType":3}},)"
       R"({"name":"vInsertStr","type":"String","value":"demo"}]})"},
      {"null objects", BuildMessage(save_chunk, MessageKind::Request, 1),
       R"({"kind":"request","interface":"KDXDataservice","method":"SaveLargeBlobFieldAddChunk",)"
       R"("values":[{"name":"vDataName","type":"String","value":{"base64":"/wB4wA=="}},)"
       R"({"name":"vTableName","type":"String","value":{"base64":"/wB4wA=="}},)"
       R"({"name":"vFieldName2","type":"String","value":{"base64":"/wB4wA=="}},)"
       R"({"name":"vContentChunk","type":"String","value":{"base64":"/wB4wA=="}},)"
       R"({"name":"vOffset","type":"Integer","value":-2147483648},)"
       R"({"name":"vBlobPointer","type":"BlobPointerArray","value":null},)"
       R"({"name":"vDataLength","type":"Integer","value":-2147483648}]})"},
      {"Result and output parameter, unpaired surrogates as code units",
       BuildMessage(external_status, MessageKind::Response, 1),
       R"({"kind":"response","interface":"KDXDataservice","method":"ExternalDataStatus",)"
       R"("values":[{"name":"Result","type":"Integer","value":-2147483648},)"
       R"({"name":"ErrorMsg","type":"WideString","value":{"utf16":[97,55296,98,56320]}}]})"},
      {"well-formed UTF-16 as text", BuildMessage(external_status, MessageKind::Response, 0),
       "{\"kind\":\"response\",\"interface\":\"KDXDataservice\",\"method\":\"ExternalDataStatus\","
       "\"values\":[{\"name\":\"Result\",\"type\":\"Integer\",\"value\":42},"
       "{\"name\":\"ErrorMsg\",\"type\":\"WideString\",\"value\":"
       "\"Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x98\x80\"}]}"},
      {"string array result and a procedure's empty response",
       BuildMessage(get_table_names, MessageKind::Response, 0),
       R"({"kind":"response","interface":"KDXDataservice","method":"GetTableNames",)"
       R"("values":[{"name":"Result","type":"TDAStringArray","value":["a",{"base64":"Yv4="}]}]})"},
      {"procedure response", Header(MessageKind::Response, "BespokeDataCancel"),
       R"({"kind":"response","interface":"KDXDataservice","method":"BespokeDataCancel",)"
       R"("values":[]})"},
      {"Binary present and empty", BuildMessage(save_blob, MessageKind::Request, 2),
       R"({"kind":"request","interface":"KDXDataservice","method":"SaveBlobField","values":[)"
       R"({"name":"vDataName","type":"String","value":""},)"
       R"({"name":"vTableName","type":"String","value":""},)"
       R"({"name":"vFieldName1","type":"String","value":""},)"
       R"({"name":"vFieldName2","type":"String","value":""},)"
       R"({"name":"vContent1","type":"String","value":""},)"
       R"({"name":"vContent2","type":"Binary","value":{"base64":""}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FormatJson ends compact output with a newline, which the literals above leave out.
    EXPECT_EQ(kdx::wiretool::FormatJson(MessageToJson(c.bytes), true), c.json + "\n");
    // This direction starts from the literal text rather than from the encoder's output, so the
    // documented form is also tested as input a user could write by hand.
    EXPECT_EQ(JsonToMessage(kdx::wiretool::ParseJson(c.json)), c.bytes);
  }
}

TEST(WireJson, VariantsRoundTripExactly) {
  struct Case {
    Variant value;
    std::string json;  // of {"type": ..., "value": ...}
  };
  // The smallest positive double. It prints as 5e-324 and would become 0 if any step rounded it or
  // flushed it to zero.
  const double denormal = std::numeric_limits<double>::denorm_min();
  // The 64-bit types, Int64, Currency and DateTime, are written as decimal strings, while Int32
  // stays a JSON number. JSON has no number for infinity or NaN, so these appear as the 16 hex
  // digits of their bits; the leading f of fff8000000000000 includes the sign of the negative NaN.
  // Bytes is base64 even for readable content, "hi" giving "aGk=", whereas a String turns to
  // base64 only when it is not UTF-8: "caf\xe9" does, "caf\xc3\xa9" does not.
  const Case cases[] = {
      {Variant(), R"({"type":"Empty"})"},
      {Variant::Null(), R"({"type":"Null"})"},
      {Variant(true), R"({"type":"Boolean","value":true})"},
      {Variant(std::numeric_limits<int32_t>::min()), R"({"type":"Int32","value":-2147483648})"},
      {Variant(std::numeric_limits<int64_t>::max()),
       R"({"type":"Int64","value":"9223372036854775807"})"},
      {Variant(std::numeric_limits<int64_t>::min()),
       R"({"type":"Int64","value":"-9223372036854775808"})"},
      {Variant(0.1), R"({"type":"Double","value":0.1})"},
      {Variant(-0.0), R"({"type":"Double","value":-0.0})"},
      {Variant(denormal), R"({"type":"Double","value":5e-324})"},
      {Variant(std::numeric_limits<double>::max()),
       R"({"type":"Double","value":1.7976931348623157e+308})"},
      {Variant(std::numeric_limits<double>::infinity()),
       R"({"type":"Double","value":{"bits":"7ff0000000000000"}})"},
      {Variant(-std::numeric_limits<double>::quiet_NaN()),
       R"({"type":"Double","value":{"bits":"fff8000000000000"}})"},
      {Variant::Currency(-123456789), R"({"type":"Currency","value":"-123456789"})"},
      {Variant::DateTime(-1), R"({"type":"DateTime","value":"-1"})"},
      {Variant("caf\xc3\xa9"), "{\"type\":\"String\",\"value\":\"caf\xc3\xa9\"}"},
      {Variant("caf\xe9"), R"({"type":"String","value":{"base64":"Y2Fm6Q=="}})"},
      {Variant(std::u16string(u"\xDC00")), R"({"type":"WideString","value":{"utf16":[56320]}})"},
      {Variant(std::u16string(u"x")), R"({"type":"WideString","value":"x"})"},
      {Variant::Bytes("hi"), R"({"type":"Bytes","value":{"base64":"aGk="}})"},
      {Variant::Bytes(""), R"({"type":"Bytes","value":{"base64":""}})"},
      {Variant::Decimal("-12.3400"), R"({"type":"Decimal","value":"-12.3400"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string bytes = Header(MessageKind::Response, "GetValueFromSQL");
    // The temporary writer appends the value directly after the header in bytes. Result is the
    // only value of this response, which is why it is found at index 0 below.
    kdx::wire::Writer(bytes).Variant(c.value);
    ExpectRoundTrip(bytes);
    // dump() gives compact text without the final newline of FormatJson, so the expected string is
    // compared as it stands.
    EXPECT_EQ(MessageToJson(bytes)["values"][0]["value"].dump(), c.json);
  }
  // 64-bit values are also taken as JSON integers; they give the same bytes.
  std::string from_string = JsonToMessage(kdx::wiretool::ParseJson(
      R"({"kind":"response","interface":"KDXDataservice","method":"GetValueFromSQL","values":[)"
      R"({"name":"Result","type":"Variant","value":{"type":"Int64","value":"-9007199254740993"}}]})"));
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold. A reader that went through a
  // double would get -9007199254740992, and the bytes would differ from those of the string form.
  std::string from_integer = JsonToMessage(kdx::wiretool::ParseJson(
      R"({"kind":"response","interface":"KDXDataservice","method":"GetValueFromSQL","values":[)"
      R"({"name":"Result","type":"Variant","value":{"type":"Int64","value":-9007199254740993}}]})"));
  EXPECT_EQ(from_string, from_integer);
}

// Forms of kdxQueryFuncs the contract's own reader accepts but its object cannot hold:
// each must still come back byte for byte.
TEST(WireJson, QueryFuncsKeepsTheirExactBytes) {
  // Writes a GetDataAndSchemaEx request piece by piece, so that the structure's type name and the
  // presence of its Definitions can be chosen freely. Everything else is fixed: two Strings and an
  // Integer come first, then the presence byte, the type name and the four fields in wire order. A
  // null Definitions is a lone presence value of false, which is not the same as an array with no
  // elements.
  auto message = [](std::string_view type_name, bool null_definitions) {
    std::string m = Header(MessageKind::Request, "GetDataAndSchemaEx");
    kdx::wire::Writer w(m);
    w.String("demo");
    w.String("select 1");
    w.Int32(-1);
    w.Presence(true);
    w.String(type_name);
    w.Int32(1);            // AuthorityID
    w.String("name");      // AuthorityName
    if (null_definitions)  // Definitions
      w.Presence(false);
    else
      kdx::contract::WriteStringArray(w, kdx::contract::TDAStringArray::From({"d"}).get());
    w.Int32(2);  // IntDBType
    return m;
  };
  // The canonical form is exactly what the contract's writer produces.
  EXPECT_EQ(message("kdxQueryFuncs", false), [] {
    std::string m = Header(MessageKind::Request, "GetDataAndSchemaEx");
    kdx::wire::Writer w(m);
    w.String("demo");
    w.String("select 1");
    w.Int32(-1);
    // These values repeat the ones in the lambda above. If one side changes the other must follow,
    // or the comparison fails although the writer is right.
    kdx::contract::kdxQueryFuncs q;
    q.AuthorityID = 1;
    q.AuthorityName = "name";
    q.IntDBType = 2;
    q.Definitions().Add("d");
    kdx::contract::WriteQueryFuncs(w, &q);
    return m;
  }());

  struct Case {
    std::string type_name;
    bool null_definitions;
    std::string json;
  };
  // The ordinary spelling of the type name is left out of the JSON. Any other accepted spelling
  // needs the extra typeName key, because without it KDXQUERYFUNCS would be written back as
  // kdxQueryFuncs and the bytes would change. Likewise a null Definitions must appear as null and
  // not as [].
  const Case cases[] = {
      {"kdxQueryFuncs", false,
       R"({"AuthorityID":1,"AuthorityName":"name","Definitions":["d"],"IntDBType":2})"},
      {"kdxQueryFuncs", true,
       R"({"AuthorityID":1,"AuthorityName":"name","Definitions":null,"IntDBType":2})"},
      {"KDXQUERYFUNCS", false,
       R"({"typeName":"KDXQUERYFUNCS","AuthorityID":1,"AuthorityName":"name",)"
       R"("Definitions":["d"],"IntDBType":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string bytes = message(c.type_name, c.null_definitions);
    ExpectRoundTrip(bytes);
    // Index 3 is the structure: the two Strings and the Integer take places 0 to 2.
    EXPECT_EQ(MessageToJson(bytes)["values"][3]["value"].dump(), c.json);
  }
}

TEST(WireJson, ExceptionMessagesRoundTrip) {
  // An exception message has a class and a text in place of values, so no operation is needed to
  // interpret it. That is why NoSuchMethod is accepted here, while the same name in a request is
  // rejected.
  struct Case {
    std::string method;  // need not be an operation of the contract
    std::string class_name;
    std::string text;
    std::string json;
    std::string sql_state;
  };
  // An empty sql_state means that the key is absent from the JSON, not that it is an empty string.
  // The text follows the same rule as a String value: the single byte ff turns the whole message
  // into base64, and the rest of it is no longer readable in the JSON.
  const Case cases[] = {
      {"GetTableNames", "EDatabaseError", "no such table: t",
       R"({"kind":"exception","interface":"KDXDataservice","method":"GetTableNames",)"
       R"("class":"EDatabaseError","message":"no such table: t"})", ""},
      {"NoSuchMethod", "EROUnknownMethod", "",
       R"({"kind":"exception","interface":"KDXDataservice","method":"NoSuchMethod",)"
       R"("class":"EROUnknownMethod","message":""})", ""},
      {"GetTableNames", "E", "bad \xff byte",
       R"({"kind":"exception","interface":"KDXDataservice","method":"GetTableNames",)"
       R"("class":"E","message":{"base64":"YmFkIP8gYnl0ZQ=="}})", ""},
      {"ExecuteSQL", "EDatabaseError", "no such table: t",
       R"({"kind":"exception","interface":"KDXDataservice","method":"ExecuteSQL",)"
       R"("class":"EDatabaseError","message":"no such table: t","sql_state":"42P01"})",
       "42P01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string bytes = kdx::wire::EncodeExceptionMessage(
        kdx::contract::kServiceName, c.method, c.class_name, c.text, c.sql_state);
    ExpectRoundTrip(bytes);
    EXPECT_EQ(kdx::wiretool::FormatJson(MessageToJson(bytes), true), c.json + "\n");
  }
}

TEST(WireJson, MalformedBytesAreRejectedWithTheirReason) {
  // Builds a message with a valid header and lets the callback add the body, so that a case is
  // wrong only in what the callback writes or omits.
  auto with = [](MessageKind kind, std::string_view method, auto&& write) {
    std::string m = Header(kind, method);
    kdx::wire::Writer w(m);
    write(w);
    return m;
  };
  // A header is 30 bytes plus the method name: magic, version, kind, reserved (8), then
  // "KDXDataservice" (4 + 14) and the method name (4 + its length).
  const std::string table_names = Header(MessageKind::Request, "GetTableNames");
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Offsets follow from the header length. CheckConnection has 15 letters, so its stray byte is at
  // 45; TableExists has 11, so its Boolean is at 41. Some checks report the position after what
  // they have read: the kind is byte 5 but is reported at 6, and the bad magic at 4. The unknown
  // kind case gives its length because the header contains NULs, at which a plain literal would
  // end.
  const Case cases[] = {
      {"empty input", "", "Malformed data: message magic truncated at offset 0"},
      {"bad magic", "KDXX\x01\x01\0\0",
       "Malformed data: message magic is not \"KDXM\" at offset 4"},
      {"unknown kind", std::string("KDXM\x01\x04\0\0", 8),
       "Malformed data: message kind 4 is unknown at offset 6"},
      {"unknown method", Header(MessageKind::Request, "NoSuchMethod"),
       "Unknown method \"NoSuchMethod\""},
      {"method name differs in case", Header(MessageKind::Request, "gettablenames"),
       "Unknown method \"gettablenames\""},
      {"value missing", table_names,
       "Malformed data: vDataname truncated at offset " + std::to_string(table_names.size())},
      {"trailing bytes",
       with(MessageKind::Request, "CheckConnection", [](kdx::wire::Writer& w) { w.Byte(0); }),
       "Malformed data: message has 1 trailing bytes at offset 45"},
      {"procedure response with a value",
       with(MessageKind::Response, "ExternalDataCancel", [](kdx::wire::Writer& w) { w.Int32(1); }),
       "Malformed data: message has 4 trailing bytes at offset 48"},
      {"Boolean byte 2",
       with(MessageKind::Response, "TableExists", [](kdx::wire::Writer& w) { w.Byte(2); }),
       "Malformed data: Result has invalid byte 2 at offset 41"},
      {"array count beyond the input",
       with(MessageKind::Response, "GetAvailableDatabases",
            [](kdx::wire::Writer& w) {
              // The header takes 30 + 21 = 51 bytes and the presence byte one more, so the count
              // is at 52. Nothing follows it, and a count of 2147483647 is refused by comparing it
              // with the 0 bytes left.
              w.Presence(true);
              w.Int32(0x7FFFFFFF);
            }),
       "Malformed data: Result of 2147483647 exceeds the remaining 0 bytes at offset 52"},
      {"negative String count",
       with(MessageKind::Request, "GetTableNames", [](kdx::wire::Writer& w) { w.Int32(-1); }),
       "Malformed data: vDataname is negative (-1) at offset 43"},
      {"unknown Variant type",
       with(MessageKind::Response, "GetValueFromSQL", [](kdx::wire::Writer& w) { w.Byte(12); }),
       "Malformed data: Result has unknown type byte 12 at offset 45"},
      {"structure of another type",
       with(MessageKind::Request, "ExecuteSQLEx",
            [](kdx::wire::Writer& w) {
              // The offset adds up as 30 + 12 for the header, 5 for each one-letter String, 1 for
              // the presence byte and 4 + 16 for the type name: 73, the position just after that
              // name.
              w.String("d");
              w.String("s");
              w.Presence(true);
              w.String("BlobPointerArray");
            }),
       "Malformed data: vQueryFuncs has type \"BlobPointerArray\" where kdxQueryFuncs is "
       "expected at offset 73"},
      {"exception without its text",
       with(MessageKind::Exception, "X", [](kdx::wire::Writer& w) { w.String("E"); }),
       "Malformed data: exception message truncated at offset 36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeError(c.bytes), c.error);
  }
}

TEST(WireJson, BadJsonIsRejectedWithItsPlace) {
  // Left open inside the values array. GetDataAndSchema takes three request values, and each user
  // of this text has to supply them and the closing brackets.
  const std::string head =
      R"({"kind":"request","interface":"KDXDataservice","method":"GetDataAndSchema","values":[)";
  // The arguments are raw JSON, not values, so a string has to bring its own quotes, as in
  // R"("d")". This lets a case put a number, an object or broken base64 in any of the three places
  // while the names and types stay correct.
  auto request = [&](std::string_view name, std::string_view sql, std::string_view max_rows) {
    return head + R"({"name":"vDataname","type":"String","value":)" + std::string(name) +
           R"(},{"name":"vSQL","type":"String","value":)" + std::string(sql) +
           R"(},{"name":"vMaxRows","type":"Integer","value":)" + std::string(max_rows) + "}]}";
  };
  // Builds a response with a single value. The value is again raw JSON, while method, name and
  // type are put between quotes here.
  auto value_of = [](std::string_view method, std::string_view name, std::string_view type,
                     std::string_view value) {
    return R"({"kind":"response","interface":"KDXDataservice","method":")" + std::string(method) +
           R"(","values":[{"name":")" + std::string(name) + R"(","type":")" + std::string(type) +
           R"(","value":)" + std::string(value) + "}]}";
  };
  const std::string bad = "Invalid JSON message: ";
  struct Case {
    std::string json;
    std::string error;
  };
  // The number of values is checked before the values themselves. Cases that test the first value
  // therefore add 1 and 2 as fillers to reach three, and the error at values[0] is reported before
  // the fillers are looked at. "QR==" is refused because its unused low bits are not zero: it
  // would decode to the same byte as "QQ==", and the text could not come back unchanged. Several
  // numbers lie just past a limit: 2147483648, 65536 and 9223372036854775808. Wrongly typed values
  // are quoted if they are numbers or Booleans; strings, arrays and objects are only named by
  // type.
  const Case cases[] = {
      {"",
       "Malformed JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {R"({"kind":"request",})",
       "Malformed JSON: parse error at line 1, column 19: syntax error while parsing object key - "
       "unexpected '}'; expected string literal"},
      {"\"\xff\"",
       "Malformed JSON: parse error at line 1, column 2: syntax error while parsing "
       "value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
      {R"({"kind":"request","kind":"response"})",
       "Malformed JSON: key \"kind\" appears twice in one object"},
      {"[]", bad + "top level: expected an object, got an array"},
      {"{}", bad + "top level: missing key \"kind\""},
      {R"({"kind":"answer"})",
       bad + "kind: expected \"request\", \"response\" or \"exception\", got \"answer\""},
      {R"({"kind":"request","interface":"KDXDataservice","method":"CheckConnection"})",
       bad + "top level: missing key \"values\""},
      {R"({"kind":"request","interface":"KDXDataservice","method":"CheckConnection",)"
       R"("values":[],"extra":1})",
       bad + "top level: unknown key \"extra\""},
      {R"({"kind":"exception","interface":"KDXDataservice","method":"X","class":"E",)"
       R"("message":"m","values":[]})",
       bad + "top level: unknown key \"values\""},
      {R"({"kind":"exception","interface":"KDXDataservice","method":"X","class":"E",)"
       R"("message":"m","sql_state":"42p01"})",
       bad + "sql_state: expected five characters of 0-9 and A-Z, got \"42p01\""},
      {R"({"kind":"request","interface":"KDXDataservice","method":"NoSuchMethod","values":[]})",
       "Unknown method \"NoSuchMethod\""},
      {R"({"kind":"request","interface":7,"method":"CheckConnection","values":[]})",
       bad + "interface: expected a String (a JSON string, or {\"base64\": \"...\"}), got 7"},
      {R"({"kind":"request","interface":"KDXDataservice","method":"GetTableNames","values":[]})",
       bad + "values: a GetTableNames request has 1 value(s), got 0"},
      {head + R"({"name":"vDataName","type":"String","value":"demo"},1,2]})",
       bad + "values[0] (vDataname): is named \"vDataName\" where the contract has \"vDataname\""},
      {head + R"({"name":"vDataname","type":"WideString","value":"demo"},1,2]})",
       bad + "values[0] (vDataname): has type \"WideString\" where the contract has \"String\""},
      {head + R"({"name":"vDataname","type":"String"},1,2]})",
       bad + "values[0] (vDataname): missing key \"value\""},
      {head + R"("demo",1,2]})",
       bad + "values[0] (vDataname): expected an object with name, type and value, got a string"},
      {request("5", R"("s")", "1"),
       bad + "values[0] (vDataname): expected a String (a JSON string, or {\"base64\": "
             "\"...\"}), got 5"},
      {request(R"({"base64":"not base64!"})", R"("s")", "1"),
       bad + "values[0] (vDataname).base64: expected canonical base64 text (A-Z a-z 0-9 + /, "
             "padded with =)"},
      {request(R"({"base64":"QR=="})", R"("s")", "1"),
       bad + "values[0] (vDataname).base64: expected canonical base64 text (A-Z a-z 0-9 + /, "
             "padded with =)"},
      {request(R"({"base64":"QQ==","utf16":[]})", R"("s")", "1"),
       bad + "values[0] (vDataname): expected a String (a JSON string, or {\"base64\": "
             "\"...\"}), got an object"},
      {request(R"("d")", R"("s")", "2147483648"),
       bad + "values[2] (vMaxRows): expected an Integer (a whole number from -2147483648 to "
             "2147483647), got 2147483648"},
      {request(R"("d")", R"("s")", "1.5"),
       bad + "values[2] (vMaxRows): expected an Integer (a whole number from -2147483648 to "
             "2147483647), got 1.5"},
      {request(R"("d")", R"("s")", R"("1")"),
       bad + "values[2] (vMaxRows): expected an Integer (a whole number from -2147483648 to "
             "2147483647), got a string"},
      {value_of("TableExists", "Result", "Boolean", "1"),
       bad + "values[0] (Result): expected a Boolean (true or false), got 1"},
      {value_of("GetMSCatalogName", "Result", "WideString", R"({"utf16":[65536]})"),
       bad + "values[0] (Result).utf16[0]: expected a code unit from 0 to 65535, got 65536"},
      {value_of("GetDataAndSchema", "Result", "Binary", R"("text")"),
       bad + "values[0] (Result): expected a Binary (null or {\"base64\": \"...\"}), got a string"},
      {value_of("GetTableNames", "Result", "TDAStringArray", R"(["a",1])"),
       bad + "values[0] (Result)[1]: expected a String (a JSON string, or {\"base64\": "
             "\"...\"}), got 1"},
      {value_of("SaveLargeBlobFieldStart", "Result", "BlobPointerArray", R"([true])"),
       bad + "values[0] (Result)[0]: expected an Integer (a whole number from -2147483648 to "
             "2147483647), got true"},
      {value_of("GetValueFromSQL", "Result", "Variant", "3"),
       bad +
           "values[0] (Result): expected a Variant ({\"type\": \"Int32\", \"value\": ...}), got 3"},
      {value_of("GetValueFromSQL", "Result", "Variant", R"({"type":"Float","value":1})"),
       bad + "values[0] (Result).type: unknown Variant type \"Float\" (Empty, Null, Boolean, "
             "Int32, Int64, Double, Currency, DateTime, String, WideString, Bytes, Decimal)"},
      {value_of("GetValueFromSQL", "Result", "Variant", R"({"type":"Int32"})"),
       bad + "values[0] (Result): missing key \"value\""},
      {value_of("GetValueFromSQL", "Result", "Variant", R"({"type":"Null","value":null})"),
       bad + "values[0] (Result): unknown key \"value\""},
      {value_of("GetValueFromSQL", "Result", "Variant", R"({"type":"Int64","value":"12x"})"),
       bad + "values[0] (Result).value: expected a 64-bit integer (a decimal string such as "
             "\"-42\", or a JSON integer), got a string"},
      {value_of("GetValueFromSQL", "Result", "Variant",
                R"({"type":"Currency","value":"9223372036854775808"})"),
       bad + "values[0] (Result).value: expected a 64-bit integer (a decimal string such as "
             "\"-42\", or a JSON integer), got a string"},
      {value_of("GetValueFromSQL", "Result", "Variant", R"({"type":"Double","value":"1"})"),
       bad + "values[0] (Result).value: expected a Double (a JSON number, or {\"bits\": \"16 hex "
             "digits\"}), got a string"},
      {value_of("GetValueFromSQL", "Result", "Variant",
                R"({"type":"Double","value":{"bits":"7ff"}})"),
       bad + "values[0] (Result).value.bits: expected 16 hexadecimal digits, got a string"},
      {value_of("GetValueFromSQL", "Result", "Variant", R"({"type":"Bytes","value":"hi"})"),
       bad + "values[0] (Result).value: expected {\"base64\": \"...\"}, got a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The whole text is compared, including the path to the value. The first three cases also
    // contain the JSON parser's own wording, so a change in that wording shows up here.
    EXPECT_EQ(EncodeError(c.json), c.error);
  }
}

TEST(WireJson, BadQueryFuncsJsonIsRejected) {
  // Puts raw JSON in as the third value of an ExecuteSQLEx request and keeps the other three
  // valid, so an error can come only from the kdxQueryFuncs part.
  auto with = [](std::string_view query_funcs) {
    return R"({"kind":"request","interface":"KDXDataservice","method":"ExecuteSQLEx","values":[)"
           R"({"name":"vDataname","type":"String","value":"d"},)"
           R"({"name":"vSQL","type":"String","value":"s"},)"
           R"({"name":"vQueryFuncs","type":"kdxQueryFuncs","value":)" +
           std::string(query_funcs) + R"(},{"name":"vInsertStr","type":"String","value":""}]})";
  };
  // Ends without a colon because the cases continue it in two ways: with ": " for an error in the
  // object itself, or with a key such as ".AuthorityID" for one inside it.
  const std::string at = "Invalid JSON message: values[2] (vQueryFuncs)";
  struct Case {
    std::string query_funcs;
    std::string error;
  };
  // Definitions may be null or an array, but the key itself must be there. A typeName is accepted
  // only if it names kdxQueryFuncs, so it can change the spelling but not select another
  // structure.
  const Case cases[] = {
      {"[]", at + ": expected a kdxQueryFuncs (null or an object with AuthorityID, AuthorityName, "
                  "Definitions, IntDBType), got an array"},
      {R"({"AuthorityID":1,"AuthorityName":"a","IntDBType":2})",
       at + ": missing key \"Definitions\""},
      {R"({"AuthorityID":1,"AuthorityName":"a","Definitions":[],"IntDBType":2,"Extra":0})",
       at + ": unknown key \"Extra\""},
      {R"({"typeName":"BlobPointerArray","AuthorityID":1,"AuthorityName":"a","Definitions":[],)"
       R"("IntDBType":2})",
       at + ".typeName: \"BlobPointerArray\" does not name kdxQueryFuncs"},
      {R"({"AuthorityID":"1","AuthorityName":"a","Definitions":[],"IntDBType":2})",
       at + ".AuthorityID: expected an Integer (a whole number from -2147483648 to 2147483647), "
            "got a string"},
      {R"({"AuthorityID":1,"AuthorityName":"a","Definitions":"d","IntDBType":2})",
       at + ".Definitions: expected a TDAStringArray (null or an array of Strings), got a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query_funcs);
    EXPECT_EQ(EncodeError(with(c.query_funcs)), c.error);
  }
}

TEST(WireJson, DeeplyNestedJsonIsAnErrorNotACrash) {
  // The brackets balance, so this is well-formed JSON and parsing must succeed; the error has to
  // come from the check of the top level. A step that used one stack frame per level, be it
  // parsing, checking or destroying the document, would need 100000 of them.
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(EncodeError(nested),
            "Invalid JSON message: top level: expected an object, got an array");
  // The same nesting, now behind a valid header, name and type, so the check of the value itself
  // meets it. The error says "an array" without printing the content, which would otherwise mean
  // walking through all the levels.
  const std::string in_value =
      R"({"kind":"request","interface":"KDXDataservice","method":"GetTableNames","values":[)"
      R"({"name":"vDataname","type":"String","value":)" +
      nested + "}]}";
  EXPECT_EQ(EncodeError(in_value),
            "Invalid JSON message: values[0] (vDataname): expected a String (a JSON string, or "
            "{\"base64\": \"...\"}), got an array");
}

}  // namespace
