// Values of PostgreSQL's binary send format, as libpq hands them over for a result taken
// in binary form: network byte order, lengths as the server sent them (untrusted). Every
// decoder checks the length and shape first and raises DatabaseError "PostgreSQL sent a
// malformed binary <type> value" for a value that is not of its type's size or shape.
#ifndef KDX_SERVER_BACKENDS_PG_BINARY_H_
#define KDX_SERVER_BACKENDS_PG_BINARY_H_

#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/errors.h"

namespace kdx::server::pgbin {

constexpr int64_t kDayMicros = 86400000000;
constexpr int64_t kPgEpochDays = 10957;  // 2000-01-01, PostgreSQL's day 0, from 1970-01-01

// numeric's sign codes.
constexpr uint16_t kNumericPos = 0x0000, kNumericNeg = 0x4000, kNumericNaN = 0xC000,
                   kNumericPInf = 0xD000, kNumericNInf = 0xF000;

[[noreturn]] inline void Malformed(const char* type) {
  throw DatabaseError(std::string("PostgreSQL sent a malformed binary ") + type + " value");
}

inline uint64_t BigEndian(std::string_view v, size_t bytes) {
  uint64_t x = 0;
  for (size_t i = 0; i < bytes; ++i) x = (x << 8) | static_cast<unsigned char>(v[i]);
  return x;
}

// The fixed-size value of `v` (exactly sizeof(T) bytes, else Malformed(type)).
template <typename T>
T Fixed(std::string_view v, const char* type) {
  if (v.size() != sizeof(T)) Malformed(type);
  return static_cast<T>(BigEndian(v, sizeof(T)));
}

// Whether rows of type `t` are taken in binary form: the types decoded here and by Fixed
// (bool, int2, int4, int8, oid, float4, float8) or passed as bytes (text, varchar, bpchar,
// name, json, bytea).
bool BinaryType(Oid t);

// Microseconds since 2000-01-01 of a date (type 1082), timestamp or timestamptz value;
// nullopt for infinity and -infinity.
std::optional<int64_t> PgMicros(Oid type, std::string_view v);
// Such a value as microseconds since 1970-01-01 when its date is from 0001-01-01 to
// 9999-12-31 (what a DateTime field carries); nullopt otherwise.
std::optional<int64_t> DateTimeMicros(std::optional<int64_t> pg);
// PostgreSQL's ISO text of a date or timestamp value in UTC, as its text protocol writes it:
// "2024-01-02", "2024-01-02 03:04:05.5", "+00" after a timestamptz, " BC" after a year
// before 1, "infinity", "-infinity".
std::string PgTimeText(Oid type, std::string_view v);
// numeric: the sign code (Malformed when shorter than its 8-byte header) and the exact
// decimal text ("NaN", "Infinity", "-Infinity" for the special values).
uint16_t NumericSign(std::string_view v);
std::string NumericText(std::string_view v);
// uuid: 16 bytes as 8-4-4-4-12 lower-case hex digits.
std::string UuidText(std::string_view v);
// A float8 (or float4 when `single`) as PostgreSQL writes it: shortest exact digits, NaN,
// Infinity, -Infinity.
std::string DoubleText(double d, bool single);

}  // namespace kdx::server::pgbin

#endif  // KDX_SERVER_BACKENDS_PG_BINARY_H_
