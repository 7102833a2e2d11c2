// The decoders of PostgreSQL's binary rows, fed bytes as a server would send them, and bytes
// no server should: every malformed value is refused with a clear error, never read past.
#include "server/backends/pg_binary.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

namespace kdx::server::pgbin {
namespace {

// PostgreSQL's built-in type ids for the three time types. The decoders below take one beside the
// bytes, because the bytes alone don't say whether they count days (4 bytes) or microseconds (8
// bytes).
constexpr Oid kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184;

// Writes the low `bytes` bytes of v, most significant first, as PostgreSQL sends integers; higher
// bits are dropped. A negative number is therefore passed as its two's complement: -10957 in 4
// bytes becomes FF FF D5 33.
std::string Be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// numeric's binary form: ndigits, weight, sign, dscale, then the base-10000 digits.
std::string Numeric(int16_t weight, uint16_t sign, uint16_t dscale,
                    std::initializer_list<uint16_t> digits) {
  // The count is taken from the list, so header and digits agree here. A test that needs them to
  // disagree trims or extends the result, or builds the header by hand with Be.
  std::string out = Be(digits.size(), 2) + Be(static_cast<uint16_t>(weight), 2) + Be(sign, 2) +
                    Be(dscale, 2);
  for (uint16_t d : digits) out += Be(d, 2);
  return out;
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ServiceError& e) {
    return e.class_name() + ": " + e.what();
  }
  return "<none>";
}

TEST(PgBinary, NumericTextIsTheExactDecimalPostgreSqlWrites) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The weight is the power of 10000 of the first digit, and dscale the number of decimals shown.
  // {1, 5000} at weight 0 is 1.5000, cut to two decimals; {1, 2300} at weight -1 is 0.00012300,
  // cut to six. {1} at weight 1 has its lower group left out, which must come back as zeros:
  // 10000. With no digits the value is zero, still padded to its scale.
  const Case cases[] = {
      {Numeric(0, kNumericPos, 2, {1, 5000}), "1.50"},
      {Numeric(-1, kNumericNeg, 6, {1, 2300}), "-0.000123"},
      {Numeric(0, kNumericPos, 0, {}), "0"},
      {Numeric(0, kNumericPos, 3, {}), "0.000"},
      {Numeric(2, kNumericPos, 1, {1, 2345, 6789, 5000}), "123456789.5"},
      {Numeric(1, kNumericPos, 0, {1}), "10000"},
      {Numeric(-5, kNumericNeg, 20, {1}), "-0.00000000000000000001"},
      {Numeric(0, kNumericNaN, 0, {}), "NaN"},
      {Numeric(0, kNumericPInf, 0, {}), "Infinity"},
      {Numeric(0, kNumericNInf, 0, {}), "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NumericText(c.bytes), c.text);
  }
}

TEST(PgBinary, MalformedValuesAreRefused) {
  const std::string numeric = "EDatabaseError: PostgreSQL sent a malformed binary numeric value";
  // A well-formed value of 12 bytes, an 8-byte header and two digits, from which the length cases
  // are cut: 7 bytes end inside the header, 11 split the last digit, and 14 hold a digit beyond
  // the count.
  std::string ok = Numeric(0, kNumericPos, 2, {1, 5000});
  struct Case {
    const char* what;
    std::function<void()> decode;
    std::string error;
  };
  // The count is a signed 16-bit number, so 0xFFFF reads as -1 and must not be taken for 65535
  // digits. The fixed-width types are tried one or more bytes off, and a date and a timestamp each
  // with the other's width.
  const Case cases[] = {
      {"numeric shorter than its header", [&] { NumericText(ok.substr(0, 7)); }, numeric},
      {"numeric with a digit missing", [&] { NumericText(ok.substr(0, ok.size() - 1)); }, numeric},
      {"numeric with a digit more", [&] { NumericText(ok + std::string(2, '\0')); }, numeric},
      {"numeric digit over 9999", [&] { NumericText(Numeric(0, kNumericPos, 0, {10000})); }, numeric},
      {"numeric with an unknown sign", [&] { NumericText(Numeric(0, 0x1234, 0, {1})); }, numeric},
      {"numeric with a negative count", [&] { NumericText(Be(0xFFFF, 2) + std::string(6, '\0')); },
       numeric},
      {"numeric scale past the limit", [&] { NumericText(Numeric(0, kNumericPos, 0x4000, {1})); },
       numeric},
      {"int4 of 3 bytes", [] { Fixed<int32_t>(std::string(3, '\0'), "int4"); },
       "EDatabaseError: PostgreSQL sent a malformed binary int4 value"},
      {"int8 of 9 bytes", [] { Fixed<int64_t>(std::string(9, '\0'), "int8"); },
       "EDatabaseError: PostgreSQL sent a malformed binary int8 value"},
      {"date of 8 bytes", [] { PgMicros(kDate, std::string(8, '\0')); },
       "EDatabaseError: PostgreSQL sent a malformed binary date value"},
      {"timestamp of 4 bytes", [] { PgTimeText(kTimestamp, std::string(4, '\0')); },
       "EDatabaseError: PostgreSQL sent a malformed binary timestamp value"},
      {"uuid of 15 bytes", [] { UuidText(std::string(15, '\0')); },
       "EDatabaseError: PostgreSQL sent a malformed binary uuid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrorOf(c.decode), c.error);
  }
}

TEST(PgBinary, TimesInAndOutOfTheDateTimeRange) {
  const int64_t day = kDayMicros;
  struct Case {
    Oid type;
    std::string bytes;
    std::string text;
    // Empty for the infinities, years BC and years past 9999: PgTimeText still has a text for
    // them.
    std::optional<int64_t> micros;  // since 1970, when a DateTime carries it
  };
  // The server counts from 2000-01-01, the expected micros from 1970, 10957 days earlier. Day
  // -730119 is thus -730119 + 10957 = -719162, the first day in range, and one day less falls out
  // of it. The largest and smallest integers are the infinities, not dates. The timestamp 750000
  // microseconds before 1970 must round down to the previous day, with .25 as its fraction.
  const Case cases[] = {
      {kDate, Be(0, 4), "2000-01-01", kPgEpochDays * day},
      {kDate, Be(static_cast<uint32_t>(-10957), 4), "1970-01-01", 0},
      {kDate, Be(0x7FFFFFFF, 4), "infinity", std::nullopt},
      {kDate, Be(0x80000000, 4), "-infinity", std::nullopt},
      {kDate, Be(static_cast<uint32_t>(-730119), 4), "0001-01-01", -719162 * day},
      {kDate, Be(static_cast<uint32_t>(-730120), 4), "0001-12-31 BC", std::nullopt},
      {kDate, Be(2921940, 4), "10000-01-01", std::nullopt},
      {kTimestamp, Be(static_cast<uint64_t>(-kPgEpochDays * day - 750000), 8),
       "1969-12-31 23:59:59.25", -750000},
      {kTimestampTz, Be(1500000, 8), "2000-01-01 00:00:01.5+00", kPgEpochDays * day + 1500000},
      {kTimestamp, Be(0x7FFFFFFFFFFFFFFF, 8), "infinity", std::nullopt},
      {kTimestamp, Be(0x8000000000000000, 8), "-infinity", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PgTimeText(c.type, c.bytes), c.text);
    EXPECT_EQ(DateTimeMicros(PgMicros(c.type, c.bytes)), c.micros);
  }
}

TEST(PgBinary, UuidsAndFloatsAsPostgreSqlWritesThem) {
  // Hyphens follow bytes 4, 6, 8 and 10.
  EXPECT_EQ(UuidText(std::string("\xa0\xee\xbc\x99\x9c\x0b\x4e\xf8\xbb\x6d\x6b\xb9\xbd\x38\x0a\x11", 16)),
            "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(DoubleText(0.1, false), "0.1");
  // 0.1f widened to double is about 0.10000000149; the flag asks for the digits a float needs, so
  // the widening doesn't show.
  EXPECT_EQ(DoubleText(0.1f, true), "0.1");
  EXPECT_EQ(DoubleText(-std::numeric_limits<double>::infinity(), false), "-Infinity");
  EXPECT_EQ(DoubleText(std::numeric_limits<double>::quiet_NaN(), false), "NaN");
}

}  // namespace
}  // namespace kdx::server::pgbin
