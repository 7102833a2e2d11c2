// SQL literal routines: turning a host's value into a quoted SQL literal, and checking the
// names that are put into a statement as they are.
#ifndef KDX_TEXT_SQL_LITERAL_H_
#define KDX_TEXT_SQL_LITERAL_H_

#include <string>
#include <string_view>

namespace kdx::text {

// SQL literal quoting: every apostrophe doubled; every other byte (double quotes,
// backslashes, control characters, bytes above 127) copied as it is. The output is the
// input's length plus one per apostrophe.
std::string QuoteSQLLiteral(std::string_view value);

// SQL value literal: "NULL" (no apostrophes) for an empty value, otherwise the quoted value
// between apostrophes: O'Brien gives 'O''Brien', 42 gives '42'.
std::string SQLValueLiteral(std::string_view value);

// Whether `name` may be put into a statement verbatim as a table or column name: it holds
// no apostrophe, no semicolon, no comment opener ("--" or "/*") and no control character
// (bytes 0-31 and 127). Anything else (brackets, double quotes, dots, spaces, bytes above
// 127) is the caller's own quoting and stays.
bool IsAcceptableSQLName(std::string_view name);

// Throws kdx::Exception when IsAcceptableSQLName(name) is false, with the text
//   Refused <what> "NAME": a name may not hold an apostrophe, a semicolon, "--", "/*" or
//   a control character
// where control characters in NAME are shown as \xNN.
void CheckSQLName(std::string_view name, std::string_view what);

}  // namespace kdx::text

#endif  // KDX_TEXT_SQL_LITERAL_H_
