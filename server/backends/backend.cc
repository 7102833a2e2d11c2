/*
 * Holds the backend-neutral part of database access: time limits and refusal texts, the rules for
 * transaction-control statements, identifier checks, parameter rewriting, and conversion of reals
 * and date-times. OpenConnection chooses the backend by the URI's prefix. BindParams turns a
 * caller's text into the dialect's numbered placeholders and lists the values to bind to them.
 * Name lookups go through FoldedName or base::SameName, so letter case does not matter in them.
 * The two limits are the only process-wide state; LockWaiters keeps its count per object.
 */
#include "server/backends/backend.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/names.h"

namespace kdx::server {

namespace {
// Atomic, because setters and readers may be on different threads. A message quotes the value at
// the time it is built, which may differ from the one in force when the connection was opened.
std::atomic<int64_t> g_statement_limit_ms{0};
std::atomic<int64_t> g_lock_wait_limit_ms{5000};
}  // namespace

void SetLockWaitLimit(std::chrono::milliseconds limit) {
  // The floor of 1 matters: PostgreSQL reads a lock_timeout of 0 as no limit at all.
  g_lock_wait_limit_ms = std::max<int64_t>(1, limit.count());
}

std::chrono::milliseconds LockWaitLimit() {
  return std::chrono::milliseconds(g_lock_wait_limit_ms.load());
}

std::string LockWaitText() {
  return "The statement waited longer than the lock time-out of " +
         std::to_string(g_lock_wait_limit_ms.load()) +
         " ms (lock_timeout_ms) for a lock that another transaction holds; try again";
}

std::string LockWaitersText(int waiting) {
  return "The database is locked by another transaction and " + std::to_string(waiting) +
         " calls of this data name wait for it already, the most that may "
         "(max_waiting_calls); try again";
}

// Each true answer must be paired with one Leave(). A failed exchange reloads n, so the bound is
// tested again before the next try and the count never passes max_, not even briefly, as it could
// with an add followed by a check. With a maximum of 0 the loop is not entered and every caller is
// refused.
bool LockWaiters::Enter() {
  int n = count_.load(std::memory_order_relaxed);
  while (n < max_)
    if (count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  return false;
}

// Call it only after Enter() answered true; an extra call would lower the count and let more than
// max_ wait.
void LockWaiters::Leave() { count_.fetch_sub(1, std::memory_order_acq_rel); }

void SetStatementLimit(std::chrono::milliseconds limit) {
  // A negative limit is stored as 0, which means no limit.
  g_statement_limit_ms = std::max<int64_t>(0, limit.count());
}

std::chrono::milliseconds StatementLimit() {
  return std::chrono::milliseconds(g_statement_limit_ms.load());
}

std::string StatementLimitText() {
  return "The statement ran longer than the statement limit of " +
         std::to_string(g_statement_limit_ms.load()) + " ms";
}

std::string TxControlAloneText() {
  return "Each call is its own transaction: BEGIN, COMMIT, ROLLBACK and SAVEPOINT are refused "
         "on their own; send the statements of a transaction together in one call";
}

std::string TxControlMisplacedText() {
  return "Each call is its own transaction: its statements commit together or not at all, so "
         "BEGIN may only open the text, COMMIT (END) only close it, and ROLLBACK is refused";
}

std::string AttachRefusedText() {
  return "ATTACH and DETACH are refused: a call works on its data name's database only and "
         "leaves the connection as it found it for the calls after it";
}

std::string VacuumIntoRefusedText() {
  return "VACUUM INTO is refused: SQL writes no file besides its data name's own database";
}

std::string PragmaRefusedText(std::string_view name) {
  // The name comes from the caller's SQL and appears twice in the message, so its first 64 bytes
  // bound the length.
  const std::string n(name.substr(0, 64));
  return "PRAGMA " + n + " with a value is refused: a call may not change the settings of " +
         "the connection that later calls use (PRAGMA " + n + " without a value reads it)";
}

std::string HeldTxControlText() {
  return "Inside a transaction BEGIN, COMMIT and ROLLBACK are refused as SQL: end it with the "
         "transaction's commit or rollback (SAVEPOINT, RELEASE and ROLLBACK TO work)";
}

void CheckHeldTxStatement(TxControl kind) {
  if (kind == TxControl::Begin || kind == TxControl::Commit || kind == TxControl::Rollback)
    throw ArgumentError(HeldTxControlText());
}

// For "BEGIN; INSERT ...; COMMIT" the answers are false, true, false: the outer two are skipped
// because the call's own transaction stands for them. Cases that break out of the switch reach the
// throw, such as a BEGIN at index 1 or a COMMIT with statements after it.
bool TxStatementRuns(TxControl kind, size_t index, bool last) {
  switch (kind) {
    case TxControl::None:
    case TxControl::Savepoint: return true;
    case TxControl::Begin:
      if (index == 0) return false;
      break;
    case TxControl::Commit:
      if (last && index > 0) return false;
      break;
    case TxControl::Rollback: break;
  }
  throw ArgumentError(TxControlMisplacedText());
}

Cursor::~Cursor() = default;
Statement::~Statement() = default;
Connection::~Connection() = default;

namespace {

bool IsIdentStart(char c) {
  // The cast is needed because a negative char passed to the cctype functions is undefined
  // behaviour.
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

const ColumnInfo* TableInfo::Find(std::string_view column) const {
  // The exact pass must finish first: with columns "ID" and "id", a search for "id" would
  // otherwise stop at "ID". The pointer returned points into columns and is valid only while that
  // vector is unchanged.
  for (const ColumnInfo& c : columns)
    if (c.name == column) return &c;
  for (const ColumnInfo& c : columns)
    if (base::SameName(c.name, column)) return &c;
  return nullptr;
}

std::string TableInfo::QuotedName() const {
  // Schema and name are quoted apart, so a dot inside either stays part of that name.
  return schema.empty() ? QuoteIdentifier(name) : QuoteIdentifier(schema) + "." + QuoteIdentifier(name);
}

std::string FoldedName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = base::AsciiLower(c);
  return out;
}

void CheckNoNul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos)
    throw ArgumentError(std::string(what) + " holds a NUL byte");
}

void CheckIdentifier(std::string_view name, std::string_view what) {
  if (name.empty()) throw ArgumentError(std::string(what) + " is empty");
  CheckNoNul(name, what);
  // The limit counts bytes, not characters, so a name in UTF-8 may reach it with fewer than 128
  // letters.
  if (name.size() > 128)
    throw ArgumentError(std::string(what) + " is longer than 128 bytes");
  // Without the cast, bytes from 0x80 up would be negative where char is signed and UTF-8 names
  // would be refused as control characters.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      throw ArgumentError(std::string(what) + " holds a control character");
}

void MakeFieldNamesUnique(std::vector<wire::StreamField>& fields) {
  std::unordered_set<std::string> taken;  // folded: every name a field has or was given
  taken.reserve(fields.size() * 2);
  // All original names are reserved before any renaming, so a new name cannot collide with a later
  // field. For a, A, a_1 the second field finds a_1 taken and becomes A_2, and the third keeps its
  // name.
  for (const auto& f : fields) taken.insert(FoldedName(f.name));
  std::unordered_set<std::string> used;  // folded names of the fields before the current one
  used.reserve(fields.size() * 2);
  for (auto& f : fields) {
    std::string folded = FoldedName(f.name);
    if (used.insert(folded).second) continue;
    for (uint64_t k = 1;; ++k) {
      std::string name = f.name + "_" + std::to_string(k);
      std::string candidate = FoldedName(name);
      if (taken.count(candidate)) continue;
      taken.insert(candidate);
      used.insert(std::move(candidate));
      f.name = std::move(name);
      break;
    }
  }
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Past this test at least one non-blank exists, so the search from the end cannot fail.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string QuoteIdentifier(std::string_view name) {
  CheckIdentifier(name, "An identifier");
  std::string out = "\"";
  for (char c : name) {
    // An inner quote is written twice: a"b becomes "a""b", so a name cannot end its own quoting.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Makes one pass over the text, with i at the first byte not yet handled; each branch copies a
// stretch unchanged or writes a placeholder, then moves i past it. The pointers put in `ordered`
// point into `params`, which must outlive their use.
std::string BindParams(std::string_view sql, const StatementParams& params, Dialect dialect,
                      std::vector<const Param*>& ordered) {
  ordered.clear();
  // By place: which of the values the text has used, and the largest number so far (for
  // SQLite's bare ?).
  std::vector<bool> used(params.positional ? params.size() : 0);
  size_t largest = 0;
  // The value `written` ($N, ?N or ?) names, marked used; `index` 0 or past the values
  // given is refused.
  auto use = [&](size_t index, std::string_view written) {
    // This check also guards the used[index - 1] access below.
    if (index == 0 || index > params.size())
      throw ArgumentError("The statement refers to " + std::string(written) + ", but " +
                          std::to_string(params.size()) + " parameter value(s) were given");
    used[index - 1] = true;
    largest = std::max(largest, index);
    return index;
  };
  // The number of a run of digits, stopping past the values given (a long run cannot
  // overflow).
  auto number = [&](std::string_view digits) {
    size_t index = 0;
    for (char d : digits) {
      index = index * 10 + static_cast<size_t>(d - '0');
      // With 3 values, "$99999" stops at 9, already out of range, and use() refuses it while
      // quoting the full text as written.
      if (index > params.size()) break;
    }
    return index;
  };
  // The values by folded name, made at the first :NAME (a text may hold many, a call many
  // values).
  std::optional<std::unordered_map<std::string, const Param*>> by_name;
  std::string out;
  out.reserve(sql.size() + 16);
  const size_t n = sql.size();
  size_t i = 0;
  auto copy_until = [&](size_t end) {
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || (dialect == Dialect::SQLite && (c == '`' || c == '['))) {
      const char close = c == '[' ? ']' : c;
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == close) {
          // A doubled quote is content, so 'it''s :x' is copied as one literal and :x is not
          // bound. Brackets have no such doubling and end at the first ]. An unclosed quote runs
          // to the end of the text.
          if (close != ']' && j + 1 < n && sql[j + 1] == close) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      copy_until(std::min(n, j + 1));
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      copy_until(j == std::string_view::npos ? n : j);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      copy_until(j == std::string_view::npos ? n : j + 2);
    } else if (params.positional && c == '$' && i + 1 < n &&
               std::isdigit(static_cast<unsigned char>(sql[i + 1])) &&
               (i == 0 || !IsIdentChar(sql[i - 1]))) {
      // The test on the preceding character keeps a $ inside an identifier, as in tab$1, from
      // being read as a placeholder.
      size_t j = i + 1;
      while (j < n && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
      const size_t index = use(number(sql.substr(i + 1, j - i - 1)), sql.substr(i, j - i));
      out += dialect == Dialect::PostgreSQL ? "$" : "?";
      out += std::to_string(index);
      i = j;
    } else if (params.positional && dialect == Dialect::SQLite && c == '?') {
      size_t j = i + 1;
      while (j < n && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
      // A bare ? follows the largest number so far, not the count of placeholders: "?3, ?" becomes
      // "?3, ?4" and so needs four values.
      const size_t index = j > i + 1
                               ? use(number(sql.substr(i + 1, j - i - 1)), sql.substr(i, j - i))
                               : use(largest + 1, "?");
      out += '?';
      out += std::to_string(index);
      i = j;
    } else if (dialect == Dialect::PostgreSQL && c == '$' &&
               (i == 0 || !IsIdentChar(sql[i - 1]))) {
      // Dollar quoting: $tag$ ... $tag$.
      size_t j = i + 1;
      // A tag cannot start with a digit, so for $1 this loop stops at once and only the $ is
      // copied. For $$ the tag is empty and the delimiter is the two signs themselves.
      while (j < n && IsIdentChar(sql[j]) && !std::isdigit(static_cast<unsigned char>(sql[i + 1])))
        ++j;
      if (j < n && sql[j] == '$') {
        std::string_view tag = sql.substr(i, j - i + 1);
        // The body up to the matching delimiter is copied whole, so nothing inside it is taken as
        // a parameter or a quote.
        size_t end = sql.find(tag, j + 1);
        copy_until(end == std::string_view::npos ? n : end + tag.size());
      } else {
        copy_until(i + 1);
      }
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      // Both colons are consumed together; otherwise the second one in x::int would start a
      // parameter named int.
      copy_until(i + 2);
    } else if (c == ':' && i + 1 < n && IsIdentStart(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsIdentChar(sql[j])) ++j;
      std::string_view name = sql.substr(i + 1, j - i - 1);
      if (params.positional)
        throw ArgumentError("The statement names the parameter :" + std::string(name) +
                            "; typed parameter values are bound by place ($1, $2, ...)");
      if (!by_name) {
        by_name.emplace();
        by_name->reserve(params.size());
        for (const auto& [k, v] : params) (*by_name)[FoldedName(k)] = &v;  // the last wins
      }
      const auto it = by_name->find(FoldedName(name));
      const Param* found = it == by_name->end() ? nullptr : it->second;
      if (!found)
        throw ArgumentError("The statement names the parameter :" + std::string(name) +
                            ", which has no value");
      // Each occurrence gets its own placeholder, even for a repeated name: ":a, :b, :a" becomes
      // "$1, $2, $3" on PostgreSQL, and `ordered` holds the value of a twice.
      ordered.push_back(found);
      out += dialect == Dialect::PostgreSQL ? "$" : "?";
      out += std::to_string(ordered.size());
      i = j;
    } else {
      copy_until(i + 1);
    }
  }
  // Runs after the whole text has been read, since placeholders may come in any order. The numbers
  // written are the values' own positions, so `ordered` must list all of them in the order given.
  if (params.positional) {
    for (size_t k = 0; k < used.size(); ++k)
      if (!used[k])
        throw ArgumentError("Parameter value $" + std::to_string(k + 1) + " of " +
                            std::to_string(params.size()) +
                            " is given, but the statement does not use it");
    for (const auto& [name, value] : params) ordered.push_back(&value);
  }
  return out;
}


std::string RealText(double v) {
  // Big enough without checking r.ec: the shortest form of a double takes at most 24 characters.
  char b[32];
  // |v| < 2^63: the cast is exact for a whole number.
  if (v == std::trunc(v) && std::fabs(v) < 9223372036854775808.0 && v != 0)
    return std::to_string(static_cast<int64_t>(v));
  auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

std::string Cursor::RealTextOf(int, double v) const { return RealText(v); }

std::string Cursor::DateTimeTextOf(int, int64_t micros) const { return DateTimeText(micros); }

std::string DateTimeText(int64_t micros) {
  int64_t days = micros / 86400000000, rem = micros % 86400000000;
  // Division truncates toward zero, so times before 1970 borrow a day: -1 gives day -1 with
  // 86399999999 left, written 1969-12-31 23:59:59.999999.
  if (rem < 0) rem += 86400000000, --days;
  const CivilDate c = CivilFromDays(days);
  const int64_t y = c.year, m = c.month, d = c.day;
  const int64_t secs = rem / 1000000, frac = rem % 1000000;
  char b[80];
  int n = std::snprintf(b, sizeof b, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                        static_cast<long long>(y), static_cast<long long>(m),
                        static_cast<long long>(d), static_cast<long long>(secs / 3600),
                        static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out(b, static_cast<size_t>(n));
  // 500000 is written ".500000" and trimmed to ".5". As the fraction is not zero, trimming stops
  // at one of its digits and never reaches the seconds.
  if (frac) {
    n = std::snprintf(b, sizeof b, ".%06lld", static_cast<long long>(frac));
    out.append(b, static_cast<size_t>(n));
    while (out.back() == '0') out.pop_back();
  }
  return out;
}

CivilDate CivilFromDays(int64_t days) {
  // Howard Hinnant's civil_from_days.
  const int64_t z = days + 719468;
  // Counts 400-year eras of 146097 days, rounding down for negative z as well, so that doe stays
  // within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the end of the counted year. Day 0
  // gives doy 306, mp 10, and so 1 January.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to a counted year that began the March before, so they add one:
  // for day 0, 369 + 4 * 400 + 1 is 1970.
  return {yoe + era * 400 + (m <= 2), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Howard Hinnant's days_from_civil.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For m > 2 the -3 wraps as unsigned and the sum wraps back to m - 3. 1 March gives doy 0, so
  // 2000-03-01 is 5 * 146097 - 719468 = 11017.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<int64_t> ParseTimestampMicros(std::string_view s) {
  // Reads exactly `len` characters at `pos`, and fails if the text ends before that or the number
  // does not fill them.
  auto num = [&](size_t pos, size_t len, int64_t& v) {
    if (pos + len > s.size()) return false;
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, v);
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
  };
  // The infinities map to the two ends of int64_t, so callers must treat these values as markers,
  // not as times.
  if (s == "infinity") return INT64_MAX;
  if (s == "-infinity") return INT64_MIN;
  int64_t y, mo, d, h = 0, mi = 0, sec = 0, frac = 0;
  size_t ylen = s.find('-');
  // The first hyphen ends the year, so years of more than four digits are accepted, while a
  // leading minus gives length 0 and is refused.
  if (ylen == std::string_view::npos || ylen < 4) return std::nullopt;
  if (!num(0, ylen, y) || s.size() < ylen + 6 || s[ylen + 3] != '-' ||
      !num(ylen + 1, 2, mo) || !num(ylen + 4, 2, d))
    return std::nullopt;
  size_t p = ylen + 6;
  if (p < s.size() && (s[p] == ' ' || s[p] == 'T')) {
    if (!num(p + 1, 2, h) || s.size() < p + 9 || s[p + 3] != ':' || !num(p + 4, 2, mi) ||
        s[p + 6] != ':' || !num(p + 7, 2, sec))
      return std::nullopt;
    p += 9;
    if (p < s.size() && s[p] == '.') {
      size_t q = p + 1;
      int digits = 0;
      while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) {
        // Digits after the sixth are skipped, which truncates rather than rounds. Shorter
        // fractions are filled up with zeros below, so ".5" gives 500000.
        if (digits < 6) frac = frac * 10 + (s[q] - '0'), ++digits;
        ++q;
      }
      while (digits++ < 6) frac *= 10;
      p = q;
    }
  }
  int64_t offset = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int64_t oh = 0, om = 0;
    if (!num(p + 1, 2, oh)) return std::nullopt;
    if (p + 3 < s.size() && s[p + 3] == ':') num(p + 4, 2, om);
    offset = (oh * 60 + om) * 60 * (s[p] == '-' ? -1 : 1);
  }
  // DaysFromCivil checks nothing itself, so the ranges are tested before the casts to unsigned.
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // A zone ahead of UTC has a positive offset, so it is subtracted: 12:00+02 gives 10:00. The
  // fraction is added even before 1970: 1969-12-31 23:59:59.5 is -1000000 + 500000 = -500000.
  return ((days * 86400 + h * 3600 + mi * 60 + sec) - offset) * 1000000 + frac;
}

std::unique_ptr<Connection> OpenConnection(const std::string& uri, const std::string& user,
                                           const std::string& password) {
  // rfind from position 0 matches only at the start of the URI. The rest after "sqlite:" is the
  // path, and user and password are ignored for it.
  if (uri.rfind("sqlite:", 0) == 0) return OpenSqlite(uri.substr(7));
  if (uri.rfind("postgresql://", 0) == 0 || uri.rfind("postgres://", 0) == 0)
    return OpenPostgres(uri, user, password);
  throw ArgumentError("Unknown data source kind (expected sqlite:PATH or postgresql://...)");
}

}  // namespace kdx::server
