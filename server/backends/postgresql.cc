// PostgreSQL backend on libpq: text-format results read row by row (single-row mode),
// parameters bound with PQexecParams / PQexecPrepared, large values streamed in with
// binary COPY. Each connection sets UTF8, UTC, ISO dates and hex bytea output.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>

#include "server/backends/backend.h"
#include "server/backends/pg_binary.h"
#include "server/backends/transaction.h"

namespace kdx::server {
namespace {

using wire::StreamField;
using wire::StreamFieldType;

constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23,
              kText = 25, kOid = 26, kFloat4 = 700, kFloat8 = 701, kBpchar = 1042,
              kVarchar = 1043, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184,
              kNumeric = 1700, kJson = 114, kUuid = 2950;

std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  const std::string prefix = "ERROR:  ";
  if (s.rfind(prefix, 0) == 0) s.erase(0, prefix.size());
  if (s == "canceling statement due to statement timeout") return StatementLimitText();
  return s;
}

struct Result {
  PGresult* r = nullptr;
  explicit Result(PGresult* res = nullptr) : r(res) {}
  Result(Result&& o) noexcept : r(o.r) { o.r = nullptr; }
  Result& operator=(Result&& o) noexcept {
    std::swap(r, o.r);
    return *this;
  }
  ~Result() { PQclear(r); }
};

// The error of a failed result (or, without one, of the connection): PostgreSQL's text and
// its SQLSTATE; a connection that is gone without a result is 08006.
ServiceError PgError(const PGresult* r, PGconn* c) {
  if (r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    // A lock wait past lock_timeout: the message may go on with the lock's context.
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (state && std::string_view(state) == "55P03" && primary &&
        std::string_view(primary) == "canceling statement due to lock timeout")
      return DatabaseError(LockWaitText(), state);
    return DatabaseError(Trimmed(PQresultErrorMessage(r)), state ? state : "");
  }
  return DatabaseError(Trimmed(PQerrorMessage(c)),
                       c && PQstatus(c) != CONNECTION_OK ? "08006" : "");
}

bool Ok(PGresult* r) {
  const ExecStatusType s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_SINGLE_TUPLE;
}

// Values of positional parameters in libpq's form.
// PostgreSQL text holds no NUL byte, and libpq sends a text value only up to its first
// one: a text value with a NUL is refused, never stored cut.
std::string PgNulText(const std::string& what) {
  return what + " holds a NUL byte, which PostgreSQL text cannot hold (bytes go as a blob)";
}
bool HoldsNul(const Param& p) {
  return (p.kind == Param::Kind::Text || p.kind == Param::Kind::Numeric) &&
         p.s.find('\0') != std::string::npos;
}
// ArgumentError naming the first value bound (`ordered`, from `params`) that holds a NUL
// byte ("Parameter value $2 ...", "The value of :NAME ..."), before anything is sent.
void CheckNoNulText(const StatementParams& params, const std::vector<const Param*>& ordered) {
  for (const Param* p : ordered) {
    if (!HoldsNul(*p)) continue;
    for (size_t i = 0; i < params.size(); ++i)
      if (&params[i].second == p)
        throw ArgumentError(PgNulText(params.positional
                                          ? "Parameter value $" + std::to_string(i + 1)
                                          : "The value of :" + params[i].first));
  }
}

struct PgParams {
  std::vector<std::string> text;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<Oid> types;

  void Resize(size_t n) {
    text.resize(n);
    values.assign(n, nullptr);
    lengths.assign(n, 0);
    formats.assign(n, 0);
    types.assign(n, 0);
  }
  void Set(size_t i, const Param& p) {
    if (HoldsNul(p)) throw ArgumentError(PgNulText("A text value"));
    formats[i] = 0;
    types[i] = 0;
    switch (p.kind) {
      case Param::Kind::Null: values[i] = nullptr; return;
      case Param::Kind::Int:
        text[i] = std::to_string(p.i);
        if (p.typed) types[i] = kInt8;
        break;
      case Param::Kind::Real: {
        char b[40];
        std::snprintf(b, sizeof b, "%.17g", p.d);
        text[i] = b;
        if (p.typed) types[i] = kFloat8;
        break;
      }
      case Param::Kind::Text: text[i] = p.s; break;
      case Param::Kind::Blob:
        text[i] = p.s;
        formats[i] = 1;
        types[i] = kBytea;
        break;
      case Param::Kind::Bool:
        text[i] = p.i ? "t" : "f";
        types[i] = kBool;
        break;
      case Param::Kind::DateTime:
        text[i] = DateTimeText(p.i);
        types[i] = kTimestamp;
        break;
      case Param::Kind::Numeric:
        text[i] = p.s;
        types[i] = kNumeric;
        break;
    }
    values[i] = text[i].c_str();
    lengths[i] = static_cast<int>(text[i].size());
  }
};

StreamField FieldFor(const PGresult* r, int i) {
  StreamField f;
  f.name = PQfname(r, i);
  const Oid t = PQftype(r, i);
  const int mod = PQfmod(r, i);
  switch (t) {
    case kBool: f.type = StreamFieldType::Boolean; break;
    case kInt2:
    case kInt4: f.type = StreamFieldType::Integer; break;
    case kInt8:
    case kOid: f.type = StreamFieldType::LargeInt; break;
    case kFloat4:
    case kFloat8: f.type = StreamFieldType::Float; break;
    case kNumeric:
      f.type = StreamFieldType::Decimal;
      f.size = mod >= 4 ? ((mod - 4) >> 16) & 0xFFFF : 0;
      break;
    case kBytea: f.type = StreamFieldType::Blob; break;
    case kDate:
      f.type = StreamFieldType::DateTime;
      f.size = wire::kDateTimeDate;
      break;
    case kTimestamp: f.type = StreamFieldType::DateTime; break;
    case kTimestampTz:
      f.type = StreamFieldType::DateTime;
      f.size = wire::kDateTimeUtc;
      break;
    case kVarchar:
    case kBpchar:
      f.type = StreamFieldType::String;
      f.size = mod >= 4 ? mod - 4 : 0;
      break;
    default: f.type = StreamFieldType::String; break;
  }
  return f;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes bytea's hex output ("\x0a1b...").
void DecodeHex(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() < 2 || in[0] != '\\' || in[1] != 'x')
    throw DatabaseError("A bytea value is not in hex output form");
  out.resize((in.size() - 2) / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(in[2 + 2 * i]), lo = HexValue(in[3 + 2 * i]);
    if (hi < 0 || lo < 0) throw DatabaseError("A bytea value holds a bad hex digit");
    out[i] = static_cast<char>(hi * 16 + lo);
  }
}

// One statement of a PostgreSQL text: bytes [begin, end) (with its ';' when it has one) and
// what it does to the transaction.
struct PgSpan {
  size_t begin = 0, end = 0;
  TxControl kind = TxControl::None;
};

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

TxControl PgKind(const std::string& w1, const std::string& w2) {
  if (w1 == "BEGIN") return TxControl::Begin;
  if (w1 == "START" && w2 == "TRANSACTION") return TxControl::Begin;
  if (w1 == "COMMIT" || w1 == "END") return w2 == "PREPARED" ? TxControl::Rollback : TxControl::Commit;
  if (w1 == "ROLLBACK")
    return w2 == "TO" ? TxControl::Savepoint : TxControl::Rollback;  // PREPARED: two-phase
  if (w1 == "ABORT") return TxControl::Rollback;
  if (w1 == "PREPARE" && w2 == "TRANSACTION") return TxControl::Rollback;
  if (w1 == "SAVEPOINT" || w1 == "RELEASE") return TxControl::Savepoint;
  return TxControl::None;
}

// The statements of `sql` as PostgreSQL's simple query protocol splits them, with the kind
// of each read from its first two words. libpq has no tokenizer, so this small scanner is
// written by hand after psql's (which splits input the same way before sending it): quotes
// ('' with E'' backslash escapes, "", $tag$ bodies), -- and nested /* */ comments,
// parentheses, and BEGIN / CASE ... END nesting in CREATE FUNCTION and CREATE PROCEDURE (a
// BEGIN ATOMIC body holds semicolons). Empty statements are left out. It only classifies: the
// text itself is still run by the server's parser.
std::vector<PgSpan> SplitPgStatements(std::string_view sql) {
  std::vector<PgSpan> out;
  const size_t n = sql.size();
  size_t i = 0;
  size_t start = 0;
  bool any = false;  // the current statement has a token
  int parens = 0, depth = 0, words = 0;
  std::string w1, w2, w3, w4;
  auto finish = [&](size_t end) {
    if (any) out.push_back({start, end, PgKind(w1, w2)});
    any = false;
    parens = depth = words = 0;
    w1.clear();
    w2.clear();
    w3.clear();
    w4.clear();
    start = end;
  };
  while (i < n) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      int level = 0;
      while (i < n) {
        if (sql[i] == '/' && i + 1 < n && sql[i + 1] == '*') level++, i += 2;
        else if (sql[i] == '*' && i + 1 < n && sql[i + 1] == '/') { i += 2; if (--level == 0) break; }
        else ++i;
      }
    } else if (c == ';' && parens == 0 && depth == 0) {
      finish(++i);
    } else {
      any = true;
      if (c == '\'' || c == '"') {
        const bool backslash = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                               (i < 2 || !IsWordChar(sql[i - 2]));
        size_t j = i + 1;
        while (j < n) {
          if (backslash && sql[j] == '\\') {
            j += 2;
          } else if (sql[j] == c) {
            if (j + 1 < n && sql[j + 1] == c) j += 2;
            else break;
          } else {
            ++j;
          }
        }
        i = std::min(n, j + 1);
      } else if (c == '$' && (i + 1 >= n || !std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
        size_t j = i + 1;
        while (j < n && IsWordChar(sql[j]) && sql[j] != '$') ++j;
        if (j < n && sql[j] == '$') {
          const std::string_view tag = sql.substr(i, j - i + 1);
          const size_t close = sql.find(tag, j + 1);
          i = close == std::string_view::npos ? n : close + tag.size();
        } else {
          ++i;
        }
      } else if (IsWordChar(c)) {
        size_t j = i;
        while (j < n && IsWordChar(sql[j])) ++j;
        std::string w(sql.substr(i, j - i));
        for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        ++words;
        if (words == 1) w1 = w;
        else if (words == 2) w2 = w;
        else if (words == 3) w3 = w;
        else if (words == 4) w4 = w;
        // CREATE [OR REPLACE] FUNCTION | PROCEDURE: a BEGIN ATOMIC body ends at its END.
        const auto routine = [](const std::string& x) { return x == "FUNCTION" || x == "PROCEDURE"; };
        if (w1 == "CREATE" && parens == 0 &&
            (routine(w2) || (w2 == "OR" && w3 == "REPLACE" && routine(w4)))) {
          if (w == "BEGIN") ++depth;
          else if (w == "CASE" && depth > 0) ++depth;
          else if (w == "END" && depth > 0) --depth;
        }
        i = j;
      } else {
        if (c == '(') ++parens;
        else if (c == ')' && parens > 0) --parens;
        ++i;
      }
    }
  }
  finish(n);
  return out;
}

// A cancel of the statements of one connection, shared by the connection and its
// interrupters (which any thread may run).
//
// PostgreSQL ignores a cancel request that reaches the backend while it is still reading its
// next statement, so a single request sent just before or just after the statement is lost
// and the statement runs on. The request is therefore kept until a statement has answered
// it: the next statement sent is refused, and a wait for a result sends the request again
// every kResend until its statement ends. A connection with a request kept is not given to
// another call (Healthy() is false); a transaction's connection forgets it when the call
// that asked ends.
class PgInterrupt {
 public:
  explicit PgInterrupt(PGconn* c)
      : cancel_(PQgetCancel(c)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PgInterrupt() {
    if (cancel_) PQfreeCancel(cancel_);
    if (wake_ >= 0) close(wake_);
  }
  PgInterrupt(const PgInterrupt&) = delete;
  PgInterrupt& operator=(const PgInterrupt&) = delete;

  void Request() {
    requested_ = true;
    Send();
    const uint64_t one = 1;
    if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
      // The counter is full only after 2^64 - 2 requests: the waiter is awake already.
    }
  }
  bool requested() const { return requested_; }
  void Forget() { requested_ = false; }
  // Before a statement is sent: a kept request refuses it, as PostgreSQL would have.
  void Check() {
    if (requested_.exchange(false))
      throw DatabaseError("canceling statement due to user request", "57014");
  }
  // Waits until PQgetResult(c) can answer without blocking, sending the cancel again while
  // one is requested. A broken connection returns at once; PQgetResult reports it.
  void AwaitResult(PGconn* c) {
    const int fd = PQsocket(c);
    while (fd >= 0 && PQisBusy(c)) {
      const bool pending = requested_;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int n = poll(fds, pending || wake_ < 0 ? 1 : 2,
                         pending ? static_cast<int>(kResend.count()) : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        Send();
        continue;
      }
      if (fds[0].revents != 0 && !PQconsumeInput(c)) return;
    }
  }

 private:
  static constexpr std::chrono::milliseconds kResend{100};
  void Send() {
    char err[256];
    if (cancel_) PQcancel(cancel_, err, sizeof err);
  }

  PGcancel* cancel_;
  int wake_;  // written by Request() to wake a waiter; -1 when it could not be made
  std::atomic<bool> requested_{false};
};

// The next result of `c`, waited for through `in`.
PGresult* NextResult(PGconn* c, PgInterrupt& in) {
  in.AwaitResult(c);
  return PQgetResult(c);
}

// The result of a statement that was sent, as PQexec gives it: the last one, or the first
// failure.
Result LastResult(PGconn* c, PgInterrupt& in) {
  Result last;
  while (PGresult* r = NextResult(c, in)) {
    if (last.r && !Ok(last.r)) PQclear(r);
    else last = Result(r);
  }
  return last;
}

// Waits for the rest of a query's results and drops them.
void Drain(PGconn* c) {
  while (PGresult* r = PQgetResult(c)) PQclear(r);
}

// Whether a DateTime field carries the value of a date, timestamp or timestamptz column
// written as PostgreSQL writes it (ISO, UTC): a date from 0001-01-01 to 9999-12-31 (the
// range clients show; not infinity, -infinity or a BC date); `micros` receives it.
bool DateTimeFits(std::string_view text, int64_t* micros) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || text.find('-') != 4 ||
      (text.size() >= 3 && text.substr(text.size() - 3) == " BC"))
    return false;
  const auto v = ParseTimestampMicros(text);
  if (!v || text.substr(0, 4) == "0000") return false;
  if (micros) *micros = *v;
  return true;
}

// Whether a Decimal field carries a numeric value: an exact decimal text, not NaN, Infinity
// or -Infinity.
bool DecimalFits(std::string_view text) {
  return !text.empty() && text[0] != 'N' && text[0] != 'I' && (text.size() < 2 || text[1] != 'I');
}

}  // namespace

// ---- binary result values (server/pg_binary.h) ----
namespace pgbin {


// Whether rows of this type are read in binary: the types decoded below.
bool BinaryType(Oid t) {
  switch (t) {
    case kBool: case kInt2: case kInt4: case kInt8: case kOid: case kFloat4: case kFloat8:
    case kNumeric: case kDate: case kTimestamp: case kTimestampTz: case kText: case kVarchar:
    case kBpchar: case kName: case kBytea: case kUuid: case kJson: return true;
    default: return false;
  }
}




// Microseconds since 2000-01-01 of a date, timestamp or timestamptz value; nullopt for
// infinity and -infinity.
std::optional<int64_t> PgMicros(Oid type, std::string_view v) {
  if (type == kDate) {
    const auto d = Fixed<int32_t>(v, "date");
    if (d == INT32_MAX || d == INT32_MIN) return std::nullopt;
    return int64_t{d} * kDayMicros;  // |d| < 2^31: no overflow
  }
  const auto t = Fixed<int64_t>(v, "timestamp");
  if (t == INT64_MAX || t == INT64_MIN) return std::nullopt;
  return t;
}

// A PostgreSQL time value (µs since 2000-01-01) as microseconds since 1970-01-01 when its
// date is from 0001-01-01 to 9999-12-31 (the range a DateTime field carries).
std::optional<int64_t> DateTimeMicros(std::optional<int64_t> pg) {
  // DaysFromCivil(1, 1, 1) and DaysFromCivil(10000, 1, 1).
  constexpr int64_t lo = (-719162 - kPgEpochDays) * kDayMicros;
  constexpr int64_t hi = (2932897 - kPgEpochDays) * kDayMicros;
  if (!pg || *pg < lo || *pg >= hi) return std::nullopt;
  return *pg + kPgEpochDays * kDayMicros;
}

// PostgreSQL's ISO text of a date or timestamp value (UTC), as the text protocol gives it:
// "2024-01-02", "2024-01-02 03:04:05.5", "...+00" for timestamptz, " BC" for years before 1.
std::string PgTimeText(Oid type, std::string_view v) {
  const auto pg = PgMicros(type, v);
  if (!pg) {
    const bool positive = type == kDate ? Fixed<int32_t>(v, "date") == INT32_MAX
                                        : Fixed<int64_t>(v, "timestamp") == INT64_MAX;
    return positive ? "infinity" : "-infinity";
  }
  return PgTimeText(type, *pg);
}

std::string PgTimeText(Oid type, int64_t pg_micros) {
  int64_t days = pg_micros / kDayMicros, rem = pg_micros % kDayMicros;
  if (rem < 0) rem += kDayMicros, --days;
  const CivilDate c = CivilFromDays(days + kPgEpochDays);
  const int64_t y = c.year, m = c.month, d = c.day;
  char b[96];
  int n = std::snprintf(b, sizeof b, "%04lld-%02lld-%02lld", static_cast<long long>(y > 0 ? y : 1 - y),
                        static_cast<long long>(m), static_cast<long long>(d));
  std::string out(b, static_cast<size_t>(n));
  if (type != kDate) {
    const int64_t secs = rem / 1000000, frac = rem % 1000000;
    n = std::snprintf(b, sizeof b, " %02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    out.append(b, static_cast<size_t>(n));
    if (frac) {
      n = std::snprintf(b, sizeof b, ".%06lld", static_cast<long long>(frac));
      std::string f(b, static_cast<size_t>(n));
      while (f.back() == '0') f.pop_back();
      out += f;
    }
    if (type == kTimestampTz) out += "+00";
  }
  if (y <= 0) out += " BC";
  return out;
}

// numeric's binary form: ndigits, weight, sign, dscale (int16 each), then ndigits base-10000
// digits. Special values have their own sign codes.

uint16_t NumericSign(std::string_view v) {
  if (v.size() < 8) Malformed("numeric");
  return static_cast<uint16_t>(BigEndian(v.substr(4), 2));
}

// The exact decimal text PostgreSQL writes for a numeric value ("NaN", "Infinity",
// "-Infinity" for the special ones).
std::string NumericText(std::string_view v) {
  const uint16_t sign = NumericSign(v);
  if (sign == kNumericNaN) return "NaN";
  if (sign == kNumericPInf) return "Infinity";
  if (sign == kNumericNInf) return "-Infinity";
  const auto ndigits = static_cast<int16_t>(BigEndian(v, 2));
  const auto weight = static_cast<int16_t>(BigEndian(v.substr(2), 2));
  const auto dscale = static_cast<uint16_t>(BigEndian(v.substr(6), 2));
  if ((sign != kNumericPos && sign != kNumericNeg) || ndigits < 0 ||
      v.size() != 8 + 2 * static_cast<size_t>(ndigits) || dscale > 0x3FFF)
    Malformed("numeric");
  auto digit = [&](int i) -> int {
    if (i < 0 || i >= ndigits) return 0;
    const int d = static_cast<int>(BigEndian(v.substr(8 + 2 * static_cast<size_t>(i)), 2));
    if (d > 9999) Malformed("numeric");
    return d;
  };
  std::string out;
  if (sign == kNumericNeg) out += '-';
  char b[8];
  if (weight < 0) {
    out += '0';
  } else {
    for (int i = 0; i <= weight; ++i) {
      const int n = std::snprintf(b, sizeof b, i == 0 ? "%d" : "%04d", digit(i));
      out.append(b, static_cast<size_t>(n));
    }
  }
  if (dscale > 0) {
    out += '.';
    const size_t end = out.size() + dscale;
    for (int i = weight + 1; out.size() < end; ++i) {
      std::snprintf(b, sizeof b, "%04d", digit(i));
      out.append(b, 4);
    }
    out.resize(end);
  }
  return out;
}

std::string UuidText(std::string_view v) {
  if (v.size() != 16) Malformed("uuid");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto byte = static_cast<unsigned char>(v[i]);
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

// PostgreSQL's text of a double: shortest exact form, NaN, Infinity, -Infinity.
std::string DoubleText(double d, bool single) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char b[40];
  auto r = single ? std::to_chars(b, b + sizeof b, static_cast<float>(d)) : std::to_chars(b, b + sizeof b, d);
  return std::string(b, r.ptr);
}

}  // namespace pgbin

namespace {

using namespace pgbin;  // NOLINT: the decoders of this backend's binary rows

class PgCursor final : public Cursor {
 public:
  // `binary`: the rows come in binary form (every column's type is a BinaryType).
  PgCursor(PGconn* c, PgInterrupt& in, bool binary) : c_(c), in_(in), binary_(binary) {
    Result first(NextResult(c_, in_));
    const ExecStatusType s = PQresultStatus(first.r);
    if (!first.r || !Ok(first.r)) {
      ServiceError error = PgError(first.r, c_);
      Drain(c_);
      throw error;
    }
    const int n = PQnfields(first.r);
    for (int i = 0; i < n; ++i) {
      fields_.push_back(FieldFor(first.r, i));
      types_.push_back(PQftype(first.r, i));
      const StreamFieldType t = fields_.back().type;
      if (t == StreamFieldType::DateTime || t == StreamFieldType::Decimal) checked_.push_back(i);
    }
    if (s == PGRES_SINGLE_TUPLE) {
      ahead_.push_back(std::move(first));
    } else {
      done_ = true;
      Drain(c_);
    }
    // The look-ahead: rows are kept as libpq's results, nothing is copied.
    int64_t bytes = 0;
    while (!checked_.empty() && !done_ && static_cast<int>(ahead_.size()) < kLookAheadRows &&
           bytes < kLookAheadBytes) {
      // A row's result: libpq's first data block (2 KiB), the field descriptions, the values.
      bytes += 2048 + 64 * n;
      for (int i = 0; i < n; ++i) bytes += PQgetlength(ahead_.back().r, 0, i);
      if (!Fetch()) break;
      ahead_.push_back(std::move(cur_));
    }
    micros_.assign(static_cast<size_t>(n), 0);
    for (const Result& row : ahead_) Observe(row.r);
    fields_version_ = 0;  // the fields are named only now
    MakeFieldNamesUnique(fields_);
    scratch_.resize(static_cast<size_t>(n));
  }
  ~PgCursor() override {
    if (!done_) {
      // Rows left unread: ask the server to stop sending them.
      if (PGcancel* cancel = PQgetCancel(c_)) {
        char err[256];
        PQcancel(cancel, err, sizeof err);
        PQfreeCancel(cancel);
      }
      Drain(c_);
    }
  }

  int ColumnCount() const override { return static_cast<int>(fields_.size()); }
  const std::vector<StreamField>& Fields() const override { return fields_; }
  bool Next() override {
    if (!ahead_.empty()) {
      cur_ = std::move(ahead_.front());
      ahead_.pop_front();
      observed_ = false;
      return true;
    }
    if (done_) return false;
    if (!Fetch()) return false;
    if (!checked_.empty()) {
      Observe(cur_.r);
      observed_ = true;  // micros_ holds this row's binary date-times
    }
    return true;
  }
  CellKind Kind(int c) const override {
    if (PQgetisnull(cur_.r, 0, c)) return CellKind::Null;
    switch (types_[static_cast<size_t>(c)]) {
      case kBool:
      case kInt2:
      case kInt4:
      case kInt8:
      case kOid: return CellKind::Int;
      case kFloat4:
      case kFloat8: return CellKind::Real;
      case kBytea: return CellKind::Blob;
      default: return CellKind::Text;
    }
  }
  int64_t Int(int c) override {
    if (binary_) {
      const std::string_view v = Raw(c);
      switch (types_[static_cast<size_t>(c)]) {
        case kBool: return Fixed<uint8_t>(v, "bool") != 0;
        case kInt2: return Fixed<int16_t>(v, "int2");
        case kInt4: return Fixed<int32_t>(v, "int4");
        case kOid: return Fixed<uint32_t>(v, "oid");
        case kInt8: return Fixed<int64_t>(v, "int8");
        default: break;
      }
    }
    std::string_view t = Text(c);
    if (types_[static_cast<size_t>(c)] == kBool) return t == "t" ? 1 : 0;
    int64_t v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  }
  double Real(int c) override {
    if (binary_) {
      const Oid t = types_[static_cast<size_t>(c)];
      if (t == kFloat8) return std::bit_cast<double>(Fixed<uint64_t>(Raw(c), "float8"));
      if (t == kFloat4) return std::bit_cast<float>(Fixed<uint32_t>(Raw(c), "float4"));
      if (t != kNumeric) return static_cast<double>(Int(c));
    }
    if (!binary_) return std::strtod(PQgetvalue(cur_.r, 0, c), nullptr);  // NUL-terminated
    return std::strtod(std::string(Text(c)).c_str(), nullptr);
  }
  std::string_view Text(int c) override {
    const std::string_view v = Raw(c);
    if (!binary_) return v;
    // Binary rows: the text PostgreSQL's text protocol would have sent.
    std::string& out = scratch_[static_cast<size_t>(c)];
    switch (const Oid t = types_[static_cast<size_t>(c)]) {
      case kText: case kVarchar: case kBpchar: case kName: case kJson: case kBytea: return v;
      case kBool: return out = Int(c) ? "t" : "f";
      case kInt2: case kInt4: case kInt8: case kOid: return out = std::to_string(Int(c));
      case kFloat4: case kFloat8: return out = DoubleText(Real(c), t == kFloat4);
      case kNumeric: return out = NumericText(v);
      case kDate: case kTimestamp: case kTimestampTz: return out = PgTimeText(t, v);
      case kUuid: return out = UuidText(v);
      default: return v;
    }
  }
  std::string_view Blob(int c) override {
    if (types_[static_cast<size_t>(c)] != kBytea) return Text(c);
    if (binary_) return Raw(c);
    std::string& out = scratch_[static_cast<size_t>(c)];
    DecodeHex(Raw(c), out);
    return out;
  }
  int64_t Micros(int c) override {
    const std::string_view v = Raw(c);
    const Oid t = types_[static_cast<size_t>(c)];
    if (binary_ && (t == kDate || t == kTimestamp || t == kTimestampTz)) {
      if (observed_ && fields_[static_cast<size_t>(c)].type == StreamFieldType::DateTime)
        return micros_[static_cast<size_t>(c)];
      if (auto m = DateTimeMicros(PgMicros(t, v))) return *m;
    } else if (int64_t micros = 0; DateTimeFits(v, &micros)) {
      return micros;
    }
    throw DatabaseError("The value \"" + std::string(Text(c)) + "\" is not a date-time");
  }
  // PostgreSQL's own texts: float4 with its fewer digits, dates without a time,
  // timestamptz with its "+00".
  std::string RealTextOf(int c, double v) const override {
    return DoubleText(v, types_[static_cast<size_t>(c)] == kFloat4);
  }
  std::string DateTimeTextOf(int c, int64_t micros) const override {
    return PgTimeText(types_[static_cast<size_t>(c)], micros - kPgEpochDays * kDayMicros);
  }

 private:
  // Takes the next row into cur_: true on a row, false at the end (raising the query's
  // error when it failed).
  // Whether a non-null value of a checked column fits its field: a DateTime one a date from
  // 0001-01-01 to 9999-12-31 (in binary form kept in micros_ for Micros()), a Decimal one
  // not NaN or an infinity.
  bool Fits(const PGresult* row, int i, int length) {
    const auto col = static_cast<size_t>(i);
    const std::string_view v(PQgetvalue(row, 0, i), static_cast<size_t>(length));
    if (fields_[col].type == StreamFieldType::DateTime) {
      if (!binary_) return DateTimeFits(v, nullptr);
      const auto m = DateTimeMicros(PgMicros(types_[col], v));
      micros_[col] = m.value_or(0);
      return m.has_value();
    }
    return binary_ ? NumericSign(v) < kNumericNaN : DecimalFits(v);
  }
  // Turns a checked column to String when `row` holds a value its field does not fit.
  void Observe(const PGresult* row) {
    for (int i : checked_) {
      StreamField& f = fields_[static_cast<size_t>(i)];
      if (f.type == StreamFieldType::String) continue;
      // A date-time or numeric value is never empty: length 0 is a null.
      const int length = PQgetlength(row, 0, i);
      if (length == 0 || Fits(row, i, length)) continue;
      f.type = StreamFieldType::String;
      f.size = 0;
      ++fields_version_;
    }
  }

  bool Fetch() {
    cur_ = Result(NextResult(c_, in_));
    const ExecStatusType s = PQresultStatus(cur_.r);
    if (s == PGRES_SINGLE_TUPLE) return true;
    done_ = true;
    std::optional<ServiceError> error;
    if (cur_.r && !Ok(cur_.r)) error = PgError(cur_.r, c_);
    cur_ = Result();
    Drain(c_);
    if (error) throw *error;
    return false;
  }

  std::string_view Raw(int c) const {
    return {PQgetvalue(cur_.r, 0, c), static_cast<size_t>(PQgetlength(cur_.r, 0, c))};
  }

  PGconn* c_;
  PgInterrupt& in_;
  bool binary_;
  Result cur_;
  std::deque<Result> ahead_;  // rows read ahead and not yet passed
  std::vector<StreamField> fields_;
  std::vector<Oid> types_;
  std::vector<std::string> scratch_;
  std::vector<int> checked_;  // the columns whose values may not fit their field
  std::vector<int64_t> micros_;  // per column: the current row's date-time, when observed_
  bool observed_ = false;        // the current row came after the look-ahead
  bool done_ = false;
};

class PgStatement final : public Statement {
 public:
  PgStatement(PGconn* c, PgInterrupt& in, std::string name, int params)
      : c_(c), in_(in), name_(std::move(name)) {
    p_.Resize(static_cast<size_t>(params));
  }
  ~PgStatement() override {
    if (PQtransactionStatus(c_) != PQTRANS_INERROR)
      PQclear(PQexec(c_, ("DEALLOCATE " + name_).c_str()));
  }
  void BindCell(int index, Cursor& src, int column) override {
    Param p;
    switch (src.Kind(column)) {
      case CellKind::Null: break;
      case CellKind::Int: p = Param::Int(src.Int(column)); break;
      case CellKind::Real: p = Param::Real(src.Real(column)); break;
      case CellKind::Text: p = Param::Text(std::string(src.Text(column))); break;
      case CellKind::Blob: p = Param::Blob(std::string(src.Blob(column))); break;
    }
    Bind(index, p);
  }
  void Bind(int index, const Param& v) override {
    if (index < 1 || static_cast<size_t>(index) > p_.values.size())
      throw ArgumentError("Parameter " + std::to_string(index) + " is out of range");
    p_.Set(static_cast<size_t>(index - 1), v);
    // Prepared with inferred types: a bytea in binary form needs no declared type.
  }
  int64_t Run() override {
    in_.Check();
    if (!PQsendQueryPrepared(c_, name_.c_str(), static_cast<int>(p_.values.size()),
                             p_.values.data(), p_.lengths.data(), p_.formats.data(), 0))
      throw PgError(nullptr, c_);
    Result r = LastResult(c_, in_);
    if (!Ok(r.r)) throw PgError(r.r, c_);
    const char* n = PQcmdTuples(r.r);
    return n && *n ? std::atoll(n) : 0;
  }

 private:
  PGconn* c_;
  PgInterrupt& in_;
  std::string name_;
  PgParams p_;
};

int64_t ChangedRows(PGresult* r) {
  const char* status = PQcmdStatus(r);
  if (!status) return 0;
  const std::string_view s(status);
  if (s.rfind("INSERT", 0) == 0 || s.rfind("UPDATE", 0) == 0 || s.rfind("DELETE", 0) == 0 ||
      s.rfind("MERGE", 0) == 0)
    return std::atoll(PQcmdTuples(r));
  return 0;
}

void PutBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

class PgConnection final : public Connection {
 public:
  PgConnection(const std::string& uri, const std::string& user, const std::string& password) {
    std::vector<const char*> keys = {"dbname", "connect_timeout", "application_name",
                                     "client_encoding", "options"};
    std::string options =
        "-c TimeZone=UTC -c DateStyle=ISO,YMD -c bytea_output=hex -c extra_float_digits=3";
    if (StatementLimit().count() > 0)
      options += " -c statement_timeout=" + std::to_string(StatementLimit().count());
    // A statement that waits for a lock another transaction holds gives up (55P03) rather
    // than hold its worker for as long as that transaction stays open.
    options += " -c lock_timeout=" + std::to_string(LockWaitLimit().count());
    std::vector<const char*> values = {uri.c_str(), "10", "kdx-dataservice", "UTF8",
                                       options.c_str()};
    if (!user.empty()) keys.push_back("user"), values.push_back(user.c_str());
    if (!password.empty()) keys.push_back("password"), values.push_back(password.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);
    c_ = PQconnectdbParams(keys.data(), values.data(), 1);
    if (PQstatus(c_) != CONNECTION_OK) {
      std::string msg = Trimmed(PQerrorMessage(c_));
      PQfinish(c_);
      c_ = nullptr;
      throw DatabaseError("Cannot connect to PostgreSQL: " + msg, "08001");
    }
    interrupt_ = std::make_shared<PgInterrupt>(c_);
    PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);  // notices are not errors
  }
  ~PgConnection() override {
    interrupt_.reset();
    PQfinish(c_);
  }

  BackendKind kind() const override { return BackendKind::PostgreSQL; }

  // `result_format` 1 takes the result's values in binary form (bytea as its bytes).
  Result RunBound(const std::string& sql, const std::vector<const Param*>& params,
                  int result_format = 0) {
    PgParams p;
    p.Resize(params.size());
    for (size_t i = 0; i < params.size(); ++i) p.Set(i, *params[i]);
    interrupt_->Check();
    if (!PQsendQueryParams(c_, sql.c_str(), static_cast<int>(params.size()), p.types.data(),
                           p.values.data(), p.lengths.data(), p.formats.data(), result_format))
      throw PgError(nullptr, c_);
    Result r = LastResult(c_, *interrupt_);
    if (!Ok(r.r)) throw PgError(r.r, c_);
    return r;
  }
  Result Run(const std::string& sql, std::initializer_list<Param> params, int result_format = 0) {
    std::vector<Param> held(params);
    std::vector<const Param*> ptrs;
    for (auto& v : held) ptrs.push_back(&v);
    return RunBound(sql, ptrs, result_format);
  }

  int64_t Execute(const std::string& sql_in, const StatementParams* params) override {
    CheckNoNul(sql_in, "The SQL text");
    ran_text_ = true;
    const std::vector<PgSpan> spans = SplitPgStatements(sql_in);
    if (held_transaction_) {
      // The statements join the held transaction as they are; a failure aborts it, as
      // PostgreSQL does.
      for (const PgSpan& span : spans) CheckHeldTxStatement(span.kind);
      return ExecuteText(sql_in, params);
    }
    if (spans.size() == 1 && spans[0].kind != TxControl::None)
      throw ArgumentError(TxControlAloneText());
    std::string_view sql = sql_in;
    std::string kept;  // the text without a first BEGIN and a last COMMIT
    if (spans.size() > 1) {
      for (size_t i = 0; i < spans.size(); ++i)
        if (TxStatementRuns(spans[i].kind, i, i + 1 == spans.size()))
          kept.append(sql_in.substr(spans[i].begin, spans[i].end - spans[i].begin));
      sql = kept;
    }
    // Several statements run in a transaction of the call's own (a SAVEPOINT needs an
    // explicit one); inside an enclosing one (ExecuteSQLEx with an insert text) they join it.
    std::optional<Transaction> tx;
    if (spans.size() > 1 && PQtransactionStatus(c_) == PQTRANS_IDLE) tx.emplace(*this);
    const int64_t changed = ExecuteText(sql, params);
    if (tx) {
      // The scanner saw every COMMIT and ROLLBACK; should one have passed it, the server
      // ended the call's transaction early and the call must not report success.
      if (PQtransactionStatus(c_) != PQTRANS_INTRANS)
        throw DatabaseError("A statement of the text ended the call's transaction", "25000");
      tx->Commit();
    }
    return changed;
  }

  int64_t ExecuteText(std::string_view sql, const StatementParams* params) {
    if (params) {
      std::vector<const Param*> ordered;
      std::string bound = BindParams(sql, *params, Dialect::PostgreSQL, ordered);
      CheckNoNulText(*params, ordered);
      Result r = RunBound(bound, ordered);
      return ChangedRows(r.r);
    }
    // Several statements in one simple query run in one implicit transaction.
    interrupt_->Check();
    if (!PQsendQuery(c_, std::string(sql).c_str())) throw PgError(nullptr, c_);
    int64_t changed = 0;
    std::optional<ServiceError> error;
    while (PGresult* r = NextResult(c_, *interrupt_)) {
      if (!Ok(r) && PQresultStatus(r) != PGRES_EMPTY_QUERY && !error)
        error = PgError(r, c_);
      else changed += ChangedRows(r);
      PQclear(r);
    }
    if (error) throw *error;
    return changed;
  }

  bool Test(std::string_view sql, std::string* error) override {
    CheckNoNul(sql, "The SQL text");
    ran_text_ = true;
    Result r(PQprepare(c_, "", std::string(sql).c_str(), 0, nullptr));
    if (Ok(r.r)) return true;
    if (error) *error = Trimmed(PQresultErrorMessage(r.r));
    return false;
  }

  std::unique_ptr<Cursor> Query(std::string_view sql, const StatementParams* params) override {
    CheckNoNul(sql, "The SQL text");
    ran_text_ = true;
    const std::vector<PgSpan> spans = SplitPgStatements(sql);
    if (spans.size() == 1 && spans[0].kind != TxControl::None) {
      if (!held_transaction_) throw ArgumentError(TxControlAloneText());
      CheckHeldTxStatement(spans[0].kind);
    }
    std::vector<const Param*> ordered;
    std::string text = params ? BindParams(sql, *params, Dialect::PostgreSQL, ordered) : std::string(sql);
    if (params) CheckNoNulText(*params, ordered);
    PgParams p;
    p.Resize(ordered.size());
    for (size_t i = 0; i < ordered.size(); ++i) p.Set(i, *ordered[i]);
    const int n = static_cast<int>(ordered.size());
    // Described first (as the unnamed statement, which the execution then uses without
    // parsing again): when every column is of a type decoded in binary, the rows come in
    // binary form and no number or date is parsed from text.
    Result prepared(PQprepare(c_, "", text.c_str(), n, p.types.data()));
    if (!Ok(prepared.r))
      throw PgError(prepared.r, c_);
    Result described(PQdescribePrepared(c_, ""));
    if (!Ok(described.r))
      throw PgError(described.r, c_);
    bool binary = binary_results_ && PQnfields(described.r) > 0;
    for (int i = 0; binary && i < PQnfields(described.r); ++i) binary = BinaryType(PQftype(described.r, i));
    interrupt_->Check();
    if (!PQsendQueryPrepared(c_, "", n, p.values.data(), p.lengths.data(), p.formats.data(),
                             binary ? 1 : 0))
      throw PgError(nullptr, c_);
    PQsetSingleRowMode(c_);
    return std::make_unique<PgCursor>(c_, *interrupt_, binary);
  }

  std::unique_ptr<Statement> Prepare(std::string_view sql) override {
    CheckNoNul(sql, "The SQL text");
    ran_text_ = true;
    const std::string name = "kdx_stmt_" + std::to_string(++statements_);
    Result r(PQprepare(c_, name.c_str(), std::string(sql).c_str(), 0, nullptr));
    if (!Ok(r.r)) throw PgError(r.r, c_);
    Result d(PQdescribePrepared(c_, name.c_str()));
    const int n = Ok(d.r) ? PQnparams(d.r) : 0;
    return std::make_unique<PgStatement>(c_, *interrupt_, name, n);
  }
  std::string Placeholder(int index) const override { return std::to_string(index).insert(0, 1, '$'); }

  void Begin() override { Run("BEGIN", {}); }
  void BeginHeld(std::chrono::milliseconds lock_wait) override {
    Run("BEGIN", {});
    Run("SET LOCAL lock_timeout = " + std::to_string(std::max<int64_t>(1, lock_wait.count())), {});
  }
  void Commit() override {
    Result r = Run("COMMIT", {});
    if (std::strcmp(PQcmdStatus(r.r), "ROLLBACK") == 0)
      throw DatabaseError("The transaction failed and was rolled back", "40000");
  }
  TxState TransactionState() const override {
    switch (c_ ? PQtransactionStatus(c_) : PQTRANS_UNKNOWN) {
      case PQTRANS_IDLE:
      case PQTRANS_UNKNOWN: return TxState::Idle;
      case PQTRANS_INERROR: return TxState::Failed;
      default: return TxState::Open;
    }
  }
  void Rollback() noexcept override {
    if (!c_ || PQtransactionStatus(c_) == PQTRANS_IDLE) return;
    PQclear(PQexec(c_, "ROLLBACK"));
    PQclear(PQexec(c_, "DEALLOCATE ALL"));
  }

  // A caller's text may have changed the session (SET, set_config(), PREPARE, LISTEN, temp
  // tables, advisory locks, cursors WITH HOLD): DISCARD ALL puts every setting back to the
  // connection's start values (its options included) and drops the rest. The calls that run
  // only the service's own statements (catalogue, pieces of a field) skip it.
  bool Reset() noexcept override {
    if (!ran_text_) return true;
    if (!c_ || PQtransactionStatus(c_) != PQTRANS_IDLE) return false;
    Result r(PQexec(c_, "DISCARD ALL"));
    ran_text_ = false;
    return Ok(r.r);
  }

  std::vector<std::string> Names(const std::string& sql, std::initializer_list<Param> params = {}) {
    Result r = Run(sql, params);
    std::vector<std::string> out;
    for (int i = 0; i < PQntuples(r.r); ++i) out.emplace_back(PQgetvalue(r.r, i, 0));
    return out;
  }
  static std::string Relations(const char* type) {
    return std::string(
               "SELECT CASE WHEN table_schema = current_schema() THEN table_name "
               "ELSE table_schema || '.' || table_name END FROM information_schema.tables "
               "WHERE table_schema NOT IN ('pg_catalog', 'information_schema') AND table_type = '") +
           type + "' ORDER BY 1";
  }
  std::vector<std::string> TableNames() override { return Names(Relations("BASE TABLE")); }
  std::vector<std::string> ViewNames() override { return Names(Relations("VIEW")); }
  std::vector<std::string> ProcedureNames() override {
    return Names(
        "SELECT DISTINCT CASE WHEN n.nspname = current_schema() THEN p.proname "
        "ELSE n.nspname || '.' || p.proname END FROM pg_proc p "
        "JOIN pg_namespace n ON n.oid = p.pronamespace "
        "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') "
        "AND n.nspname NOT LIKE 'pg\\_%' AND p.prokind IN ('f', 'p') ORDER BY 1");
  }
  static std::pair<std::string, std::string> Split(std::string_view name) {
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) return {"", std::string(name)};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
  }
  std::string StoredProcText(std::string_view name) override {
    CheckNoNul(name, "The procedure name");
    auto [schema, proc] = Split(name);
    auto defs = Names(
        "SELECT pg_get_functiondef(p.oid) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
        "WHERE (p.proname = $1 OR p.proname = lower($1)) AND p.prokind IN ('f', 'p') AND "
        "(($2 = '' AND n.nspname = ANY (current_schemas(false))) OR n.nspname = $2) ORDER BY p.oid",
        {Param::Text(proc), Param::Text(schema)});
    if (defs.empty()) throw ArgumentError("No stored procedure \"" + std::string(name) + "\"");
    std::string out;
    for (auto& d : defs) out += (out.empty() ? "" : "\n") + d;
    return out;
  }
  std::string CatalogName() override { return Names("SELECT current_database()").at(0); }
  bool TableExists(std::string_view name) override {
    CheckNoNul(name, "The table name");
    auto [schema, table] = Split(name);
    return !Names("SELECT 1 FROM information_schema.tables WHERE table_type = 'BASE TABLE' AND "
                  "lower(table_name) = lower($1) AND (($2 = '' AND table_schema = ANY "
                  "(current_schemas(false))) OR lower(table_schema) = lower($2))",
                  {Param::Text(table), Param::Text(schema)})
                .empty();
  }

  TableInfo DescribeTable(std::string_view name) override {
    CheckIdentifier(name, "The table name");
    auto [schema, table] = Split(name);
    Result r = Run(
        "SELECT c.oid, n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
        "c.relnamespace WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND (c.relname = $1 OR "
        "c.relname = lower($1)) AND (($2 = '' AND n.nspname = ANY (current_schemas(false))) OR "
        "n.nspname = $2 OR n.nspname = lower($2)) ORDER BY c.relname = $1 DESC, "
        "array_position(current_schemas(false), n.nspname) LIMIT 1",
        {Param::Text(table), Param::Text(schema)});
    if (PQntuples(r.r) == 0) throw ArgumentError("Unknown table \"" + std::string(name) + "\"");
    TableInfo t;
    t.schema = PQgetvalue(r.r, 0, 1);
    t.name = PQgetvalue(r.r, 0, 2);
    Result cols = Run(
        "SELECT attname, format_type(atttypid, atttypmod), atttypid = 17 FROM pg_attribute "
        "WHERE attrelid = $1 AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
        {Param::Text(PQgetvalue(r.r, 0, 0))});
    for (int i = 0; i < PQntuples(cols.r); ++i)
      t.columns.push_back({PQgetvalue(cols.r, i, 0), PQgetvalue(cols.r, i, 1),
                           std::strcmp(PQgetvalue(cols.r, i, 2), "t") == 0});
    return t;
  }

  int64_t MaxValueBytes() override { return (int64_t{1} << 30) - 65536; }

  std::string From(const TableInfo& t, const ColumnInfo& ref) {
    return " FROM " + t.QuotedName() + " WHERE " + QuoteIdentifier(ref.name) + " = $1";
  }
  std::optional<int64_t> ValueLength(const TableInfo& t, const ColumnInfo& col,
                                     const ColumnInfo& ref, const Param& v) override {
    Result r = Run("SELECT coalesce(octet_length(" + QuoteIdentifier(col.name) + "), 0)" +
                       From(t, ref) + " LIMIT 1",
                   {v});
    if (PQntuples(r.r) == 0) return std::nullopt;
    return std::atoll(PQgetvalue(r.r, 0, 0));
  }
  std::optional<std::string> ReadRange(const TableInfo& t, const ColumnInfo& col,
                                       const ColumnInfo& ref, const Param& v, int64_t start,
                                       int64_t length) override {
    // bytea is sliced where it is stored; text is converted to its bytes first.
    const std::string q = QuoteIdentifier(col.name);
    const std::string value = col.binary ? q : "convert_to(" + q + ", 'UTF8')";
    // In binary form the slice arrives as its bytes: half of what its hex text would be,
    // and nothing to decode.
    Result r = Run("SELECT substring(" + value + " FROM $2::int FOR $3::int)" +
                       From(t, ref) + " LIMIT 1",
                   {v, Param::Int(start + 1), Param::Int(length)}, 1);
    if (PQntuples(r.r) == 0) return std::nullopt;
    std::string out;
    if (!PQgetisnull(r.r, 0, 0))
      out.assign(PQgetvalue(r.r, 0, 0), static_cast<size_t>(PQgetlength(r.r, 0, 0)));
    return out;
  }

  int64_t WriteFromFile(const TableInfo& t, const ColumnInfo& col, const ColumnInfo& ref,
                        const Param& v, const std::string& path, int64_t size) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ServerError("The staged upload cannot be read");
    Transaction tx(*this);
    Run(std::string("CREATE TEMP TABLE kdx_upload (v ") + (col.binary ? "bytea" : "text") +
            ") ON COMMIT DROP",
        {});
    Result copy(PQexec(c_, "COPY kdx_upload FROM STDIN (FORMAT binary)"));
    if (PQresultStatus(copy.r) != PGRES_COPY_IN)
      throw PgError(copy.r, c_);
    // Binary COPY: signature, flags, header extension; one tuple of one field; trailer.
    std::string head("PGCOPY\n\377\r\n\0", 11);
    PutBigEndian(head, 0, 4);
    PutBigEndian(head, 0, 4);
    PutBigEndian(head, 1, 2);
    PutBigEndian(head, static_cast<uint64_t>(size), 4);
    bool ok = PQputCopyData(c_, head.data(), static_cast<int>(head.size())) == 1;
    std::string piece(1 << 20, '\0');
    int64_t done = 0;
    while (ok && done < size) {
      const auto n = static_cast<std::streamsize>(
          std::min<int64_t>(static_cast<int64_t>(piece.size()), size - done));
      if (!in.read(piece.data(), n)) {
        PQputCopyEnd(c_, "staged upload cut short");
        Drain(c_);
        throw ServerError("The staged upload is shorter than received");
      }
      ok = PQputCopyData(c_, piece.data(), static_cast<int>(n)) == 1;
      done += n;
    }
    const char trailer[2] = {'\xFF', '\xFF'};
    ok = ok && PQputCopyData(c_, trailer, 2) == 1 && PQputCopyEnd(c_, nullptr) == 1;
    std::optional<ServiceError> error;
    if (!ok) error = PgError(nullptr, c_);
    while (PGresult* r = PQgetResult(c_)) {
      if (!Ok(r) && !error) error = PgError(r, c_);
      PQclear(r);
    }
    if (error) throw *error;
    Result u = Run("UPDATE " + t.QuotedName() + " SET " + QuoteIdentifier(col.name) +
                       " = (SELECT v FROM kdx_upload) WHERE " + QuoteIdentifier(ref.name) + " = $1",
                   {v});
    const int64_t changed = ChangedRows(u.r);
    tx.Commit();
    return changed;
  }

  std::function<void()> Interrupter() override {
    return [in = interrupt_] { in->Request(); };
  }
  void ForgetInterrupt() noexcept override { interrupt_->Forget(); }
  // A connection with a cancel request kept is closed by the pool.
  bool Healthy() const override {
    return c_ && PQstatus(c_) == CONNECTION_OK && !interrupt_->requested();
  }
  // Between calls the server sends nothing on its own (DISCARD ALL dropped every LISTEN):
  // whatever can be read now, an error that ends the session or the end of the stream, or a
  // hang-up, means the connection is over.
  bool StillOpen() noexcept override {
    if (!Healthy()) return false;
    pollfd p{PQsocket(c_), POLLIN, 0};
    int n;
    do n = poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 0;
  }

 private:
  PGconn* c_ = nullptr;
  std::shared_ptr<PgInterrupt> interrupt_;
  int statements_ = 0;
  bool ran_text_ = false;  // a caller's text ran since the last Reset()
  // Rows of queries in binary form where the types allow; KDX_PG_TEXT_RESULTS=1 turns it
  // off (the text path, kept for comparison and as a fallback).
  bool binary_results_ = [] {
    const char* v = std::getenv("KDX_PG_TEXT_RESULTS");
    return !(v && std::string_view(v) == "1");
  }();
};

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const std::string& uri, const std::string& user,
                                         const std::string& password) {
  return std::make_unique<PgConnection>(uri, user, password);
}

std::vector<std::string> PostgresWritePowers(Connection& c) {
  // Tables, views, sequences and foreign tables outside the system schemas; every schema
  // (the role's own temporary schemas aside, which a pooled connection's reset empties);
  // the database; and SECURITY DEFINER functions that another role owns, which would
  // write with that role's rights.
  auto cur = c.Query(
      "SELECT what FROM ("
      " SELECT 0 AS k, 'CREATE on database ' || quote_ident(current_database()) AS what"
      " WHERE has_database_privilege(current_database(), 'CREATE')"
      " UNION ALL SELECT 1, 'CREATE on schema ' || quote_ident(n.nspname) FROM pg_namespace n"
      " WHERE n.nspname NOT LIKE 'pg\\_temp\\_%' AND n.nspname NOT LIKE 'pg\\_toast\\_temp\\_%'"
      " AND has_schema_privilege(n.oid, 'CREATE')"
      " UNION ALL SELECT 2, string_agg(p.priv, ', ' ORDER BY p.o) || ' on table '"
      " || c.oid::regclass::text"
      " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
      " CROSS JOIN (VALUES (1, 'INSERT'), (2, 'UPDATE'), (3, 'DELETE'), (4, 'TRUNCATE'))"
      " AS p(o, priv)"
      " WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S')"
      " AND n.nspname NOT IN ('pg_catalog', 'information_schema')"
      " AND n.nspname NOT LIKE 'pg\\_%' AND has_table_privilege(c.oid, p.priv)"
      " GROUP BY c.oid"
      " UNION ALL SELECT 3, 'EXECUTE on the SECURITY DEFINER function '"
      " || f.oid::regprocedure::text || ' of role ' || quote_ident(pg_get_userbyid(f.proowner))"
      " FROM pg_proc f JOIN pg_namespace n ON n.oid = f.pronamespace"
      " WHERE f.prosecdef AND n.nspname NOT IN ('pg_catalog', 'information_schema')"
      " AND pg_get_userbyid(f.proowner) <> current_user"
      " AND has_function_privilege(f.oid, 'EXECUTE')"
      ") AS w ORDER BY k, what LIMIT 11");
  std::vector<std::string> out;
  while (cur->Next()) out.emplace_back(cur->Text(0));
  return out;
}

}  // namespace kdx::server
