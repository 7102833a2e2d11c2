/*
 * Names, builds and converts variants, whose type tag decides which payload is read and how.
 * Boolean, Int32, Int64, Currency and DateTime share the 64-bit integer payload, so the tag alone
 * tells 125000 units of currency from a plain 125000. The numeric and boolean conversions turn
 * strings into text with ToString and parse that; a conversion with no result ends in
 * CannotConvert, which throws.
 */
#include "kdx/variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/names.h"
#include "base/utf.h"
#include "kdx/exception.h"

namespace kdx {
namespace {

[[noreturn]] void CannotConvert(VariantType from, const char* to) {
  throw Exception(std::string("Could not convert variant of type (") + VariantTypeName(from) +
                  ") into type (" + to + ")");
}

std::string FormatDouble(double v) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // whatever the locale. It adds no terminating null, hence the explicit end below.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string FormatCurrency(int64_t units) {
  // Up to four decimals, trailing zeros dropped: 12.5, -0.0001, 3.
  bool neg = units < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart and negating it as
  // signed would overflow.
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  std::string out = neg ? "-" : "";
  out += std::to_string(mag / 10000);
  uint64_t frac = mag % 10000;
  if (frac != 0) {
    char buf[8];
    // Padding to four digits keeps the leading zeros: 500 units are 0.05, so the fraction must
    // read "0500" before its trailing zeros go.
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm, public domain).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Years then start in March, which puts the leap day at the end, and
  // repeat in eras of 146097 days (400 years).
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before. Day 0 comes out as month 1 of year
  // 1969 and is corrected to 1970 here.
  y += (m <= 2);
}

std::string FormatDateTime(int64_t micros) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  // Division truncates toward zero, so times before 1970 leave negative remainders. Borrowing here
  // and for the days turns -1 into 1969-12-31 23:59:59.999999.
  if (frac < 0) frac += 1000000, --secs;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) rem += 86400, --days;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m,
                d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60));
  std::string out(buf);
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out += buf;
  }
  return out;
}

bool ParseInt64(const std::string& s, int64_t& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  while (b < e && *b == ' ') ++b;
  while (e > b && e[-1] == ' ') --e;
  // from_chars accepts a minus sign but no plus, so a leading plus is skipped by hand.
  if (b < e && *b == '+') ++b;
  auto r = std::from_chars(b, e, out);
  // The whole trimmed text has to be consumed: "12x" fails, as do an empty string and a number out
  // of range.
  return r.ec == std::errc() && r.ptr == e && b != e;
}

bool ParseDouble(const std::string& s, double& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  while (b < e && *b == ' ') ++b;
  while (e > b && e[-1] == ' ') --e;
  if (b < e && *b == '+') ++b;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

}  // namespace

void Variant::NoValue(const char* what) const {
  throw Exception(std::string("Variant of type (") + VariantTypeName(type_) + ") holds no " + what +
                  " value");
}

const char* VariantTypeName(VariantType type) {
  switch (type) {
    case VariantType::Empty: return "Empty";
    case VariantType::Null: return "Null";
    case VariantType::Boolean: return "Boolean";
    case VariantType::Int32: return "Int32";
    case VariantType::Int64: return "Int64";
    case VariantType::Double: return "Double";
    case VariantType::Currency: return "Currency";
    case VariantType::DateTime: return "DateTime";
    case VariantType::String: return "String";
    case VariantType::WideString: return "WideString";
    case VariantType::Bytes: return "Bytes";
    case VariantType::Decimal: return "Decimal";
  }
  // The switch has no default, so a compiler can warn about an enumerator left out; only a value
  // outside the enumeration gets here.
  return "Unknown";
}

Variant Variant::Null() { return Variant(VariantType::Null, std::monostate{}); }
// Takes ten-thousandths, not whole units: 12.5 is passed as 125000.
Variant Variant::Currency(int64_t units) { return Variant(VariantType::Currency, units); }
// Counts microseconds from 1970-01-01 00:00:00, negative before it; no time zone is applied when
// formatting.
Variant Variant::DateTime(int64_t micros) { return Variant(VariantType::DateTime, micros); }
Variant Variant::Bytes(std::string bytes) {
  return Variant(VariantType::Bytes, std::move(bytes));
}
Variant Variant::Decimal(std::string text) {
  return Variant(VariantType::Decimal, std::move(text));
}

// Does not throw for Empty or Null, which both give an empty string. Bytes come back unchanged, so
// the result need not be readable text.
std::string Variant::ToString() const {
  switch (type_) {
    case VariantType::Empty:
    case VariantType::Null: return "";
    case VariantType::Boolean: return Int64Value() ? "True" : "False";
    case VariantType::Int32:
    case VariantType::Int64: return std::to_string(Int64Value());
    case VariantType::Double: return FormatDouble(DoubleValue());
    case VariantType::Currency: return FormatCurrency(Int64Value());
    case VariantType::DateTime: return FormatDateTime(Int64Value());
    case VariantType::String:
    case VariantType::Bytes:
    case VariantType::Decimal: return TextValue();
    case VariantType::WideString: return base::Utf16ToUtf8(WideValue());
  }
  return "";
}

int64_t Variant::ToInt64() const {
  switch (type_) {
    case VariantType::Boolean:
    case VariantType::Int32:
    case VariantType::Int64:
    case VariantType::DateTime: return Int64Value();
    case VariantType::Currency: {
      // Rounds half away from zero, as a currency to integer conversion does.
      int64_t v = Int64Value();
      // The remainder has the sign of the value: 25000 units (2.5) give q 2 and r 5000, so 3, and
      // -25000 give -3.
      int64_t q = v / 10000, r = v % 10000;
      if (r >= 5000) ++q;
      if (r <= -5000) --q;
      return q;
    }
    case VariantType::Double: {
      // Follows the current rounding mode, by default half to even, so the double 2.5 gives 2
      // where the currency 2.5 gives 3.
      double d = std::nearbyint(DoubleValue());
      // The upper bound is exclusive because 2^63 is exact as a double but one too large for
      // int64_t. Written as a negation, the test also rejects NaN.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) break;
      return static_cast<int64_t>(d);
    }
    case VariantType::String:
    case VariantType::Decimal:
    case VariantType::WideString: {
      int64_t v;
      std::string s = ToString();
      // Integers are tried first because a double is exact only up to 2^53 and would change the
      // last digits of longer ones. Text such as "2.5" or "1e3" takes the second way.
      if (ParseInt64(s, v)) return v;
      double d;
      if (ParseDouble(s, d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<int64_t>(std::nearbyint(d));
      break;
    }
    default: break;
  }
  CannotConvert(type_, "Int64");
}

double Variant::ToDouble() const {
  switch (type_) {
    case VariantType::Boolean:
    case VariantType::Int32:
    case VariantType::Int64: return static_cast<double>(Int64Value());
    // Scales units back to the amount: 125000 gives 12.5.
    case VariantType::Currency: return static_cast<double>(Int64Value()) / 10000.0;
    case VariantType::Double: return DoubleValue();
    case VariantType::String:
    case VariantType::Decimal:
    case VariantType::WideString: {
      double d;
      if (ParseDouble(ToString(), d)) return d;
      break;
    }
    default: break;
  }
  CannotConvert(type_, "Double");
}

bool Variant::ToBool() const {
  switch (type_) {
    case VariantType::Boolean:
    case VariantType::Int32:
    case VariantType::Int64:
    // Compares raw units, so even 0.0001 counts as true.
    case VariantType::Currency: return Int64Value() != 0;
    case VariantType::Double: return DoubleValue() != 0.0;
    case VariantType::String:
    case VariantType::WideString: {
      std::string s = ToString();
      if (base::SameName(s, "true")) return true;
      if (base::SameName(s, "false")) return false;
      double d;
      // Other text counts by its numeric value: "0.0" is false and "2" is true, while "yes" or an
      // empty string ends in the exception.
      if (ParseDouble(s, d)) return d != 0.0;
      break;
    }
    default: break;
  }
  CannotConvert(type_, "Boolean");
}

}  // namespace kdx
