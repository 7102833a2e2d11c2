/*
 * Turns typed text from the command line or shell into Variant values and splits a shell line into
 * words. ParseParam cuts the text at its first colon, and the part before it picks a branch; each
 * branch parses the rest strictly, mostly through the small helpers in the unnamed namespace. Text
 * that fails there goes to Bad, which throws, so a partly parsed value is not returned. SplitWords
 * stands apart from that path and throws ParamError itself. Nothing is shared between calls.
 */
#include "params.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "output.h"

namespace kdx::cli {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative char values, which
// UTF-8 bytes can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Being noreturn, it lets ParseParam's branches call it as their last step without a return after
// it.
[[noreturn]] void Bad(const std::string& text, const char* expected) {
  // The value is shown as typed, less what could steer a terminal.
  throw ParamError("Invalid parameter value \"" + Printable(text) + "\": " + expected);
}

// Exactly `n` decimal digits at `at` of `s` into `out`.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    // Callers ask for at most six digits, so the int cannot overflow.
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD[ HH:MM:SS[.f...]]" (with_time: the time part may be there) into microseconds
// since 1970-01-01 00:00:00. Written by hand: std::chrono::parse is not in g++ 12's library.
bool ParseDateTime(std::string_view s, bool with_time, int64_t& micros) {
  int y, mo, d;
  // The order matters: the size test must come before s[4] and s[7] are read.
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d))
    return false;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month(mo),
                                        std::chrono::day(d)};
  // Refuses days the calendar lacks, such as 2023-02-29, as well as month 13 or day 0.
  if (!ymd.ok()) return false;
  int64_t day_micros = 0;
  if (s.size() > 10) {
    int h, mi, se;
    // A size of at least 19 is established before s[13] and s[16] are read. A leap second (:60) is
    // refused.
    if (!with_time || (s[10] != ' ' && s[10] != 'T') || !Digits(s, 11, 2, h) || s.size() < 19 ||
        s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se) ||
        h > 23 || mi > 59 || se > 59)
      return false;
    int64_t fraction = 0;
    if (s.size() > 19) {
      // Counts the characters after the point, so a bare trailing point gives 0 and fails.
      const size_t n = s.size() - 20;
      if (s[19] != '.' || n < 1 || n > 6) return false;
      int f;
      if (!Digits(s, 20, n, f)) return false;
      fraction = f;
      // Scales to microseconds: ".25" gives f = 25 and n = 2, and four multiplications make
      // 250000.
      for (size_t i = n; i < 6; ++i) fraction *= 10;
    }
    day_micros = ((h * 60 + mi) * 60 + se) * int64_t{1000000} + fraction;
  }
  // Negative before 1970, while day_micros still counts forward from midnight: 1969-12-31 23:59:59
  // is -86400000000 + 86399000000 = -1000000.
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  micros = days * 86400 * int64_t{1000000} + day_micros;
  return true;
}

bool IsDecimal(std::string_view s) {
  size_t i = s.empty() || (s[0] != '+' && s[0] != '-') ? 0 : 1;
  size_t whole = 0, fraction = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++whole;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fraction;
  }
  // At least one digit is required on either side of the point: "5." and ".5" pass, "." and "+" do
  // not.
  return i == s.size() && whole + fraction > 0;
}

// `v` less a leading '+' (from_chars takes '-' only); "+-5" keeps its '-' out by failing.
std::string_view Unsigned(std::string_view v) {
  if (v.empty() || v[0] != '+') return v;
  v.remove_prefix(1);
  return !v.empty() && v[0] == '-' ? std::string_view() : v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Variant ParseParam(const std::string& text) {
  if (text == "null") return Variant::Null();
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return Variant(text);
  const std::string type = text.substr(0, colon);
  // A view into `text`, so branches that keep the value copy it into a string first.
  const std::string_view v = std::string_view(text).substr(colon + 1);
  if (type == "text") return Variant(std::string(v));
  if (type == "null") Bad(text, "null takes no text (write null alone)");
  if (type == "int") {
    int64_t n = 0;
    const std::string_view digits = Unsigned(v);
    // from_chars stops at the first character it cannot use, so `end` is compared as well: "12x"
    // would otherwise pass as 12.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      Bad(text, "int: takes a whole number from -9223372036854775808 to 9223372036854775807");
    return Variant(n);
  }
  if (type == "real") {
    double x = 0;
    const std::string_view digits = Unsigned(v);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      Bad(text, "real: takes a number such as 2.5 or -1e-3");
    return Variant(x);
  }
  if (type == "bool") {
    const std::string b = Lower(v);
    if (b == "true" || b == "t" || b == "yes" || b == "on" || b == "1") return Variant(true);
    if (b == "false" || b == "f" || b == "no" || b == "off" || b == "0") return Variant(false);
    Bad(text, "bool: takes true or false (also t/f, yes/no, on/off, 1/0)");
  }
  if (type == "date" || type == "datetime") {
    int64_t micros = 0;
    if (!ParseDateTime(v, type == "datetime", micros))
      Bad(text, type == "date" ? "date: takes YYYY-MM-DD"
                               : "datetime: takes YYYY-MM-DD[ HH:MM:SS[.ffffff]]");
    return Variant::DateTime(micros);
  }
  if (type == "decimal") {
    if (!IsDecimal(v)) Bad(text, "decimal: takes digits with an optional sign and point, e.g. -12.50");
    return Variant::Decimal(std::string(v));
  }
  if (type == "hex") {
    std::string bytes;
    bool ok = v.size() % 2 == 0;
    for (size_t i = 0; ok && i < v.size(); i += 2) {
      const int hi = HexDigit(v[i]), lo = HexDigit(v[i + 1]);
      ok = hi >= 0 && lo >= 0;
      // For a bad pair this byte is meaningless, but `ok` is then false, which ends the loop and
      // leads to Bad.
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    if (!ok) Bad(text, "hex: takes pairs of hex digits, e.g. 00ff10");
    return Variant::Bytes(std::move(bytes));
  }
  return Variant(text);  // no type of ours: the whole of it is text
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string word;
    // Quotes do not end a word, only an unquoted blank does: a'b c'd is the single word "ab cd",
    // and '' alone gives an empty word.
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      const char c = line[i++];
      if (c == '\'') {
        const size_t close = line.find('\'', i);
        if (close == std::string::npos) throw ParamError("Unclosed ' in .bind");
        word.append(line, i, close - i);
        i = close + 1;
      } else if (c == '"') {
        while (i < line.size() && line[i] != '"') {
          // The backslash is dropped and the next character taken literally, so \" does not close
          // the quote and \n is the letter n.
          if (line[i] == '\\' && i + 1 < line.size()) ++i;
          word += line[i++];
        }
        if (i >= line.size()) throw ParamError("Unclosed \" in .bind");
        ++i;
      } else if (c == '\\' && i < line.size()) {
        word += line[i++];
      } else {
        // A backslash that ends the line also lands here and is kept.
        word += c;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace kdx::cli
