/*
 * Doubles apostrophes so that a value can stand inside an SQL literal, and screens names that go
 * into a statement as they are. A value is rewritten but not refused; a name is refused but not
 * rewritten.
 */
#include "text/sql_literal.h"

#include <cstdio>

#include "kdx/exception.h"

namespace kdx::text {

std::string QuoteSQLLiteral(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

std::string SQLValueLiteral(std::string_view value) {
  if (value.empty()) return "NULL";
  std::string out = QuoteSQLLiteral(value);
  // Added after the doubling, since QuoteSQLLiteral would double these two as well.
  out.insert(out.begin(), '\'');
  out.push_back('\'');
  return out;
}

// An empty name is accepted, as the loop never runs.
bool IsAcceptableSQLName(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, a byte such as 0xC3 would be negative without the cast and be refused
    // as below 0x20.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '\'' || c == ';') return false;
    if (i + 1 < name.size()) {
      const char n = name[i + 1];
      if ((c == '-' && n == '-') || (c == '/' && n == '*')) return false;
    }
  }
  return true;
}

void CheckSQLName(std::string_view name, std::string_view what) {
  if (IsAcceptableSQLName(name)) return;
  std::string shown;
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      shown += buf;
    } else {
      shown.push_back(ch);
    }
  }
  throw Exception("Refused " + std::string(what) + " \"" + shown +
                  "\": a name may not hold an apostrophe, a semicolon, \"--\", \"/*\" or a "
                  "control character");
}

}  // namespace kdx::text
