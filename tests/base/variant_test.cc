// Variant: the conversion rules between its types, and the errors of its raw getters.
#include "kdx/variant.h"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <string>

#include "kdx/exception.h"
#include "support/error_of.h"

namespace kdx {
namespace {

using kdx::testing::ErrorOf;

// Builds the text that a refused conversion is expected to raise, so a table row can hold either a
// value or an error in the same column.
std::string Refused(const char* from, const char* to) {
  return std::string("Could not convert variant of type (") + from + ") into type (" + to + ")";
}

// Without a precision argument to_chars gives the shortest text that reads back as the same
// double, so 1e19 becomes "1e+19". It writes no terminating NUL, hence the string is built up to
// the returned end pointer.
std::string Shortest(double d) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
}

// Rounding depends on the type held: the double 2.5 goes to 2, while the currency -2.5 goes to -3.
// Currency is given in ten-thousandths, so -25000 is -2.5, and a date-time converts to an integer
// of microseconds, 86400000000 being one day after 1970-01-01.
TEST(Variant, ConversionRules) {
  // Each row: a value and what each conversion gives, as text; a refusal as its error.
  const struct {
    const char* name;
    Variant v;
    // ToBool is written as "1" or "0" here, apart from the "True" that ToString gives for a
    // boolean.
    std::string text, int64, dbl, boolean;
  } cases[] = {
      {"null", Variant::Null(), "", Refused("Null", "Int64"), Refused("Null", "Double"),
       Refused("Null", "Boolean")},
      {"empty", Variant(), "", Refused("Empty", "Int64"), Refused("Empty", "Double"),
       Refused("Empty", "Boolean")},
      {"boolean", Variant(true), "True", "1", "1", "1"},
      {"int32", Variant(int32_t{-7}), "-7", "-7", "-7", "1"},
      {"int64 zero", Variant(int64_t{0}), "0", "0", "0", "0"},
      {"double rounds half to even", Variant(2.5), "2.5", "2", "2.5", "1"},
      {"double too large for int64", Variant(1e19), "1e+19", Refused("Double", "Int64"), "1e+19",
       "1"},
      {"currency rounds half away from zero", Variant::Currency(-25000), "-2.5", "-3", "-2.5", "1"},
      {"datetime", Variant::DateTime(86400000000), "1970-01-02 00:00:00", "86400000000",
       Refused("DateTime", "Double"), Refused("DateTime", "Boolean")},
      {"integer text with blanks and sign", Variant(" +42 "), " +42 ", "42", "42", "1"},
      {"decimal text", Variant("3.75"), "3.75", "4", "3.75", "1"},
      {"boolean text in any case", Variant("fAlSe"), "fAlSe", Refused("String", "Int64"),
       Refused("String", "Double"), "0"},
      {"wide text", Variant(u"12"), "12", "12", "12", "1"},
      {"text that is no number", Variant("12a"), "12a", Refused("String", "Int64"),
       Refused("String", "Double"), Refused("String", "Boolean")},
      {"decimal", Variant::Decimal("-12.3400"), "-12.3400", "-12", "-12.34",
       Refused("Decimal", "Boolean")},
      {"bytes", Variant::Bytes("\x01"), "\x01", Refused("Bytes", "Int64"),
       Refused("Bytes", "Double"), Refused("Bytes", "Boolean")},
  };
  // Runs one conversion and returns its text, or the error text if it threw. ErrorOf reports "<no
  // exception>" for a call that succeeded, and just then is the captured result valid.
  auto text = [](auto f) -> std::string {
    std::string out;
    std::string error = ErrorOf([&] { out = f(); });
    return error == "<no exception>" ? out : error;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called without the wrapper because no row expects ToString to refuse: null and empty give an
    // empty text.
    EXPECT_EQ(c.v.ToString(), c.text);
    EXPECT_EQ(text([&] { return std::to_string(c.v.ToInt64()); }), c.int64);
    EXPECT_EQ(text([&] { return Shortest(c.v.ToDouble()); }), c.dbl);
    EXPECT_EQ(text([&] { return std::string(c.v.ToBool() ? "1" : "0"); }), c.boolean);
  }
}

TEST(Variant, RawGettersOfAnotherTypeRaiseAKdxException) {
  const struct {
    const char* name;
    // Held as a function so that the getter runs inside ErrorOf and not while the table is being
    // built.
    std::function<void()> get;
    std::string error;
  } cases[] = {
      {"Int64Value of text", [] { Variant("x").Int64Value(); },
       "Variant of type (String) holds no integer value"},
      {"DoubleValue of an integer", [] { Variant(int32_t{1}).DoubleValue(); },
       "Variant of type (Int32) holds no floating-point value"},
      {"TextValue of null", [] { Variant::Null().TextValue(); },
       "Variant of type (Null) holds no 8-bit text value"},
      {"WideValue of 8-bit text", [] { Variant("x").WideValue(); },
       "Variant of type (String) holds no UTF-16 text value"},
      {"Int64Value of empty", [] { Variant().Int64Value(); },
       "Variant of type (Empty) holds no integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.get), c.error);
  }
  // The getters of the type held.
  EXPECT_EQ(Variant::Currency(5).Int64Value(), 5);
  // A decimal is held as its text, so the trailing zero survives.
  EXPECT_EQ(Variant::Decimal("1.0").TextValue(), "1.0");
  EXPECT_EQ(Variant(u"w").WideValue(), u"w");
}

}  // namespace
}  // namespace kdx
