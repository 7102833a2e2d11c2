// The SQL literal routines.
#include "text/sql_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kdx/exception.h"

namespace kdx::text {
namespace {

// Pins down how text is turned into SQL: values are quoted by doubling apostrophes, and names are
// not quoted but checked and refused when they hold statement syntax. The two tests are tables of
// inputs with exact expected results, including the full refusal text.
TEST(SqlLiteral, QuotingDoublesApostrophesOnly) {
  struct Case {
    std::string in, quoted, literal;
  };
  // QuoteSQLLiteral only doubles apostrophes, while SQLValueLiteral also adds the outer pair:
  // O'Brien gives O''Brien and 'O''Brien'. Empty input is the exception, becoming NULL and not ''.
  const std::vector<Case> cases = {
      {"O'Brien", "O''Brien", "'O''Brien'"},
      {"42", "42", "'42'"},
      {"", "", "NULL"},
      {"5\"x", "5\"x", "'5\"x'"},  // a double quote stays as it is
      {"''", "''''", "''''''"},
      {"a\\b\n\xc3\xa9", "a\\b\n\xc3\xa9", "'a\\b\n\xc3\xa9'"},
      {"'", "''", "''''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteSQLLiteral(c.in), c.quoted);
    EXPECT_EQ(SQLValueLiteral(c.in), c.literal);
  }
}

TEST(SqlLiteral, NamesHoldingStatementSyntaxAreRefused) {
  for (std::string ok :
       {"Docs", "dbo.Docs", "[Order Details]", "\"Mixed Case\"", "a-b", "a/b", "t\xc3\xa9"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(IsAcceptableSQLName(ok));
    EXPECT_NO_THROW(CheckSQLName(ok, "table name"));
  }
  const std::string tail =
      ": a name may not hold an apostrophe, a semicolon, \"--\", \"/*\" or a control character";
  struct Case {
    std::string name, shown;
  };
  // `shown` is the name as the error prints it, with control characters escaped: a newline becomes
  // \x0A. The name with a zero byte needs its length, 3, or the string would end after "t".
  const std::vector<Case> refused = {{"t'x", "t'x"},
                                     {"t; drop table u", "t; drop table u"},
                                     {"t -- c", "t -- c"},
                                     {"t/*c*/", "t/*c*/"},
                                     {std::string("t\nu"), "t\\x0Au"},
                                     {std::string("t\0u", 3), "t\\x00u"},
                                     {"t\x7f", "t\\x7F"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.shown);
    EXPECT_FALSE(IsAcceptableSQLName(c.name));
    try {
      CheckSQLName(c.name, "table name");
      ADD_FAILURE() << "not refused";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Refused table name \"" + c.shown + "\"" + tail);
    }
  }
}

}  // namespace
}  // namespace kdx::text
