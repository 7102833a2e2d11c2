// The dataset exports and ReadTextBlob end to end against the reference data service,
// started in process on 127.0.0.1 (SQLite always; PostgreSQL when KDX_TEST_PG_URI is set):
// every column type arrives with its type and value, nulls included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exports/datasets/stream_util.h"
#include "kdx/KDXServiceIF.h"
#include "server/server.h"
#include "support/service_fixture.h"

namespace kdx {
namespace {

using datasettest::ErrorOf;

// Runs each test once per backend named by the parameter, "sqlite" or "pg". SetUp starts the
// service in process with one database called "main" and connects session_ to it, so the tests
// send their SQL to "main" whichever backend stands behind it.
class ReferenceService : public ::testing::TestWithParam<std::string>,
                         protected testing::InProcessService {
 protected:
  void SetUp() override {
    server::ServerConfig c = NewService("kdx-datasets-test");
    c.workers = 2;
    c.job_workers = 1;
    std::string uri = SqliteUri("main.db");
    if (pg()) {
      const auto env = testing::TestPgUri();
      // GTEST_SKIP returns from SetUp before the service is started. GoogleTest still calls
      // TearDown after a skip, which is why TearDown tests server_ before it sends any SQL.
      if (!env) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
      uri = *env;
    }
    c.data = {{"main", uri}};
    StartService(c);
    ASSERT_TRUE(session_.Connect(server_->url()));
    // A PostgreSQL database outlives the test run, so tables left by a run that broke off would
    // make the CREATE TABLE of the next one fail.
    Exec("DROP TABLE IF EXISTS kdx_kinds");
    Exec("DROP TABLE IF EXISTS kdx_docs");
  }
  void TearDown() override {
    if (server_) {
      Exec("DROP TABLE IF EXISTS kdx_kinds");
      Exec("DROP TABLE IF EXISTS kdx_docs");
    }
    session_.Disconnect();
    StopService();
  }
  bool pg() const { return GetParam() == "pg"; }
  void Exec(const std::string& sql) { session_.ExecSQL("main", sql); }

  Session session_;
};

// What one result column must look like: its definition and the text of its value in each of the
// three rows.
struct Column {
  const char* name;
  FieldType type;
  // 20 for VARCHAR(20) and the precision 12 for NUMERIC(12,4); 0 for the other types used here,
  // TEXT included.
  int32_t size;
  std::vector<std::string> texts;  // per row; "<null>" for null
};

TEST_P(ReferenceService, EveryColumnTypeArrivesWithItsTypeAndValue) {
  std::vector<Column> columns;
  if (pg()) {
    Exec(
        "CREATE TABLE kdx_kinds (k INTEGER, i INTEGER, big BIGINT, r DOUBLE PRECISION, "
        "name VARCHAR(20), memo TEXT, data BYTEA, flag BOOLEAN, amount NUMERIC(12,4), "
        "at TIMESTAMP)");
    // Row 1 holds the limits of the integer types, quotes, a non-ASCII letter and a zero byte. Row
    // 2 holds empty and zero values, which must stay distinct from the nulls of row 3.
    Exec(
        "INSERT INTO kdx_kinds VALUES "
        "(1, -2147483648, 9223372036854775807, 2.5, 'O''Brien', 'h\xc3\xa9llo \"q\"', "
        "'\\x00ff41'::bytea, TRUE, -12.3400, '2024-02-29 23:59:58.5'), "
        "(2, 7, -9223372036854775808, -0.125, '', '', ''::bytea, FALSE, 0, '1970-01-01'), "
        "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    // The amounts keep the four decimals of their column, so 0 arrives as "0.0000". A fraction of
    // a second is written with six digits and left out when it is zero. The blob text needs its
    // explicit length 3 because it starts with a zero byte, and its literal is split because
    // "\xffA" would be read as one hex escape.
    columns = {
        {"i", FieldType::Integer, 0, {"-2147483648", "7", "<null>"}},
        {"big", FieldType::LargeInt, 0, {"9223372036854775807", "-9223372036854775808", "<null>"}},
        {"r", FieldType::Float, 0, {"2.5", "-0.125", "<null>"}},
        {"name", FieldType::String, 20, {"O'Brien", "", "<null>"}},
        {"memo", FieldType::String, 0, {"h\xc3\xa9llo \"q\"", "", "<null>"}},
        {"data",
         FieldType::Blob,
         0,
         {std::string("\0\xff"
                      "A",
                      3),
          "", "<null>"}},
        {"flag", FieldType::Boolean, 0, {"True", "False", "<null>"}},
        {"amount", FieldType::Decimal, 12, {"-12.3400", "0.0000", "<null>"}},
        {"at",
         FieldType::DateTime,
         0,
         {"2024-02-29 23:59:58.500000", "1970-01-01 00:00:00", "<null>"}},
    };
  } else {
    // There are no amount and at columns here; those two types are tested on PostgreSQL only.
    Exec(
        "CREATE TABLE kdx_kinds (k INTEGER, i INTEGER, big BIGINT, r REAL, name VARCHAR(20), "
        "memo TEXT, data BLOB, flag BOOLEAN)");
    Exec(
        "INSERT INTO kdx_kinds VALUES "
        "(1, -2147483648, 9223372036854775807, 2.5, 'O''Brien', 'h\xc3\xa9llo \"q\"', "
        "X'00FF41', 1), "
        "(2, 7, -9223372036854775808, -0.125, '', '', X'', 0), "
        "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    // An INTEGER column arrives as LargeInt from SQLite, where PostgreSQL gives Integer. The flag
    // values, stored as 1 and 0, still arrive as True and False.
    columns = {
        {"i", FieldType::LargeInt, 0, {"-2147483648", "7", "<null>"}},
        {"big", FieldType::LargeInt, 0, {"9223372036854775807", "-9223372036854775808", "<null>"}},
        {"r", FieldType::Float, 0, {"2.5", "-0.125", "<null>"}},
        {"name", FieldType::String, 20, {"O'Brien", "", "<null>"}},
        {"memo", FieldType::String, 0, {"h\xc3\xa9llo \"q\"", "", "<null>"}},
        {"data",
         FieldType::Blob,
         0,
         {std::string("\0\xff"
                      "A",
                      3),
          "", "<null>"}},
        {"flag", FieldType::Boolean, 0, {"True", "False", "<null>"}},
    };
  }
  std::string select = "SELECT ";
  // The select list follows the order of `columns`, so result column c is checked against
  // columns[c]. Column k is left out of it and only sorts the rows.
  for (size_t i = 0; i < columns.size(); ++i)
    select += (i ? ", " : "") + std::string(columns[i].name);
  select += " FROM kdx_kinds ORDER BY k";

  for (bool ex : {false, true}) {
    SCOPED_TRACE(ex ? "GetDatasetEx" : "GetDataset");
    ClientDataSet ds;
    ASSERT_TRUE(ex ? session_.GetDatasetEx("main", select, "", 0, 0, {}, ds)
                   : session_.GetDataset("main", select, ds));
    // These two must be assertions that end the test: the loops below index columns and texts by
    // the dataset's own positions.
    ASSERT_EQ(ds.FieldCount(), static_cast<int32_t>(columns.size()));
    ASSERT_EQ(ds.RecordCount(), 3);
    for (int32_t c = 0; c < ds.FieldCount(); ++c) {
      SCOPED_TRACE(columns[c].name);
      EXPECT_EQ(ds.FieldDefAt(c).name, columns[c].name);
      // Comparing the names makes a failure print readable types.
      EXPECT_EQ(FieldTypeName(ds.FieldDefAt(c).type), std::string(FieldTypeName(columns[c].type)));
      EXPECT_EQ(ds.FieldDefAt(c).size, columns[c].size);
      // The rows are walked once per column, so the cursor has to go back to the first row each
      // time.
      ds.First();
      for (size_t row = 0; row < 3; ++row, ds.Next()) {
        Variant v = ds.Value(c);
        // Null is asked for first, so that it cannot pass for an empty string.
        EXPECT_EQ(v.IsNull() ? "<null>" : v.ToString(), columns[c].texts[row]) << "row " << row;
      }
    }
  }
}

TEST_P(ReferenceService, LimitsAndEmptyResults) {
  Exec("CREATE TABLE kdx_kinds (k INTEGER, name VARCHAR(10))");
  Exec("INSERT INTO kdx_kinds VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  ClientDataSet ds;
  EXPECT_TRUE(
      session_.GetLimitedDataset("main", "SELECT k, name FROM kdx_kinds ORDER BY k", ds, 2));
  EXPECT_EQ(ds.RecordCount(), 2);
  // A limit of 0 means no rows, not an unlimited fetch. The call returns false, as for any empty
  // result here, yet the two columns are still defined.
  EXPECT_FALSE(session_.GetLimitedDataset("main", "SELECT k, name FROM kdx_kinds", ds, 0));
  EXPECT_EQ(ds.FieldCount(), 2);
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_FALSE(session_.GetDataset("main", "SELECT name FROM kdx_kinds WHERE k > 5", ds));
  ASSERT_EQ(ds.FieldCount(), 1);
  EXPECT_EQ(ds.FieldDefAt(0).name, "name");
  EXPECT_TRUE(session_.GetDataset("main", "SELECT k FROM kdx_kinds ORDER BY k DESC", ds));
  EXPECT_EQ(ds.Value(0).ToString(), "3");
  // The dataset still holds the rows of the fetch above, so this also shows that a failed fetch
  // closes it.
  std::string error =
      ErrorOf([&] { session_.GetDataset("main", "SELECT nosuch FROM kdx_kinds", ds); });
  EXPECT_EQ(error.rfind("An exception was raised on the server: ", 0), 0u) << error;
  EXPECT_FALSE(ds.Active());
}

// The row with 5'x is a decoy: if the double quote in 5"x were turned into a single one, the
// lookup would return "wrong row". An empty reference, a null body and a missing row all give an
// empty string, and "BODY" finds the column created as body.
TEST_P(ReferenceService, ReadTextBlobFindsTheRowOfEachReferenceValue) {
  Exec("CREATE TABLE kdx_docs (ref VARCHAR(20), body TEXT)");
  Exec(
      "INSERT INTO kdx_docs VALUES ('O''Brien', 'b1'), ('42', 'b2'), ('5\"x', 'b3'), "
      "('5''x', 'wrong row'), ('n', NULL)");
  struct Case {
    std::string ref, body;
  };
  for (const Case& c : std::vector<Case>{
           {"O'Brien", "b1"}, {"42", "b2"}, {"5\"x", "b3"}, {"", ""}, {"n", ""}, {"none", ""}}) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(session_.ReadTextBlob("main", "kdx_docs", "ref", c.ref, "BODY"), c.body);
  }
}

// The lambda uses the parameter itself as the suffix of the test name, so a run reads .../sqlite
// or .../pg.
INSTANTIATE_TEST_SUITE_P(Backends, ReferenceService, ::testing::Values("sqlite", "pg"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace kdx
