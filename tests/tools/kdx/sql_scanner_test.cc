// Where the shell's statements end (tools/kdx/sql_scanner): text fed line by line as the
// shell feeds it, and the statements that come out.
#include "sql_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kdx::cli::SqlWords;
using kdx::cli::StatementScanner;
using Statements = std::vector<std::string>;

// Feeds `lines` one at a time (each with its line end); the statements completed, and
// whether an unfinished one is left.
std::pair<Statements, bool> Scan(const std::vector<std::string>& lines) {
  // One scanner takes all the lines of a case, so an open quote, comment or trigger body carries
  // over from one Feed to the next.
  StatementScanner scanner;
  Statements done;
  // The added line end closes a `--` comment and stays inside a statement that spans lines:
  // "select 'a;" then "b';" gives "select 'a;\nb'". Feed appends to `done`, so the statements of
  // earlier lines are kept.
  for (const std::string& line : lines) scanner.Feed(line + "\n", done);
  return {done, scanner.Pending()};
}

// Expected statements lack their closing semicolon and the blanks around them, but keep inner
// comments and line breaks.
TEST(StatementScanner, EndsStatementsOnlyAtSemicolonsInCode) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
    Statements statements;
    // Blanks and comments alone do not count as pending, so "-- later" expects false. An open
    // trigger body does, even after an inner semicolon: that case expects no statements and true.
    bool pending;
  } cases[] = {
      {"one per line", {"select 1;", "select 2;"}, {"select 1", "select 2"}, false},
      {"several on a line", {"select 1; select 2;select 3"}, {"select 1", "select 2"}, true},
      {"over lines", {"select 1,", "  2", ";"}, {"select 1,\n  2"}, false},
      {"quotes", {"select 'a;b', \"c;d\", `e;f`, [g;h];"},
       {"select 'a;b', \"c;d\", `e;f`, [g;h]"}, false},
      {"a doubled quote stays in the string", {"select 'it''s;';"}, {"select 'it''s;'"}, false},
      {"a string over lines", {"select 'a;", "b';"}, {"select 'a;\nb'"}, false},
      {"line comment", {"select 1 -- not; the end", ";"}, {"select 1 -- not; the end"}, false},
      {"block comment over lines", {"select /* a;", "b; */ 1;"}, {"select /* a;\nb; */ 1"},
       false},
      {"comments alone are no statement", {"-- a;", "/* b; */ ;", ";;"}, {}, false},
      {"a comment alone leaves nothing pending", {"-- later"}, {}, false},
      {"dollar quotes", {"create function f() returns int as $$ select 1; $$", "language sql;"},
       {"create function f() returns int as $$ select 1; $$\nlanguage sql"}, false},
      {"tagged dollar quotes", {"do $body$ begin perform 1; end $body$;"},
       {"do $body$ begin perform 1; end $body$"}, false},
      {"a parameter is no dollar quote", {"select $1; select $a;"}, {"select $1", "select $a"},
       false},
      {"a trigger body", {"create trigger t after insert on x begin", "  insert into y values (1);",
                          "end;", "select 1;"},
       {"create trigger t after insert on x begin\n  insert into y values (1);\nend", "select 1"},
       false},
      {"a temporary trigger", {"CREATE TEMP TRIGGER t AFTER DELETE ON x BEGIN DELETE FROM y; END;"},
       {"CREATE TEMP TRIGGER t AFTER DELETE ON x BEGIN DELETE FROM y; END"}, false},
      {"a trigger not yet ended", {"create trigger t after insert on x begin select 1;"}, {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [statements, pending] = Scan(c.lines);
    EXPECT_EQ(statements, c.statements);
    EXPECT_EQ(pending, c.pending);
  }
}

TEST(StatementScanner, TakeRestAndClearForgetTheUnfinishedStatement) {
  StatementScanner scanner;
  Statements done;
  scanner.Feed("select 'open\n", done);
  EXPECT_TRUE(scanner.Pending());
  // The line end fed after the text is not part of what TakeRest returns.
  EXPECT_EQ(scanner.TakeRest(), "select 'open");
  // A fresh start: the quote opened above is forgotten too.
  scanner.Feed("select 1;\n", done);
  // Were this quote still open after Clear, the semicolon of "select 2;" would lie inside a string
  // and end nothing.
  scanner.Feed("select 'x\n", done);
  scanner.Clear();
  scanner.Feed("select 2;\n", done);
  // `done` collects over the whole test, so this also shows that neither abandoned text came out
  // as a statement.
  EXPECT_EQ(done, (Statements{"select 1", "select 2"}));
  EXPECT_FALSE(scanner.Pending());
}

TEST(SqlWords, TheWordsOutsideQuotesAndComments) {
  // Words come back in lower case and in order, without punctuation. The quoted 'returning' is
  // skipped, so the one in the result stems from the bare RETURNING.
  EXPECT_EQ(SqlWords("/* select */ -- x\nINSERT into t values ('returning') RETURNING id"),
            (std::vector<std::string>{"insert", "into", "t", "values", "returning", "id"}));
  // Double-quoted names and dollar-quoted bodies are skipped as well, so neither "returning" here
  // can pass for the keyword.
  EXPECT_EQ(SqlWords("select \"Returning\" from $$ returning $$"),
            (std::vector<std::string>{"select", "from"}));
}

}  // namespace
