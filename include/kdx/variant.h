// kdx::Variant: a tagged value (type and value), the result of GetValueFromSQL and the
// value type of dataset cells. A Variant is a plain value: copies are independent, and
// distinct objects may be used from distinct threads.
#ifndef KDX_VARIANT_H_
#define KDX_VARIANT_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kdx/export.h"

namespace kdx {

enum class VariantType : uint8_t {
  Empty = 0,
  Null = 1,
  Boolean = 2,
  Int32 = 3,
  Int64 = 4,
  Double = 5,
  Currency = 6,    // int64 count of 1/10000 units
  DateTime = 7,    // int64 microseconds since 1970-01-01T00:00:00, no time zone
  String = 8,      // 8-bit text (UTF-8 on this platform)
  WideString = 9,  // UTF-16 text
  Bytes = 10,
  Decimal = 11,    // exact decimal text, e.g. "-12.3400"
};

// Name of a type as used in conversion errors, e.g. "Int32".
KDX_EXPORT const char* VariantTypeName(VariantType type);

class KDX_EXPORT Variant {
 public:
  Variant() = default;  // Empty
  Variant(bool value) : type_(VariantType::Boolean), value_(int64_t{value}) {}
  Variant(int32_t value) : type_(VariantType::Int32), value_(int64_t{value}) {}
  Variant(int64_t value) : type_(VariantType::Int64), value_(value) {}
  Variant(double value) : type_(VariantType::Double), value_(value) {}
  Variant(std::string value) : type_(VariantType::String), value_(std::move(value)) {}
  Variant(const char* value) : Variant(std::string(value)) {}
  Variant(std::u16string value) : type_(VariantType::WideString), value_(std::move(value)) {}
  Variant(const char16_t* value) : Variant(std::u16string(value)) {}

  static Variant Null();
  static Variant Currency(int64_t units_of_1_10000);
  static Variant DateTime(int64_t micros_since_epoch);
  static Variant Bytes(std::string bytes);
  static Variant Decimal(std::string text);

  VariantType Type() const { return type_; }
  bool IsNull() const { return type_ == VariantType::Null || type_ == VariantType::Empty; }

  // Text form: numbers in their shortest exact form, Currency with up to four decimals,
  // DateTime as "YYYY-MM-DD HH:MM:SS[.ffffff]", WideString converted to UTF-8, Bytes as
  // they are; null gives "".
  std::string ToString() const;
  // Numeric conversions; text is parsed. Throws kdx::Exception
  // "Could not convert variant of type (X) into type (Y)" when no conversion exists.
  int64_t ToInt64() const;
  double ToDouble() const;
  bool ToBool() const;

  // Raw access for the codecs. Int64Value() holds Boolean, Int32, Int64, Currency and
  // DateTime; DoubleValue() Double; TextValue() String, Bytes and Decimal; WideValue()
  // WideString. On a variant of any other type each throws kdx::Exception
  // "Variant of type (X) holds no Y value", Y naming what was asked for.
  int64_t Int64Value() const {
    if (const auto* v = std::get_if<int64_t>(&value_)) return *v;
    NoValue("integer");
  }
  double DoubleValue() const {
    if (const auto* v = std::get_if<double>(&value_)) return *v;
    NoValue("floating-point");
  }
  const std::string& TextValue() const {
    if (const auto* v = std::get_if<std::string>(&value_)) return *v;
    NoValue("8-bit text");
  }
  const std::u16string& WideValue() const {
    if (const auto* v = std::get_if<std::u16string>(&value_)) return *v;
    NoValue("UTF-16 text");
  }

  friend bool operator==(const Variant& a, const Variant& b) {
    return a.type_ == b.type_ && a.value_ == b.value_;
  }

 private:
  Variant(VariantType type, std::variant<std::monostate, int64_t, double, std::string,
                                         std::u16string> value)
      : type_(type), value_(std::move(value)) {}
  [[noreturn]] void NoValue(const char* what) const;

  VariantType type_ = VariantType::Empty;
  std::variant<std::monostate, int64_t, double, std::string, std::u16string> value_;
};

// Typed parameter values of a statement, bound by the service to $1, $2, ... in the text
// (on SQLite also to ? and ?N), never spliced into it. Each value travels with its type:
// Null (or Empty), Boolean, Int32, Int64, Double, Currency, DateTime, String, WideString,
// Bytes and Decimal bind as the backend's natural type (docs/typed-parameters.md).
using Params = std::vector<Variant>;

}  // namespace kdx

#endif  // KDX_VARIANT_H_
