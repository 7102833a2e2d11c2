/*
 * Encodes and decodes contract values for the wire, and looks operations up by name. An array or
 * structure held by pointer starts with a presence marker, and its reader returns null when the
 * marker says absent. Fields travel without names or tags, so a writer and its reader must walk
 * them in the same order; for kdxQueryFuncs both loop over WireOrder. ReadAny and WriteAny choose
 * the codec from a CT at run time and end in the same helpers that Traits uses at compile time, so
 * both routes share one format.
 */
#include "contract/values.h"

#include <algorithm>
#include <array>

#include "base/names.h"
#include "contract/registry.h"
#include "kdx/exception.h"

namespace kdx::contract {
namespace {

// Fields of kdxQueryFuncs in the order they travel: names compared without regard to
// letter case (AuthorityID < AuthorityName < Definitions < IntDBType).
enum class QField { AuthorityID, AuthorityName, Definitions, IntDBType };
constexpr std::array<std::pair<std::string_view, QField>, 4> kQueryFuncsFields = {{
    {"AuthorityName", QField::AuthorityName},
    {"AuthorityID", QField::AuthorityID},
    {"IntDBType", QField::IntDBType},
    {"Definitions", QField::Definitions},
}};

// The declared fields sorted once, as the serialiser orders a structure's properties.
const std::array<std::pair<std::string_view, QField>, 4>& WireOrder() {
  // Sorted on the first call and kept for the life of the program. C++ makes the initialisation of
  // a local static thread-safe, so concurrent first calls still sort once, and the returned
  // reference stays valid.
  static const auto sorted = [] {
    auto s = kQueryFuncsFields;
    std::sort(s.begin(), s.end(),
              [](auto& a, auto& b) { return base::NameLess(a.first, b.first); });
    return s;
  }();
  return sorted;
}

}  // namespace

void WriteStringArray(wire::Writer& w, const TDAStringArray* a) {
  w.Presence(a != nullptr);
  if (!a) return;
  // An empty array is written as present with count 0, which keeps it distinct from a null one on
  // the other side.
  w.Count(static_cast<size_t>(a->Count()));
  for (int32_t i = 0; i < a->Count(); ++i) w.String(a->GetItem(i));
}

std::unique_ptr<TDAStringArray> ReadStringArray(wire::Reader& r, const char* what) {
  if (!r.Presence(what)) return nullptr;
  // The 4 is the least number of bytes one element can take. A count of 1000 with 100 bytes left
  // would need at least 4000, so it is refused here, before Resize allocates anything.
  size_t n = r.Count(4, what);
  auto a = std::make_unique<TDAStringArray>();
  a->Resize(static_cast<int32_t>(n));
  for (size_t i = 0; i < n; ++i) a->SetItem(static_cast<int32_t>(i), r.String(what));
  return a;
}

void WriteBlobPointerArray(wire::Writer& w, const BlobPointerArray* a) {
  w.Presence(a != nullptr);
  if (!a) return;
  w.Count(static_cast<size_t>(a->Count()));
  for (int32_t i = 0; i < a->Count(); ++i) w.Int32(a->GetItem(i));
}

std::unique_ptr<BlobPointerArray> ReadBlobPointerArray(wire::Reader& r, const char* what) {
  if (!r.Presence(what)) return nullptr;
  // As for strings, each element needs at least 4 bytes, here exactly one Int32.
  size_t n = r.Count(4, what);
  auto a = std::make_unique<BlobPointerArray>();
  a->Resize(static_cast<int32_t>(n));
  for (size_t i = 0; i < n; ++i) a->SetItem(static_cast<int32_t>(i), r.Int32(what));
  return a;
}

void WriteQueryFuncs(wire::Writer& w, const kdxQueryFuncs* q) {
  w.Presence(q != nullptr);
  if (!q) return;
  // The class name goes first because ReadQueryFuncs needs it to pick a factory before it can read
  // a field.
  w.String(q->ClassName());
  for (const auto& [name, field] : WireOrder()) {
    switch (field) {
      case QField::AuthorityID: w.Int32(q->AuthorityID); break;
      case QField::AuthorityName: w.String(q->AuthorityName); break;
      // Definitions() yields a reference, so its address is not null and the list goes out as
      // present even when it is empty.
      case QField::Definitions: WriteStringArray(w, &q->Definitions()); break;
      case QField::IntDBType: w.Int32(q->IntDBType); break;
    }
  }
}

std::unique_ptr<kdxQueryFuncs> ReadQueryFuncs(wire::Reader& r, const char* what) {
  if (!r.Presence(what)) return nullptr;
  std::string type_name = r.String("structure type name");
  // The name in the stream decides which class is built, so the result can be any registered type
  // and is checked below before its fields are touched.
  const ComplexTypeFactory* factory = FindROClass(type_name);
  if (!factory) r.Fail("structure type name", "\"" + type_name + "\" is not a registered type");
  std::unique_ptr<TROComplexType> made = (*factory)();
  // While the cast is checked, `made` still owns the object, so a wrong type is destroyed when
  // Fail throws. A class derived from kdxQueryFuncs passes.
  auto* q = dynamic_cast<kdxQueryFuncs*>(made.get());
  if (!q) r.Fail(what, "has type \"" + type_name + "\" where kdxQueryFuncs is expected");
  // Ownership moves from the base pointer to the typed one with nothing in between that can throw.
  // From then on `result` frees the object if reading a field fails, and `q` is only a borrowed
  // alias.
  made.release();
  std::unique_ptr<kdxQueryFuncs> result(q);
  for (const auto& [name, field] : WireOrder()) {
    switch (field) {
      case QField::AuthorityID: q->AuthorityID = r.Int32("AuthorityID"); break;
      case QField::AuthorityName: q->AuthorityName = r.String("AuthorityName"); break;
      // The list is handed over by unique_ptr, and the pointer is null when the stream marks
      // Definitions as absent.
      case QField::Definitions: q->SetDefinitions(ReadStringArray(r, "Definitions")); break;
      case QField::IntDBType: q->IntDBType = r.Int32("IntDBType"); break;
    }
  }
  return result;
}

AnyValue ReadAny(wire::Reader& r, CT type, const char* what) {
  switch (type) {
    // None takes no bytes from the stream.
    case CT::None: return std::monostate{};
    case CT::String: return r.String(what);
    case CT::WideString: return r.WideString(what);
    case CT::Integer: return r.Int32(what);
    case CT::Boolean: return r.Boolean(what);
    case CT::Variant: return r.Variant(what);
    case CT::Binary: return r.Binary(what);
    // An absent array still selects its own variant alternative, holding a null pointer. The index
    // therefore matches `type`, and WriteAny can send the value out again as absent.
    case CT::TDAStringArray: return ReadStringArray(r, what);
    case CT::kdxQueryFuncs: return ReadQueryFuncs(r, what);
    case CT::BlobPointerArray: return ReadBlobPointerArray(r, what);
    case CT::VariantArray: return Traits<CT::VariantArray>::Read(r, what);
  }
  // Reached only when `type` is not one of the enumerators; nothing is read then.
  return std::monostate{};
}

void WriteAny(wire::Writer& w, CT type, const AnyValue& value) {
  // Works because the alternatives of AnyValue are in the order of the CT values, so a new CT must
  // be added at the same place in both. The test comes before any output, so a mismatch leaves the
  // writer as it was.
  if (value.index() != static_cast<size_t>(type))
    throw Exception(std::string("Value does not hold a ") + TypeName(type));
  switch (type) {
    case CT::None: break;
    case CT::String: w.String(std::get<std::string>(value)); break;
    case CT::WideString: w.WideString(std::get<std::u16string>(value)); break;
    case CT::Integer: w.Int32(std::get<int32_t>(value)); break;
    case CT::Boolean: w.Boolean(std::get<bool>(value)); break;
    case CT::Variant: w.Variant(std::get<kdx::Variant>(value)); break;
    case CT::Binary: w.Binary(std::get<wire::Binary>(value)); break;
    // For the pointer types the value keeps ownership; the writers borrow the raw pointer and
    // accept null.
    case CT::TDAStringArray:
      WriteStringArray(w, std::get<std::unique_ptr<TDAStringArray>>(value).get());
      break;
    case CT::kdxQueryFuncs:
      WriteQueryFuncs(w, std::get<std::unique_ptr<kdxQueryFuncs>>(value).get());
      break;
    case CT::BlobPointerArray:
      WriteBlobPointerArray(w, std::get<std::unique_ptr<BlobPointerArray>>(value).get());
      break;
    case CT::VariantArray:
      Traits<CT::VariantArray>::Write(w, std::get<std::vector<kdx::Variant>>(value));
      break;
  }
}

const char* TypeName(CT type) {
  switch (type) {
    case CT::None: return "None";
    case CT::String: return "String";
    case CT::WideString: return "WideString";
    case CT::Integer: return "Integer";
    case CT::Boolean: return "Boolean";
    case CT::Variant: return "Variant";
    case CT::Binary: return "Binary";
    case CT::TDAStringArray: return "TDAStringArray";
    case CT::kdxQueryFuncs: return "kdxQueryFuncs";
    case CT::BlobPointerArray: return "BlobPointerArray";
    case CT::VariantArray: return "VariantArray";
  }
  return "Unknown";
}

const OperationInfo* FindOperation(std::string_view name) {
  // A linear scan with an exact, case-sensitive match. The result points into the table itself, so
  // the caller must not free it.
  for (const OperationInfo& op : kOperations)
    if (op.name == name) return &op;
  return nullptr;
}

const OperationInfo* FindTransactionOperation(std::string_view name) {
  for (const OperationInfo& op : kTransactionOperations)
    if (op.name == name) return &op;
  return nullptr;
}

const OperationInfo* FindParamOperation(std::string_view name) {
  for (const OperationInfo& op : kParamOperations)
    if (op.name == name) return &op;
  return nullptr;
}

const OperationInfo* FindInterfaceOperation(std::string_view interface_name,
                                            std::string_view name) {
  // Only two interface names are singled out. Every other name, known or not, is looked up in
  // kOperations, so a non-null result does not show that the interface name was recognised.
  if (interface_name == kTransactionServiceName) return FindTransactionOperation(name);
  if (interface_name == kParamServiceName) return FindParamOperation(name);
  return FindOperation(name);
}

}  // namespace kdx::contract
