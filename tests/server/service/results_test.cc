// Results that keep every value and calls that are each one transaction, through the
// service started in process, on SQLite and (with KDX_TEST_PG_URI) on PostgreSQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/spill.h"
#include "support/service_fixture.h"

namespace kdx::testing {
namespace {

using wire::StreamFieldType;

// Sends SQL through the service's calls and checks the column names, field types, cells, change
// counts and refusal texts that come back. Each test runs once per backend named at the end of the
// code, on two small tables that SetUp makes afresh: res_a with ids 1 and 2, and res_b, whose rows
// point to them. Answers go through Decode and errors through ServerError. Within a test the cases
// share the tables, so in several places a later case or count rests on rows that an earlier one
// left.
const char kAlone[] =
    "Each call is its own transaction: BEGIN, COMMIT, ROLLBACK and SAVEPOINT are refused on "
    "their own; send the statements of a transaction together in one call";
// The refusal for a text of several statements with transaction control in the wrong place, while
// kAlone answers a text that is nothing but one such statement. A text such as "begin; commit;"
// gets neither: it is an empty transaction that changes 0 rows.
const char kMisplaced[] =
    "Each call is its own transaction: its statements commit together or not at all, so "
    "BEGIN may only open the text, COMMIT (END) only close it, and ROLLBACK is refused";

class Results : public ServiceFixture {
 protected:
  // The tables are dropped before they are made, since a run that ended before its TearDown can
  // leave them in a database that outlives it.
  void SetUp() override {
    ServiceFixture::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the
    // statements below would still run for a skipped test.
    if (IsSkipped()) return;
    Exec("main", "DROP TABLE IF EXISTS res_b");
    Exec("main", "DROP TABLE IF EXISTS res_a");
    Exec("main", "CREATE TABLE res_a (id INTEGER PRIMARY KEY, name VARCHAR(20))");
    // The column id_1 is there to collide: it is the name a second id column would otherwise get
    // in a join.
    Exec("main", "CREATE TABLE res_b (id INTEGER PRIMARY KEY, a_id INTEGER, id_1 INTEGER)");
    Exec("main", "INSERT INTO res_a VALUES (1, 'one'), (2, 'two')");
    Exec("main", "INSERT INTO res_b VALUES (10, 1, 100), (20, 2, 200)");
  }
  // The test framework calls TearDown after a skipped SetUp too, hence the check of proxy_ before
  // any statement is sent.
  void TearDown() override {
    if (proxy_) {
      // A failed drop is swallowed so that the base TearDown is still reached; the next SetUp
      // drops the tables again anyway.
      try {
        Exec("main", "DROP TABLE IF EXISTS res_b");
        Exec("main", "DROP TABLE IF EXISTS res_a");
      } catch (const std::exception&) {
      }
    }
    ServiceFixture::TearDown();
  }
  std::vector<std::string> Names(const Decoded& d) {
    std::vector<std::string> out;
    for (const auto& f : d.fields) out.push_back(f.name);
    return out;
  }
  // The condition is pasted into the SQL as it stands; the default counts the whole table.
  int Count(const std::string& where = "1 = 1") {
    return svc().GetIntegerFromSQL("main", "SELECT count(*) FROM res_a WHERE " + where);
  }
};

// A repeated name takes the first free suffix, compared without regard to case and against the
// names of later columns too. In the second case "A" repeats a, and A_1 would equal the third
// column's a_1, so it becomes A_2; the last a finds a_1 and A_2 taken and becomes a_3. The
// spelling of each column's own name is kept.
TEST_P(Results, ColumnsOfTheSameNameAllArriveUnderUniqueNames) {
  struct Case {
    const char* sql;
    std::vector<std::string> names;
    std::vector<std::string> first_row;
  };
  const std::vector<Case> cases = {
      // res_b has a column id_1 of its own: the second id skips that name.
      {"SELECT * FROM res_a JOIN res_b ON res_b.a_id = res_a.id ORDER BY res_a.id",
       {"id", "name", "id_2", "a_id", "id_1"},
       {"1", "one", "10", "1", "100"}},
      {"SELECT 1 AS a, 2 AS \"A\", 3 AS a_1, 4 AS \"a\"", {"a", "A_2", "a_1", "a_3"},
       {"1", "2", "3", "4"}},
      {"SELECT id, id, id FROM res_a ORDER BY id", {"id", "id_1", "id_2"}, {"1", "1", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The row limit -1 asks for all rows.
    Decoded d = Decode(svc().GetDataAndSchema("main", c.sql, -1));
    EXPECT_EQ(Names(d), c.names);
    // A fatal check, because the next line reads the first row.
    ASSERT_FALSE(d.rows.empty());
    EXPECT_EQ(d.rows[0], c.first_row);
  }
}

// Letter case, leading comments and a closing semicolon must not hide the keyword, so the list
// mixes them.
TEST_P(Results, TransactionControlOnItsOwnIsRefusedByEveryCall) {
  std::vector<std::string> statements = {
      "begin", "BEGIN TRANSACTION;", "-- first a comment\n  commit", "/* x */ ROLLBACK ;",
      "end", "savepoint a", "release a", "rollback to a"};
  if (pg()) {
    // Forms of PostgreSQL that SQLite's grammar lacks, so they are tried on PostgreSQL only.
    for (const char* s : {"start transaction isolation level serializable", "abort",
                          "commit and chain", "prepare transaction 'x'", "commit prepared 'x'"})
      statements.push_back(s);
  } else {
    // IMMEDIATE and DEFERRED are SQLite's lock modes for BEGIN.
    for (const char* s : {"BEGIN IMMEDIATE", "begin deferred transaction", "end transaction"})
      statements.push_back(s);
  }
  for (const auto& sql : statements) {
    SCOPED_TRACE(sql);
    std::string cls;
    // Each statement goes through ExecuteSQL and two calls that fetch, and all three must give the
    // same text; the error class is checked on the first one.
    EXPECT_EQ(ServerError([&] { svc().ExecuteSQL("main", sql); }, &cls), kAlone);
    EXPECT_EQ(cls, "EKDXArgumentError");
    EXPECT_EQ(ServerError([&] { svc().GetDataAndSchema("main", sql, -1); }), kAlone);
    EXPECT_EQ(ServerError([&] { svc().GetIntegerFromSQL("main", sql); }), kAlone);
  }
  // The shell's way of old: each line a call. The insert is a call of its own, so it stays.
  EXPECT_EQ(ServerError([&] { svc().ExecuteSQL("main", "begin"); }), kAlone);
  EXPECT_EQ(svc().ExecuteSQL("main", "INSERT INTO res_a VALUES (3, 'three')"), 1);
  EXPECT_EQ(ServerError([&] { svc().ExecuteSQL("main", "rollback"); }), kAlone);
  // The refused begin opened nothing, so the insert was committed by its own call and the refused
  // rollback has nothing to undo: 2 + 1 = 3 rows.
  EXPECT_EQ(Count(), 3);
  // Words that only look like transaction control.
  EXPECT_EQ(svc().ExecuteSQL("main", "UPDATE res_a SET name = 'begin; commit' WHERE id = 3"), 1);
  // Both keywords and the semicolon lie inside comments, so this is a single DELETE. It also
  // removes the row added above.
  EXPECT_EQ(svc().ExecuteSQL("main", "-- begin\nDELETE FROM res_a WHERE id = 3 /* ; rollback */"), 1);
}

// Checks both halves of the rule: a text that succeeds is kept whole, and one that fails or is
// refused leaves no trace.
TEST_P(Results, SeveralStatementsAreOneTransactionAllOrNothing) {
  struct Case {
    std::string sql;
    std::string error;  // empty: it succeeds
    int changed;
    // A running total over the whole list, so a case that is added, removed or moved shifts the
    // numbers of those after it.
    int rows_after;
  };
  // Starts from 2 rows. The first case inserts id 3 and updates ids 1 and 2, which is 1 + 2 = 3
  // changes and 3 rows; the second inserts id 4 and deletes id 3, which is 2 changes and still 3
  // rows.
  const std::vector<Case> cases = {
      {"INSERT INTO res_a VALUES (3, 'c'); UPDATE res_a SET name = 'x' WHERE id < 3;", "", 3, 3},
      {"begin; INSERT INTO res_a VALUES (4, 'd'); DELETE FROM res_a WHERE id = 3; commit;", "", 2, 3},
      {"BEGIN TRANSACTION; INSERT INTO res_a VALUES (5, 'e'); END", "", 1, 4},
      {"INSERT INTO res_a VALUES (6, 'f'); INSERT INTO nosuch VALUES (1)", "?", 0, 4},
      {"begin; INSERT INTO res_a VALUES (6, 'f'); INSERT INTO res_a VALUES (1, 'dup'); commit;",
       "?", 0, 4},
      {"begin; INSERT INTO res_a VALUES (6, 'f'); commit; INSERT INTO res_a VALUES (7, 'g')",
       kMisplaced, 0, 4},
      {"begin; INSERT INTO res_a VALUES (6, 'f'); rollback;", kMisplaced, 0, 4},
      {"INSERT INTO res_a VALUES (6, 'f'); begin; INSERT INTO res_a VALUES (7, 'g')", kMisplaced,
       0, 4},
      {"INSERT INTO res_a VALUES (6, 'f'); SAVEPOINT s; INSERT INTO res_a VALUES (7, 'g'); "
       "ROLLBACK TO s; RELEASE s; INSERT INTO res_a VALUES (8, 'h')",
       "", 3, 6},
      {"begin; commit;", "", 0, 6},
      {"CREATE TABLE res_c (v INTEGER); INSERT INTO res_c VALUES (1); DROP TABLE res_c", "", 1, 6},
      // Rows a statement yields are not counted; the rows it changes are.
      {"INSERT INTO res_a VALUES (9, 'i'), (10, 'j') RETURNING id", "", 2, 8},
      {"SELECT * FROM res_a", "", 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    if (c.error.empty()) {
      // The answer is the sum over the statements, including changes undone by ROLLBACK TO. The
      // savepoint case inserts ids 6, 7 and 8 and answers 3, though id 7 is gone and the table
      // only grows from 4 to 6 rows.
      EXPECT_EQ(svc().ExecuteSQL("main", c.sql), c.changed);
    } else {
      std::string cls;
      const std::string text = ServerError([&] { svc().ExecuteSQL("main", c.sql); }, &cls);
      // The mark "?" stands for an error of the database itself, whose wording differs between the
      // backends, so only its class is compared.
      if (c.error == "?") {
        EXPECT_EQ(cls, "EDatabaseError") << text;
      } else {
        EXPECT_EQ(text, c.error);
      }
    }
    // Checked after failures as well. Several failing cases insert id 6 first; had one of them
    // kept it, this count would be off and the savepoint case could not insert that id again.
    EXPECT_EQ(Count(), c.rows_after);
  }
  EXPECT_FALSE(svc().TableExists("main", "res_c"));
}

// The fetch calls must accept whatever yields rows, not just a text that begins with SELECT, and
// must keep the changes of a statement with RETURNING.
TEST_P(Results, StatementsThatYieldRowsWorkThroughTheFetchCalls) {
  struct Case {
    std::string sql;
    // 0 means that the number is not fixed, as with query plans, and at least one row is expected.
    size_t rows;
    std::string first;  // the first row's first cell, when not empty
  };
  std::vector<Case> cases = {
      {"-- a comment first\nSELECT name FROM res_a ORDER BY id", 2, "one"},
      {"/* one */ /* two */ SELECT count(*) FROM res_a", 1, "2"},
      {"INSERT INTO res_a VALUES (3, 'three') RETURNING id", 1, "3"},
      {"UPDATE res_a SET name = upper(name) WHERE id < 3 RETURNING name", 2, ""},
  };
  if (pg()) {
    cases.push_back({"EXPLAIN SELECT * FROM res_a", 0, ""});
    // Holds only while the service's PostgreSQL connections run in UTC.
    cases.push_back({"SHOW TimeZone", 1, "UTC"});
  } else {
    cases.push_back({"PRAGMA table_info(res_a)", 2, "0"});
    cases.push_back({"EXPLAIN QUERY PLAN SELECT * FROM res_a", 0, ""});
    cases.push_back({"EXPLAIN SELECT 1", 0, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Decoded d = Decode(svc().GetDataAndSchema("main", c.sql, -1));
    if (c.rows) {
      EXPECT_EQ(d.rows.size(), c.rows);
    } else {
      EXPECT_FALSE(d.rows.empty());
    }
    // The UPDATE case leaves this empty because RETURNING promises no row order. The test for rows
    // is needed since the checks above do not stop the test when they fail.
    if (!c.first.empty() && !d.rows.empty()) {
      EXPECT_EQ(d.rows[0][0], c.first);
    }
  }
  // Read by later calls, so the changes made while fetching were committed: one insert makes 3
  // rows, and the update reached ids 1 and 2 only, which leaves one name 'ONE'.
  EXPECT_EQ(Count(), 3);
  EXPECT_EQ(Count("name = 'ONE'"), 1);
}

// Splitting the text at each semicolon would cut the function body apart, and its closing END
// could pass for a COMMIT. The CASE inside adds an END of its own that must not be taken for the
// body's. Only the insert counts as a change, so the call answers 1.
TEST_P(Results, ARoutineBodyWithSemicolonsIsOneStatement) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL's BEGIN ATOMIC bodies";
  EXPECT_EQ(svc().ExecuteSQL(
                "main",
                "DROP FUNCTION IF EXISTS res_f(); "
                "CREATE FUNCTION res_f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; "
                "SELECT CASE WHEN true THEN 2 END; END; "
                "INSERT INTO res_a VALUES (3, 'three')"),
            1);
  // An SQL function returns the result of its last statement, so 2 shows that the body arrived
  // whole.
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT res_f()"), 2);
  // Here the semicolons and keywords sit in strings: a quoted one in which $x$ is plain text, a
  // dollar-quoted one, and an E string whose backslash keeps the quote from ending it. Both
  // comparisons are true, so the row with id 3 goes and the call answers 1.
  EXPECT_EQ(svc().ExecuteSQL("main", "DROP FUNCTION res_f(); DELETE FROM res_a WHERE id = 3 AND "
                                     "'$x$;commit;$x$' <> $x$;rollback$x$ AND E'\\';end;' <> ''"),
            1);
}

// Every built-in type's field type and values (the table in docs/service.md). A case with a
// declared type stores its values in a column of that type; without one, `values[0]` is a
// query of its own.
TEST_P(Results, EveryBuiltInTypeArrivesWithEveryValue) {
  using T = StreamFieldType;
  struct Case {
    std::string decl;
    std::vector<std::string> values;  // SQL literals
    T type;
    std::vector<std::string> cells;   // as Decode shows them
    // What the size means depends on the type: a date-time field carries its kind there (local,
    // UTC or date), and VARCHAR(5) carries 5.
    int32_t size = -1;                // the field's size, when checked
  };
  // The length is given because the first byte is NUL; without it the string would be empty.
  const std::string blob_bytes("\0\xff", 2);
  std::vector<Case> cases;
  if (pg()) {
    // One value can decide the type of the whole field: numeric is Decimal until a NaN or an
    // infinity occurs, then String. Timestamps and dates do the same for infinity, years BC and
    // years past 9999. A DateTime cell is in microseconds since 1970: '1970-01-02 00:00:01.5' is
    // 86,401.5 seconds, so 86401500000.
    cases = {
        {"boolean", {"true", "false", "NULL"}, T::Boolean, {"true", "false", "<null>"}},
        {"smallint", {"-32768"}, T::Integer, {"-32768"}},
        {"integer", {"2147483647"}, T::Integer, {"2147483647"}},
        {"bigint", {"-9223372036854775808"}, T::LargeInt, {"-9223372036854775808"}},
        {"oid", {"4294967295"}, T::LargeInt, {"4294967295"}},
        {"double precision", {"1.5", "'NaN'", "'Infinity'", "'-Infinity'"}, T::Float,
         {"1.5", "nan", "inf", "-inf"}},
        {"real", {"'NaN'", "0.25"}, T::Float, {"nan", "0.25"}},
        {"numeric(6,2)", {"1.5", "-0.01"}, T::Decimal, {"1.50", "-0.01"}},
        {"numeric", {"1.5", "'NaN'", "'Infinity'", "'-Infinity'"}, T::String,
         {"1.5", "NaN", "Infinity", "-Infinity"}},
        {"numeric", {"0.000123", "123456789.5", "-0.50", "0", "10000", "-1e-20", "1e20"},
         T::Decimal,
         {"0.000123", "123456789.5", "-0.50", "0", "10000", "-0.00000000000000000001",
          "100000000000000000000"}},
        {"timestamp", {"'1970-01-02 00:00:01.5'", "'0001-01-01'", "'9999-12-31 23:59:59'"},
         T::DateTime, {"86401500000", "-62135596800000000", "253402300799000000"},
         wire::kDateTimeLocal},
        {"timestamp", {"'2024-01-02'", "'infinity'", "'-infinity'"}, T::String,
         {"2024-01-02 00:00:00", "infinity", "-infinity"}},
        {"timestamp", {"'0044-03-15 12:00 BC'"}, T::String, {"0044-03-15 12:00:00 BC"}},
        {"timestamp", {"'10000-01-01'"}, T::String, {"10000-01-01 00:00:00"}},
        {"timestamp", {"'1969-12-31 23:59:59.25'", "'infinity'"}, T::String,
         {"1969-12-31 23:59:59.25", "infinity"}},
        {"timestamptz", {"'0001-01-01 00:00:00.000001+00 BC'"}, T::String,
         {"0001-01-01 00:00:00.000001+00 BC"}},
        // The instant, in UTC and marked so.
        {"timestamptz", {"'2024-01-02 02:00:00+02'"}, T::DateTime, {"1704153600000000"},
         wire::kDateTimeUtc},
        {"timestamptz", {"'infinity'"}, T::String, {"infinity"}},
        {"date", {"'2024-01-02'"}, T::DateTime, {"1704153600000000"}, wire::kDateTimeDate},
        {"date", {"'2024-01-02'", "'0001-01-01 BC'"}, T::String, {"2024-01-02", "0001-01-01 BC"},
         0},
        {"text", {"'héllo'"}, T::String, {"héllo"}},
        {"varchar(5)", {"'ab'"}, T::String, {"ab"}},
        {"char(3)", {"'ab'"}, T::String, {"ab "}},
        {"bytea", {"'\\x00ff'"}, T::Blob, {blob_bytes}},
        {"uuid", {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'"}, T::String,
         {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}},
        {"interval", {"'1 day 02:00'"}, T::String, {"1 day 02:00:00"}},
        {"time", {"'24:00'", "'03:04:05.25'"}, T::String, {"24:00:00", "03:04:05.25"}},
        {"timetz", {"'03:04:05+02'"}, T::String, {"03:04:05+02"}},
        {"json", {"'[1, 2]'"}, T::String, {"[1, 2]"}},
        {"jsonb", {"'{\"a\": [1, null]}'"}, T::String, {"{\"a\": [1, null]}"}},
        {"money", {"12.5"}, T::String, {"$12.50"}},
        {"inet", {"'::1'"}, T::String, {"::1"}},
        {"integer[]", {"'{1,2}'"}, T::String, {"{1,2}"}},
        {"", {"SELECT 1 AS v, 'x'::name AS w"}, T::Integer, {"1"}},
    };
  } else {
    // SQLite stores a kind per value, whatever the column declares, so the type follows from the
    // declaration and the values together. Integers beside reals give Float, unless an integer
    // would lose digits: 9007199254740993 is 2^53 + 1, which a double cannot hold, so beside 2.5
    // the field becomes String. A BOOLEAN column that holds a 2 becomes LargeInt.
    cases = {
        {"INTEGER", {"1", "NULL", "9007199254740993"}, T::LargeInt, {"1", "<null>", "9007199254740993"}},
        // Values of another storage class: the field takes the kind of every value.
        {"INTEGER", {"1", "'abc'"}, T::String, {"1", "abc"}},
        {"INTEGER", {"1", "2.5"}, T::Float, {"1", "2.5"}},
        {"INTEGER", {"2.5", "9007199254740993"}, T::String, {"2.5", "9007199254740993"}},
        {"INTEGER", {"x'00ff'"}, T::Blob, {blob_bytes}},
        {"INTEGER", {"x'00ff'", "1"}, T::String, {blob_bytes, "1"}},
        {"REAL", {"1.5", "2"}, T::Float, {"1.5", "2"}},
        {"REAL", {"0.1", "'n/a'", "100000"}, T::String, {"0.1", "n/a", "100000"}},
        // NUMERIC keeps integers as integers: Float only once a real occurs.
        {"NUMERIC", {"5", "-3"}, T::LargeInt, {"5", "-3"}},
        {"NUMERIC", {"1", "9007199254740993"}, T::LargeInt, {"1", "9007199254740993"}},
        {"DECIMAL(10,2)", {"5", "2.5"}, T::Float, {"5", "2.5"}},
        {"NUMERIC(6,2)", {"NULL"}, T::Float, {"<null>"}},
        {"DOUBLE PRECISION", {"1e308"}, T::Float, {"1e+308"}},
        {"DECIMAL", {"'abc'"}, T::String, {"abc"}},
        {"BOOLEAN", {"TRUE", "0"}, T::Boolean, {"true", "false"}},
        {"BOOLEAN", {"1", "2"}, T::LargeInt, {"1", "2"}},
        {"DATE", {"'2024-01-02'"}, T::String, {"2024-01-02"}},
        {"DATETIME", {"'2024-01-02 03:04:05'"}, T::String, {"2024-01-02 03:04:05"}},
        {"VARCHAR(5)", {"'ab'", "12", "1.5"}, T::String, {"ab", "12", "1.5"}, 5},
        {"TEXT", {"0.1"}, T::String, {"0.1"}},
        {"BLOB", {"x'00ff'", "'text'"}, T::Blob, {blob_bytes, "text"}},
        {"ANY", {"'x'"}, T::String, {"x"}},
        {"ANY", {"7"}, T::LargeInt, {"7"}},
        {"", {"SELECT 1 AS v UNION ALL SELECT 5000000000"}, T::LargeInt, {"1", "5000000000"}},
        {"", {"SELECT 1 AS v UNION ALL SELECT 2"}, T::LargeInt, {"1", "2"}},
        {"", {"SELECT 1 AS v UNION ALL SELECT 2.5"}, T::Float, {"1", "2.5"}},
        {"", {"SELECT 1 AS v UNION ALL SELECT 'a'"}, T::String, {"1", "a"}},
        {"", {"SELECT x'00ff' AS v"}, T::Blob, {blob_bytes}},
        {"", {"SELECT NULL AS v"}, T::String, {"<null>"}},
        {"", {"SELECT 0.1 + 0.2 AS v UNION ALL SELECT 'x'"}, T::String, {"0.30000000000000004", "x"}},
        {"", {"SELECT 1e15 AS v UNION ALL SELECT -0.0 UNION ALL SELECT 'x'"}, T::String,
         {"1000000000000000", "-0", "x"}},
    };
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decl + ": " + c.values[0]);
    std::string query = c.values[0];
    if (!c.decl.empty()) {
      // Each case needs a column of its own type, so the table is made anew for it.
      Exec("main", "DROP TABLE IF EXISTS res_t");
      Exec("main", "CREATE TABLE res_t (k INTEGER PRIMARY KEY, v " + c.decl + ")");
      for (size_t i = 0; i < c.values.size(); ++i)
        Exec("main", "INSERT INTO res_t VALUES (" + std::to_string(i) + ", " + c.values[i] + ")");
      // The key is the index in the list, so the rows come back in the order of the expected
      // cells.
      query = "SELECT v FROM res_t ORDER BY k";
    }
    Decoded d = Decode(svc().GetDataAndSchema("main", query, -1));
    ASSERT_FALSE(d.fields.empty());
    // Compared by name, so that a failure prints readable types.
    EXPECT_EQ(wire::StreamFieldTypeName(d.fields[0].type), std::string(wire::StreamFieldTypeName(c.type)));
    if (c.size >= 0) {
      EXPECT_EQ(d.fields[0].size, c.size);
    }
    std::vector<std::string> cells;
    // Only the first column is compared; a second one in a query goes unchecked.
    for (const auto& row : d.rows) cells.push_back(row[0]);
    EXPECT_EQ(cells, c.cells);
  }
  Exec("main", "DROP TABLE IF EXISTS res_t");
}

// A value after the look-ahead that the first rows' type cannot carry widens the field, and
// every row arrives with the type every row calls for: in an answer made whole and in one
// made in a spill, cut by the row limit before and after that value.
TEST_P(Results, AValueAfterTheLookAheadWidensTheFieldForEveryRow) {
  using T = StreamFieldType;
  struct Case {
    std::string sql;  // 5,000 rows of the first kind (row n), then one of another
    // Expected when the row limit cuts the answer before the odd row.
    T first;          // the type of the first 5,000 rows alone
    T type;           // of all of them
    std::vector<std::string> cells;  // rows 1, 2, 5000, 5001
  };
  std::vector<Case> cases;
  if (pg()) {
    // Only row 5001 reaches the ELSE branch, and the order by n keeps it last.
    const std::string rows = " AS v FROM generate_series(1, 5001) n ORDER BY n";
    cases = {
        {"SELECT CASE WHEN n <= 5000 THEN timestamp '2024-01-01' + n * interval '1 second' "
         "ELSE 'infinity' END" + rows,
         T::DateTime, T::String,
         {"2024-01-01 00:00:01", "2024-01-01 00:00:02", "2024-01-01 01:23:20", "infinity"}},
        {"SELECT CASE WHEN n <= 5000 THEN date '2024-01-01' ELSE date '0044-03-15 BC' END" + rows,
         T::DateTime, T::String, {"2024-01-01", "2024-01-01", "2024-01-01", "0044-03-15 BC"}},
        {"SELECT CASE WHEN n <= 5000 THEN timestamptz '2024-01-01 02:00+02' ELSE "
         "'-infinity' END" + rows,
         T::DateTime, T::String,
         {"2024-01-01 00:00:00+00", "2024-01-01 00:00:00+00", "2024-01-01 00:00:00+00",
          "-infinity"}},
        {"SELECT CASE WHEN n <= 5000 THEN n / 4.0 ELSE 'NaN' END" + rows, T::Decimal, T::String,
         {"0.25000000000000000000", "0.50000000000000000000", "1250.0000000000000000", "NaN"}},
    };
  } else {
    // Counts from 1 to 5000. It serves twice: to fill res_t, and in front of the last query, which
    // adds its odd row with UNION ALL.
    const std::string rows =
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5000) ";
    Exec("main", "DROP TABLE IF EXISTS res_t");
    Exec("main", "CREATE TABLE res_t (k INTEGER PRIMARY KEY, i INTEGER, m NUMERIC, b BOOLEAN)");
    // Column m alternates between reals and integers: row 1 holds 1.5, row 2 holds 100 and row
    // 5000 holds 250000. Column b holds 1 for odd rows and 0 for even ones.
    Exec("main", "INSERT INTO res_t " + rows +
                     "SELECT n, n, CASE WHEN n % 2 = 0 THEN n * 50 ELSE n + 0.5 END, n % 2 FROM c");
    // The odd row for all three columns at once: a real among integers, a text among numbers, and
    // a 7 among zeros and ones.
    Exec("main", "INSERT INTO res_t VALUES (5001, 0.5, 'abc', 7)");
    cases = {
        {"SELECT i AS v FROM res_t ORDER BY k", T::LargeInt, T::Float, {"1", "2", "5000", "0.5"}},
        // Integers written as Float first keep their digits once the column turns to text.
        {"SELECT m AS v FROM res_t ORDER BY k", T::Float, T::String,
         {"1.5", "100", "250000", "abc"}},
        {"SELECT b AS v FROM res_t ORDER BY k", T::Boolean, T::LargeInt, {"1", "0", "0", "7"}},
        {rows + "SELECT n AS v FROM c UNION ALL SELECT x'00ff'", T::LargeInt, T::String,
         {"1", "2", "5000", std::string("\0\xff", 2)}},
    };
  }
  server::KDXDataservice& service = server_->service();
  // Asks the service object directly for an answer made in a spill and reads it back whole, so
  // that the same Decode serves both ways.
  auto spilled = [&](const std::string& sql, int32_t max_rows) {
    std::unique_ptr<server::Spill> spill =
        service.FetchDatasetToSpill("main", sql, max_rows, nullptr, false);
    std::string bytes(spill->size(), '\0');
    // A short read would leave zero bytes at the end of the string, so the count must match the
    // size.
    EXPECT_EQ(spill->Read(bytes.data(), bytes.size()), bytes.size());
    return Decode(bytes);
  };
  auto cells = [](const Decoded& d) {
    std::vector<std::string> out;
    // Counted from 0, these are rows 1, 2, 5000 and 5001; the bound keeps a shorter answer from
    // being read past its end.
    for (size_t row : {0, 1, 4999, 5000})
      if (row < d.rows.size()) out.push_back(d.rows[row][0]);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Three ways to the same answer: made whole, spilled without a limit, and spilled with a limit
    // that falls exactly on the odd row, which must still widen the field.
    for (const Decoded& d : {Decode(svc().GetDataAndSchema("main", c.sql, -1)), spilled(c.sql, -1),
                             spilled(c.sql, 5001)}) {
      // Fatal, so that a short answer is reported once, before its fields and cells are compared.
      ASSERT_EQ(d.rows.size(), 5001u);
      EXPECT_EQ(d.fields[0].type, c.type) << wire::StreamFieldTypeName(d.fields[0].type);
      // A field that began as DateTime must not keep its date-time kind in the size once it is
      // sent as String.
      EXPECT_EQ(d.fields[0].size, 0);
      // The early rows must match the final type too. The timestamp of row 1 is expected as the
      // text "2024-01-01 00:00:01", not as a number of microseconds, although the odd value comes
      // 5,000 rows later.
      EXPECT_EQ(cells(d), c.cells);
    }
    // Without the last row the first type holds.
    Decoded cut = spilled(c.sql, 5000);
    // The limit leaves out just the odd row, so the timestamp case stays DateTime here.
    EXPECT_EQ(cut.rows.size(), 5000u);
    EXPECT_EQ(cut.fields[0].type, c.first) << wire::StreamFieldTypeName(cut.fields[0].type);
  }
  Exec("main", "DROP TABLE IF EXISTS res_t");
}

// The parameter chooses the backend and also ends the test's name, so a filter on "/sqlite" or
// "/pg" runs one of them.
INSTANTIATE_TEST_SUITE_P(Backends, Results, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace kdx::testing
