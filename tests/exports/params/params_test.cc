// Typed parameters end to end: kdx::Params through the library's overloads (library-wide
// session, Session, Transaction; fetch, row count, rows in batches) to the reference data
// service started in process on 127.0.0.1 port 0, with data name "main" on SQLite, or on
// PostgreSQL when KDX_TEST_PG_URI is set (the /pg cases).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kdx/KDXServiceIF.h"
#include "kdx/row_reader.h"
#include "kdx/transaction.h"
#include "support/error_of.h"
#include "support/scripted_server.h"
#include "support/service_fixture.h"

namespace kdx {
namespace {

using kdx::testing::ErrorOf;

// Runs typed parameter values against a live service and compares what comes back as plain text.
// The suite runs once per backend: SetUp starts the service, connects session_ and creates an
// empty kdx_p, and TearDown undoes this in reverse. Tests insert through the overloads that take
// values, then read back through Rows and Text, so one expected string covers values, nulls and
// row order. Refusals are compared as whole messages, with kServer in front where the service
// raised the error. The last test needs no database and talks to a scripted server instead.
constexpr const char* kServer = "An exception was raised on the server: ";

// Inside namespace kdx a bare testing means kdx::testing, so GoogleTest's own names need the
// leading ::.
class TypedParams : public ::testing::TestWithParam<std::string>,
                    protected testing::InProcessService {
 protected:
  void SetUp() override {
    server::ServerConfig c = NewService("kdx-params-test");
    std::string uri = SqliteUri("main.db");
    if (pg()) {
      const auto env = testing::TestPgUri();
      // The skip returns from SetUp before the service starts, yet GoogleTest still calls
      // TearDown, which therefore has to cope with no server and an unconnected session.
      if (!env) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
      uri = *env;
    }
    c.data = {{"main", uri}};
    StartService(c);
    ASSERT_TRUE(session_.Connect(server_->url()));
    // A PostgreSQL database outlives the process, so a run that ended before its TearDown may have
    // left the table, and CREATE TABLE would then fail.
    session_.ExecSQL("main", "DROP TABLE IF EXISTS kdx_p");
    session_.ExecSQL("main", std::string("CREATE TABLE kdx_p (id integer primary key, name "
                                         "varchar(40), amount numeric(10,2), ok boolean, at ") +
                                 (pg() ? "timestamp" : "datetime") + ", raw " +
                                 (pg() ? "bytea" : "blob") + ")");
  }
  void TearDown() override {
    // server_ is unset after a skip. The drop needs the session connected and the service running,
    // so it comes before both are shut down.
    if (server_) session_.ExecSQL("main", "DROP TABLE IF EXISTS kdx_p");
    session_.Disconnect();
    StopService();
  }
  bool pg() const { return GetParam() == "pg"; }

  // Every row of `sql` with `params` as "a|b|...;" per row, through GetDataset.
  std::string Rows(const std::string& sql, const Params& params) {
    ClientDataSet ds;
    // An exception from the fetch passes through to the caller; the NUL byte test relies on this
    // when it wraps Rows in ErrorOf.
    session_.GetDataset("main", sql, params, ds);
    return Text(ds);
  }
  static std::string Text(ClientDataSet& ds) {
    std::string out;
    // Rows (1, a) and (2, null) give "1|a;2|null;", and no rows give an empty string. First()
    // rewinds, so the cursor's position on entry does not matter; it is left at the end.
    for (ds.First(); !ds.Eof(); ds.Next()) {
      for (size_t i = 0; i < ds.FieldDefs().size(); ++i) {
        if (i) out += '|';
        out += ds.Value(static_cast<int>(i)).IsNull() ? std::string("null")
                                                      : ds.Value(static_cast<int>(i)).ToString();
      }
      out += ";";
    }
    return out;
  }

  // The fixture's own connection, separate from the library-wide session that the free functions
  // Connect, GetDataset and Disconnect use.
  Session session_;
};

TEST_P(TypedParams, ValuesOfEveryTypeGoInAndComeBackAsTheDatabaseHoldsThem) {
  // A text that spliced into the statement would end it and start another.
  const std::string awkward = "O'Brien'); DROP TABLE kdx_p; --";
  // The time is in microseconds since 1970: 1704164645 seconds is 2024-01-02 03:04:05 UTC, the
  // text expected below. The bytes need their explicit length 2, since a string built from the
  // bare literal would stop at the leading zero byte and be empty.
  const Params row = {int64_t{1}, awkward, Variant::Decimal("12.50"), true,
                      Variant::DateTime(1704164645000000), Variant::Bytes(std::string("\0\xff", 2))};
  EXPECT_EQ(session_.ExecSQLRowCount(
                "main", "INSERT INTO kdx_p (id, name, amount, ok, at, raw) VALUES ($1, $2, $3, $4, $5, $6)",
                row),
            1);
  // The library-wide session's overloads.
  ASSERT_TRUE(Connect(server_->url()));
  EXPECT_EQ(ExecSQLRowCount("main", "INSERT INTO kdx_p (id, name) VALUES ($1, $2)",
                            {int32_t{2}, Variant::Null()}),
            1);
  // SQLite's ?N and ? take values by place too.
  if (!pg())
    EXPECT_EQ(session_.ExecSQLRowCount("main", "INSERT INTO kdx_p (name, id) VALUES (?, ?)",
                                       {std::string("third"), int64_t{3}}),
              1);
  else
    session_.ExecSQLRowCount("main", "INSERT INTO kdx_p (id, name) VALUES ($2, $1)",
                             {std::string("third"), int64_t{3}});

  const std::string at = "2024-01-02 03:04:05";
  // Finding the row by the awkward text shows it was stored unchanged. PostgreSQL's numeric(10,2)
  // keeps the scale, 12.50, while SQLite stores a number and gives 12.5.
  EXPECT_EQ(Rows("SELECT id, name, amount, ok, at FROM kdx_p WHERE name = $1", {awkward}),
            "1|" + awkward + "|" + (pg() ? "12.50" : "12.5") + "|True|" + at + ";");
  EXPECT_EQ(Rows("SELECT id FROM kdx_p WHERE name IS NULL AND id = $1", {Variant(int64_t{2})}),
            "2;");
  // The bounds sit just around row 1: 12.25 is below 12.50, and the time is one second after the
  // stored one. Rows 2 and 3 hold nulls in these columns and cannot match.
  EXPECT_EQ(Rows("SELECT id FROM kdx_p WHERE ok = $1 AND amount > $2 AND at < $3",
                 {true, 12.25, Variant::DateTime(1704164646000000)}),
            "1;");
  EXPECT_EQ(Rows(pg() ? "SELECT name FROM kdx_p WHERE id = $1" : "SELECT name FROM kdx_p WHERE id = ?1",
                 {int64_t{3}}),
            "third;");
  ClientDataSet raw;
  GetDataset("main", "SELECT raw FROM kdx_p WHERE id = $1", {int64_t{1}}, raw);
  EXPECT_EQ(raw.Value(0).ToString(), std::string("\0\xff", 2));
  Disconnect();
  // The table is still there, and the text was one value.
  EXPECT_EQ(session_.GetIntegerFromSQL("main", "SELECT count(*) FROM kdx_p"), 3);

  // Rows in batches, on the library-wide session and on the session.
  std::string batched;
  // Appending across calls keeps the result independent of how rows are split; returning true lets
  // the reading go on.
  const RowBatchHandler collect = [&](ClientDataSet& batch) {
    batched += Text(batch);
    return true;
  };
  RowReadOptions one_a_batch;
  // With one row a batch, ids 2 and 3 reach the handler in separate calls, adding "2;" and then
  // "3;".
  one_a_batch.batch_rows = 1;
  EXPECT_EQ(ReadRows(session_, "main", "SELECT id FROM kdx_p WHERE id >= $1 ORDER BY id",
                     {int64_t{2}}, collect, one_a_batch),
            2);
  EXPECT_EQ(batched, "2;3;");
}

TEST_P(TypedParams, AMissingOrSurplusValueIsRefusedBeforeAnythingRuns) {
  struct Case {
    const char* sql;
    Params params;
    std::string error;
  };
  // Places count from 1, so $0 is refused even though a value is given. The last case has matching
  // places but a malformed value: a Decimal takes no exponent form such as 1e5.
  const std::vector<Case> cases = {
      {"INSERT INTO kdx_p (id, name) VALUES ($1, $2)", {int64_t{9}},
       "The statement refers to $2, but 1 parameter value(s) were given"},
      {"INSERT INTO kdx_p (id) VALUES ($1)", {int64_t{9}, std::string("x")},
       "Parameter value $2 of 2 is given, but the statement does not use it"},
      {"INSERT INTO kdx_p (id) VALUES ($0)", {int64_t{9}},
       "The statement refers to $0, but 1 parameter value(s) were given"},
      {"INSERT INTO kdx_p (id, name) VALUES ($1, :name)", {int64_t{9}},
       "The statement names the parameter :name; typed parameter values are bound by place "
       "($1, $2, ...)"},
      // In quotes and comments a $1 is text.
      {"INSERT INTO kdx_p (id, name) VALUES (9, '$1') -- $2", {int64_t{9}},
       "Parameter value $1 of 1 is given, but the statement does not use it"},
      {"SELECT $1", {Variant::Decimal("1e5")},
       "Parameter value $1 is a Decimal that is not a decimal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(ErrorOf([&] { session_.ExecSQLRowCount("main", c.sql, c.params); }),
              kServer + c.error);
  }
  // None of the refused inserts may have left a row.
  EXPECT_EQ(session_.GetIntegerFromSQL("main", "SELECT count(*) FROM kdx_p"), 0);
}

TEST_P(TypedParams, ATextWithANulByteIsStoredWholeOrRefused) {
  using namespace std::string_literals;
  // The s suffix keeps all three bytes, where a plain literal would convert to just "a". On the
  // expected messages below it makes the joined literals a std::string, which can be added to the
  // pointer kServer.
  const std::string with_nul = "a\0b"s;
  if (!pg()) {
    EXPECT_EQ(session_.ExecSQLRowCount("main", "INSERT INTO kdx_p (id, name) VALUES ($1, $2)",
                                       {int64_t{1}, with_nul}),
              1);
    // SQLite's length() of a text stops at the first NUL and would give 1; on a blob it counts
    // bytes, so 3 proves the whole value was stored.
    EXPECT_EQ(session_.GetIntegerFromSQL("main", "SELECT length(CAST(name AS BLOB)) FROM kdx_p"), 3);
    return;
  }
  // PostgreSQL text holds no NUL byte: the value is refused, never stored cut at it.
  EXPECT_EQ(ErrorOf([&] {
              session_.ExecSQLRowCount("main", "INSERT INTO kdx_p (id, name) VALUES ($1, $2)",
                                       {int64_t{1}, with_nul});
            }),
            kServer + "Parameter value $2 holds a NUL byte, which PostgreSQL text cannot hold "
                      "(bytes go as a blob)"s);
  // A fetch refuses the value like the insert does, and the message follows its place: $1 here, $2
  // above.
  EXPECT_EQ(ErrorOf([&] { Rows("SELECT id FROM kdx_p WHERE name = $1", {with_nul}); }),
            kServer + "Parameter value $1 holds a NUL byte, which PostgreSQL text cannot hold "
                      "(bytes go as a blob)"s);
  EXPECT_EQ(session_.GetIntegerFromSQL("main", "SELECT count(*) FROM kdx_p"), 0);
}

TEST_P(TypedParams, InsideATransactionTheValuesBindAsOutside) {
  Transaction tx = session_.BeginTransaction("main");
  EXPECT_EQ(tx.ExecSQLRowCount("INSERT INTO kdx_p (id, name) VALUES ($1, $2)",
                               {int64_t{7}, std::string("seven")}),
            1);
  ClientDataSet ds;
  // The row is not committed yet, so it is found only because the fetch runs inside the same
  // transaction.
  EXPECT_TRUE(tx.GetDataset("SELECT name FROM kdx_p WHERE id = $1", {int64_t{7}}, ds));
  EXPECT_EQ(Text(ds), "seven;");
  std::string read;
  tx.ReadRows("SELECT id FROM kdx_p WHERE name = $1", {std::string("seven")},
              [&](ClientDataSet& batch) {
                read += Text(batch);
                return true;
              });
  EXPECT_EQ(read, "7;");
  tx.Rollback();
  // Read through the session after the rollback: an empty result shows that the insert with values
  // belonged to the transaction and was undone with it.
  EXPECT_EQ(Rows("SELECT id FROM kdx_p WHERE id = $1", {int64_t{7}}), "");
}

// The parameter serves both as the backend that pg() tests for and as the test name's suffix, so
// it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, TypedParams, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// A service without the interface: each overload says so.
TEST(TypedParamsOldService, SaysTheServiceDoesNotOfferThem) {
  kdx::testing::ScriptedServer old;
  Session s;
  ASSERT_TRUE(s.Connect(old.Url()));
  ClientDataSet ds;
  // The expected text has no kServer prefix, unlike the service's refusals above. It quotes the
  // method that was not known, which differs between the row count call and the fetch.
  EXPECT_EQ(ErrorOf([&] { s.ExecSQLRowCount("main", "SELECT $1", {int64_t{1}}); }),
            "The service does not offer typed parameters (it answered: Unknown method "
            "ExecuteSQLParams)");
  EXPECT_EQ(ErrorOf([&] { s.GetDataset("main", "SELECT $1", {int64_t{1}}, ds); }),
            "The service does not offer typed parameters (it answered: Unknown method "
            "GetDataAndSchemaParams)");
}

}  // namespace
}  // namespace kdx
