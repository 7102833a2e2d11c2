// How each contract type is held and put on the wire. Traits<T> gives, per type, the
// parameter type an operation takes (In), the type it hands back (Owned), and the codec.
// AnyValue holds a value of any contract type, for the table-driven tools.
#ifndef KDX_CONTRACT_VALUES_H_
#define KDX_CONTRACT_VALUES_H_

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "contract/operations.h"
#include "contract/types.h"
#include "kdx/variant.h"
#include "wire/codec.h"

namespace kdx::contract {

// Arrays and structures: presence marker, then the array (count, elements) or the
// structure (type name, fields in case-insensitive name order). Null pointers travel as
// presence 0. Readers check every count against the bytes left before allocating.
void WriteStringArray(wire::Writer& w, const TDAStringArray* a);
std::unique_ptr<TDAStringArray> ReadStringArray(wire::Reader& r, const char* what = "TDAStringArray");
void WriteBlobPointerArray(wire::Writer& w, const BlobPointerArray* a);
std::unique_ptr<BlobPointerArray> ReadBlobPointerArray(wire::Reader& r,
                                                       const char* what = "BlobPointerArray");
void WriteQueryFuncs(wire::Writer& w, const kdxQueryFuncs* q);
std::unique_ptr<kdxQueryFuncs> ReadQueryFuncs(wire::Reader& r, const char* what = "kdxQueryFuncs");

template <CT T>
struct Traits;

template <>
struct Traits<CT::String> {
  using In = const std::string&;
  using Owned = std::string;
  static void Write(wire::Writer& w, In v) { w.String(v); }
  static Owned Read(wire::Reader& r, const char* what) { return r.String(what); }
  static In View(const Owned& v) { return v; }
};
template <>
struct Traits<CT::WideString> {
  using In = const std::u16string&;
  using Owned = std::u16string;
  static void Write(wire::Writer& w, In v) { w.WideString(v); }
  static Owned Read(wire::Reader& r, const char* what) { return r.WideString(what); }
  static In View(const Owned& v) { return v; }
};
template <>
struct Traits<CT::Integer> {
  using In = int32_t;
  using Owned = int32_t;
  static void Write(wire::Writer& w, In v) { w.Int32(v); }
  static Owned Read(wire::Reader& r, const char* what) { return r.Int32(what); }
  static In View(const Owned& v) { return v; }
};
template <>
struct Traits<CT::Boolean> {
  using In = bool;
  using Owned = bool;
  static void Write(wire::Writer& w, In v) { w.Boolean(v); }
  static Owned Read(wire::Reader& r, const char* what) { return r.Boolean(what); }
  static In View(const Owned& v) { return v; }
};
template <>
struct Traits<CT::Variant> {
  using In = const kdx::Variant&;
  using Owned = kdx::Variant;
  static void Write(wire::Writer& w, In v) { w.Variant(v); }
  static Owned Read(wire::Reader& r, const char* what) { return r.Variant(what); }
  static In View(const Owned& v) { return v; }
};
template <>
struct Traits<CT::Binary> {
  using In = const wire::Binary&;
  using Owned = wire::Binary;
  static void Write(wire::Writer& w, In v) { w.Binary(v); }
  static Owned Read(wire::Reader& r, const char* what) { return r.Binary(what); }
  static In View(const Owned& v) { return v; }
};
template <>
struct Traits<CT::TDAStringArray> {
  using In = const TDAStringArray*;
  using Owned = std::unique_ptr<TDAStringArray>;
  static void Write(wire::Writer& w, In v) { WriteStringArray(w, v); }
  static Owned Read(wire::Reader& r, const char* what) { return ReadStringArray(r, what); }
  static In View(const Owned& v) { return v.get(); }
};
template <>
struct Traits<CT::kdxQueryFuncs> {
  using In = const kdxQueryFuncs*;
  using Owned = std::unique_ptr<kdxQueryFuncs>;
  static void Write(wire::Writer& w, In v) { WriteQueryFuncs(w, v); }
  static Owned Read(wire::Reader& r, const char* what) { return ReadQueryFuncs(r, what); }
  static In View(const Owned& v) { return v.get(); }
};
template <>
struct Traits<CT::BlobPointerArray> {
  using In = const BlobPointerArray*;
  using Owned = std::unique_ptr<BlobPointerArray>;
  static void Write(wire::Writer& w, In v) { WriteBlobPointerArray(w, v); }
  static Owned Read(wire::Reader& r, const char* what) { return ReadBlobPointerArray(r, what); }
  static In View(const Owned& v) { return v.get(); }
};
// A count, then that many Variants; there is no nil form (an empty list has count 0).
template <>
struct Traits<CT::VariantArray> {
  using In = const std::vector<kdx::Variant>&;
  using Owned = std::vector<kdx::Variant>;
  static void Write(wire::Writer& w, In v) {
    w.Count(v.size());
    for (const kdx::Variant& x : v) w.Variant(x);
  }
  static Owned Read(wire::Reader& r, const char* what) {
    const size_t n = r.Count(1, what);  // a Variant takes at least its type byte
    Owned out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(r.Variant(what));
    return out;
  }
  static In View(const Owned& v) { return v; }
};
template <>
struct Traits<CT::None> {
  using Owned = void;
};

// The type of a parameter in an operation's signature: In parameters by value or const
// reference (pointers for objects, null allowed), Out parameters by reference.
template <Dir D, CT T>
struct ArgOf {
  using type = typename Traits<T>::In;
};
template <CT T>
struct ArgOf<Dir::Out, T> {
  using type = typename Traits<T>::Owned&;
};
template <Dir D, CT T>
using Arg = typename ArgOf<D, T>::type;
template <CT T>
using Result = typename Traits<T>::Owned;

// A value of any contract type; the alternative's index is the CT's value.
using AnyValue = std::variant<std::monostate, std::string, std::u16string, int32_t, bool,
                              kdx::Variant, wire::Binary, std::unique_ptr<TDAStringArray>,
                              std::unique_ptr<kdxQueryFuncs>, std::unique_ptr<BlobPointerArray>,
                              std::vector<kdx::Variant>>;

AnyValue ReadAny(wire::Reader& r, CT type, const char* what);
// Throws kdx::Exception when the value does not hold `type`.
void WriteAny(wire::Writer& w, CT type, const AnyValue& value);

}  // namespace kdx::contract

#endif  // KDX_CONTRACT_VALUES_H_
