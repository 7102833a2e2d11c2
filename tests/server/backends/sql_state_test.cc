// The SQLSTATE a backend's failure carries: the same code for the same failure on SQLite
// and PostgreSQL, PostgreSQL's own, SQLite's result codes mapped to the standard classes.
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/backends/backend.h"

namespace kdx::server {
namespace {

// Pins the failure codes at two levels. The table test hands result code and message pairs
// straight to SqliteSqlState and needs no database. The parameterised suite makes real statements
// fail through a Connection and reads the code off the ServiceError they raise. Its fixture builds
// a fresh st_t holding one row before each run, and the failing statements are written against
// that row.
TEST(SqlState, SqliteResultCodesMapToTheStandardClasses) {
  struct Case {
    int code;
    const char* message;
    const char* state;
  };
  // Neither column decides alone. The SQLITE_ERROR rows share one code, so the message text tells
  // them apart and unrecognised text falls to HY000. SQLITE_BUSY and SQLITE_BUSY_SNAPSHOT share
  // one message, so there the extended code separates 55P03 from 40001.
  const Case cases[] = {
      {SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.a", "23505"},
      {SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: t.id", "23505"},
      {SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed: t.a", "23502"},
      {SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed", "23503"},
      {SQLITE_CONSTRAINT_CHECK, "CHECK constraint failed: a > 0", "23514"},
      {SQLITE_CONSTRAINT_TRIGGER, "constraint failed", "23000"},
      {SQLITE_CONSTRAINT_DATATYPE, "cannot store TEXT value in INTEGER column t.a", "22P02"},
      {SQLITE_ERROR, "near \"SELEC\": syntax error", "42601"},
      {SQLITE_ERROR, "incomplete input", "42601"},
      {SQLITE_ERROR, "table t has 2 columns but 3 values were supplied", "42601"},
      {SQLITE_ERROR, "no such table: nosuch", "42P01"},
      {SQLITE_ERROR, "no such column: nosuch", "42703"},
      {SQLITE_ERROR, "ambiguous column name: id", "42702"},
      {SQLITE_ERROR, "no such function: nosuch", "42883"},
      {SQLITE_ERROR, "table t already exists", "42P07"},
      {SQLITE_ERROR, "integer overflow", "22003"},
      {SQLITE_ERROR, "something else entirely", "HY000"},
      {SQLITE_BUSY, "database is locked", "55P03"},
      {SQLITE_LOCKED, "database table is locked", "55P03"},
      {SQLITE_BUSY_SNAPSHOT, "database is locked", "40001"},
      {SQLITE_READONLY, "attempt to write a readonly database", "25006"},
      {SQLITE_INTERRUPT, "interrupted", "57014"},
      {SQLITE_FULL, "database or disk is full", "53100"},
      {SQLITE_IOERR_WRITE, "disk I/O error", "58030"},
      {SQLITE_CORRUPT, "database disk image is malformed", "XX001"},
      {SQLITE_TOOBIG, "string or blob too big", "54000"},
      {SQLITE_MISUSE, "bad parameter or other API misuse", "HY000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(SqliteSqlState(c.code, c.message), c.state);
  }
}

class SqlStates : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "pg") {
      const char* uri = std::getenv("KDX_TEST_PG_URI");
      // Skipping here returns before c_ is set; the test body is not run, but TearDown still is.
      if (!uri || !*uri) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
      c_ = OpenConnection(uri);
    } else {
      // The process id keeps test processes running at the same time off each other's file.
      path_ = std::filesystem::temp_directory_path() /
              ("kdx-sql-state-" + std::to_string(::getpid()) + ".db");
      std::filesystem::remove(path_);
      c_ = OpenSqlite(path_.string());
    }
    c_->Execute("DROP TABLE IF EXISTS st_child");
    c_->Execute("DROP TABLE IF EXISTS st_t");
    // Each constraint serves a case below. A null name passes the CHECK, because the comparison
    // yields null, so leaving the name out breaks NOT NULL alone.
    c_->Execute("CREATE TABLE st_t (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL "
                "CHECK (name <> ''), code VARCHAR(10) UNIQUE)");
    // The row to collide with: (1, 'x', 'b') repeats only its id, (2, 'x', 'a') only its code.
    c_->Execute("INSERT INTO st_t VALUES (1, 'one', 'a')");
  }
  void TearDown() override {
    // Null when SetUp skipped.
    if (c_) {
      c_->Execute("DROP TABLE IF EXISTS st_t");
      c_.reset();
    }
    // The path is set only for SQLite. The connection is closed by now, so the database and its
    // side files are no longer in use.
    if (!path_.empty())
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  }
  std::unique_ptr<Connection> c_;
  std::filesystem::path path_;
};

TEST_P(SqlStates, TheSameFailureHasTheSameCodeOnEitherBackend) {
  struct Case {
    const char* what;
    std::function<void(Connection&)> run;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"primary key", [](Connection& c) { c.Execute("INSERT INTO st_t VALUES (1, 'x', 'b')"); },
       "23505"},
      {"unique", [](Connection& c) { c.Execute("INSERT INTO st_t VALUES (2, 'x', 'a')"); },
       "23505"},
      {"not null", [](Connection& c) { c.Execute("INSERT INTO st_t (id) VALUES (3)"); }, "23502"},
      {"check", [](Connection& c) { c.Execute("INSERT INTO st_t VALUES (4, '', 'c')"); },
       "23514"},
      {"syntax", [](Connection& c) { c.Execute("SELEC 1"); }, "42601"},
      {"missing table", [](Connection& c) { c.Query("SELECT * FROM st_nosuch"); }, "42P01"},
      {"missing column", [](Connection& c) { c.Query("SELECT nosuch FROM st_t"); }, "42703"},
      {"table exists", [](Connection& c) { c.Execute("CREATE TABLE st_t (x INTEGER)"); },
       "42P07"},
      {"in a statement of several",
       [](Connection& c) {
         // The first insert is valid and the second repeats id 5 with a different code, so the
         // 23505 can only come from the later statement.
         c.Execute("INSERT INTO st_t VALUES (5, 'five', 'e'); INSERT INTO st_t VALUES (5, 'x', 'f')");
       },
       "23505"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    try {
      k.run(*c_);
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.class_name(), kDatabaseErrorClass) << e.what();
      EXPECT_EQ(e.sql_state(), k.state) << e.what();
    }
  }
}

// SetUp compares the parameter with "pg" and takes any other value as SQLite. The value also
// becomes the test name's suffix, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Backends, SqlStates, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace kdx::server
