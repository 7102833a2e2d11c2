// Typed parameter values through the C ABI (kdx_params and the *Params operations), end to
// end against the reference data service started in process on 127.0.0.1 port 0, with
// data name "main" on SQLite, or on PostgreSQL when KDX_TEST_PG_URI is set (the /pg cases).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kdx/KDXServiceIF.h"
#include "kdx/kdx.h"
#include "support/service_fixture.h"

namespace kdx {
namespace {

// 2024-05-01 12:34:56 as microseconds since 1970-01-01.
constexpr int64_t kAt = int64_t{1714566896} * 1000000;

// The first column of the first row of `ds` as text ("<null>" for null).
std::string First(kdx_dataset* ds) {
  kdx_variant* v = nullptr;
  kdx_variant_create(&v);
  kdx_dataset_first(ds);
  // This text stays in place both when the dataset is empty and when reading the value fails, so a
  // caller cannot tell the two apart.
  std::string out = "<no row>";
  if (!kdx_dataset_eof(ds) && kdx_dataset_value(ds, 0, v) == KDX_OK) {
    const char* text = nullptr;
    size_t length = 0;
    kdx_variant_text(v, &text, &length);
    // The text is copied into a std::string with its length while the variant still exists, as the
    // variant is freed before the return.
    out = kdx_variant_is_null(v) ? "<null>" : std::string(text, length);
  }
  kdx_variant_free(v);
  return out;
}

// Batch handler for the read_rows calls: context must point to an int64_t, to which the row count
// of each batch is added. It does not reset the total, so a caller that reuses its counter has to
// zero it first.
int CountBatchRows(void* context, kdx_dataset* batch) {
  *static_cast<int64_t*>(context) += kdx_dataset_record_count(batch);
  return 0;
}

// The test parameter, "sqlite" or "pg", picks the database. For each test SetUp starts a service,
// connects the library-wide session to it, makes an empty value list p_ and a dataset ds_, and
// creates the table kdx_cp_t afresh.
class CParams : public ::testing::TestWithParam<std::string>, protected testing::InProcessService {
 protected:
  void SetUp() override {
    server::ServerConfig c = NewService("kdx-cparams-test");
    std::string uri = SqliteUri("main.db");
    if (pg()) {
      const auto env = testing::TestPgUri();
      // The skip returns from SetUp before the service starts, but TearDown still runs, so it
      // meets a null server_, p_ and ds_.
      if (!env) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
      uri = *env;
    }
    c.workers = 4;
    c.job_workers = 1;
    c.pool_size = 4;
    c.instance_name = "unit-1";
    c.data = {{"main", uri}};
    StartService(c);
    int connected = 0;
    ASSERT_EQ(kdx_Connect(server_->url().c_str(), &connected), KDX_OK);
    ASSERT_EQ(connected, 1);
    ASSERT_EQ(kdx_params_new(&p_), KDX_OK);
    ASSERT_EQ(kdx_dataset_create(&ds_), KDX_OK);
    // A PostgreSQL database outlives the test run, so a table left by an interrupted run would
    // make the CREATE fail.
    Exec("DROP TABLE IF EXISTS kdx_cp_t");
    // The column order matters, because the insert of all seven values names no columns. The
    // SQLite table keeps the flag as an integer and the time as text, while PostgreSQL has a type
    // of its own for both.
    Exec(pg() ? "CREATE TABLE kdx_cp_t (id int8, name text, score float8, flag boolean, "
                "at timestamp, amount numeric(10,2), data bytea)"
              : "CREATE TABLE kdx_cp_t (id integer, name text, score real, flag integer, "
                "at text, amount numeric, data blob)");
  }
  void TearDown() override {
    // The table is dropped while the session is still connected and the service still runs, hence
    // before kdx_Disconnect and StopService.
    if (server_) Exec("DROP TABLE IF EXISTS kdx_cp_t");
    kdx_params_free(p_);
    kdx_dataset_free(ds_);
    kdx_Disconnect();
    StopService();
  }

  bool pg() const { return GetParam() == "pg"; }
  void Exec(const char* sql) {
    int ok = 0;
    // A failed ASSERT returns from Exec alone. The calling test records the failure but goes on
    // with its next line.
    ASSERT_EQ(kdx_ExecSQL("main", sql, &ok), KDX_OK) << kdx_last_error_message();
  }
  // The single value `sql` yields with the values of p_.
  std::string Value(const char* sql) {
    int has_rows = -1;
    // The error becomes part of the returned text, so that an EXPECT_EQ on the result fails and
    // shows the service's message.
    if (kdx_GetDatasetParams("main", sql, p_, ds_, &has_rows) != KDX_OK)
      return std::string("<error> ") + kdx_last_error_message();
    return First(ds_);
  }

  kdx_params* p_ = nullptr;
  kdx_dataset* ds_ = nullptr;
};

// A row of every type goes in through bound values and is found by them again: the text
// would break a statement that spliced it in, the bytes hold a NUL.
TEST_P(CParams, EveryTypeBindsOnInsertAndInWhere) {
  const char tricky[] = "O'Brien; DROP TABLE kdx_cp_t; --";
  const unsigned char bytes[] = {0x00, 0xff, 0x27, 0x10};
  // 5000000000 is above 2^32 = 4294967296, so an id cut to 32 bits would arrive as 705032704 and
  // the later lookups would miss it.
  ASSERT_EQ(kdx_params_add_int64(p_, 5000000000), KDX_OK);
  ASSERT_EQ(kdx_params_add_text(p_, tricky), KDX_OK);
  // 2.5 has an exact binary form, which lets the later queries compare the score with = and no
  // tolerance.
  ASSERT_EQ(kdx_params_add_double(p_, 2.5), KDX_OK);
  ASSERT_EQ(kdx_params_add_bool(p_, 7), KDX_OK);  // any nonzero is true
  ASSERT_EQ(kdx_params_add_datetime(p_, kAt), KDX_OK);
  ASSERT_EQ(kdx_params_add_decimal(p_, "12.34"), KDX_OK);
  // The length goes along explicitly: the first byte is a NUL, so a string-style length would come
  // out as 0 instead of 4.
  ASSERT_EQ(kdx_params_add_bytes(p_, bytes, sizeof bytes), KDX_OK);
  // The values are numbered in the order they were added, so the id is $1 and the bytes are $7.
  EXPECT_EQ(kdx_params_count(p_), 7u);
  int32_t rows = -1;
  ASSERT_EQ(kdx_ExecSQLRowCountParams("main",
                                      "INSERT INTO kdx_cp_t VALUES ($1, $2, $3, $4, $5, $6, $7)",
                                      p_, &rows),
            KDX_OK)
      << kdx_last_error_message();
  EXPECT_EQ(rows, 1);

  // A second row of nulls, through the session form; a variant's copy keeps its type.
  kdx_session* s = nullptr;
  // This session is separate from the library-wide one but reaches the same service and data, so
  // rows written through either are found by the other.
  ASSERT_EQ(kdx_session_new(&s), KDX_OK);
  int connected = 0;
  ASSERT_EQ(kdx_session_Connect(s, server_->url().c_str(), &connected), KDX_OK);
  // The list keeps its values after a statement has run. Without the clear, the next adds would
  // become $8 to $10 and the insert would be refused.
  kdx_params_clear(p_);
  EXPECT_EQ(kdx_params_count(p_), 0u);
  kdx_variant* empty = nullptr;
  kdx_variant_create(&empty);
  ASSERT_EQ(kdx_params_add_int64(p_, 2), KDX_OK);
  ASSERT_EQ(kdx_params_add_null(p_), KDX_OK);
  ASSERT_EQ(kdx_params_add_variant(p_, empty), KDX_OK);  // Empty binds as null
  // The variant is freed before the statement is sent, so the list has to hold its own copy of the
  // value.
  kdx_variant_free(empty);
  ASSERT_EQ(kdx_session_ExecSQLRowCountParams(
                s, "main", "INSERT INTO kdx_cp_t (id, name, score) VALUES ($1, $2, $3)", p_, &rows),
            KDX_OK)
      << kdx_last_error_message();
  // Row 2 now has an id and nothing else: name and score were bound as null, and the columns not
  // named in the insert default to null.
  EXPECT_EQ(rows, 1);

  // Each column as the database stored it, compared in SQL with a literal of its own type.
  ASSERT_EQ(kdx_session_GetDataset(s, "main",
                                   "SELECT count(*) FROM kdx_cp_t WHERE id = 5000000000 AND name = "
                                   "'O''Brien; DROP TABLE kdx_cp_t; --' AND score = 2.5 AND flag "
                                   "AND at = '2024-05-01 12:34:56' AND amount = 12.34",
                                   ds_, nullptr),
            KDX_OK)
      << kdx_last_error_message();
  // count(*) yields one row whatever matches, so "1" means that a single row met all conditions
  // together, and a mismatch would show as "0" instead of "<no row>".
  EXPECT_EQ(First(ds_), "1");
  kdx_session_free(s);

  // Found again by each value; the bytes with their NUL and their length.
  struct Case {
    const char* what;
    const char* sql;
    // A plain function pointer accepts only lambdas without captures, which is why the entries
    // write out the text and the bytes again instead of using tricky and bytes.
    void (*add)(kdx_params*);
    const char* want;
  };
  // The expected answers rest on the two rows above, with ids 5000000000 and 2. The null entry
  // needs IS NOT DISTINCT FROM, since name = NULL is true for no row; it finds row 2, the one
  // without a name. The last entry binds one value for two uses of $1, so a count of uses must not
  // be taken for a count of values.
  const Case cases[] = {
      {"int64", "SELECT name FROM kdx_cp_t WHERE id = $1",
       [](kdx_params* p) { kdx_params_add_int64(p, 5000000000); }, tricky},
      {"text", "SELECT id FROM kdx_cp_t WHERE name = $1",
       [](kdx_params* p) { kdx_params_add_text(p, "O'Brien; DROP TABLE kdx_cp_t; --"); }, "5000000000"},
      {"double", "SELECT id FROM kdx_cp_t WHERE score = $1",
       [](kdx_params* p) { kdx_params_add_double(p, 2.5); }, "5000000000"},
      {"bool", "SELECT id FROM kdx_cp_t WHERE flag = $1",
       [](kdx_params* p) { kdx_params_add_bool(p, 1); }, "5000000000"},
      {"datetime", "SELECT id FROM kdx_cp_t WHERE at = $1",
       [](kdx_params* p) { kdx_params_add_datetime(p, kAt); }, "5000000000"},
      {"decimal", "SELECT id FROM kdx_cp_t WHERE amount = $1",
       [](kdx_params* p) { kdx_params_add_decimal(p, "12.34"); }, "5000000000"},
      {"bytes", "SELECT id FROM kdx_cp_t WHERE data = $1",
       [](kdx_params* p) {
         // This array is gone when the lambda returns, before the query runs, so
         // kdx_params_add_bytes must copy it.
         const unsigned char b[] = {0x00, 0xff, 0x27, 0x10};
         kdx_params_add_bytes(p, b, sizeof b);
       },
       "5000000000"},
      {"null", "SELECT count(*) FROM kdx_cp_t WHERE name IS NOT DISTINCT FROM $1",
       [](kdx_params* p) { kdx_params_add_null(p); }, "1"},
      {"text cast by the database", "SELECT count(*) FROM kdx_cp_t WHERE id = $1",
       [](kdx_params* p) { kdx_params_add_text(p, "2"); }, "1"},
      {"value used twice", "SELECT count(*) FROM kdx_cp_t WHERE id = $1 OR id = $1 + 0",
       [](kdx_params* p) { kdx_params_add_int64(p, 2); }, "1"},
  };
  for (const Case& c : cases) {
    kdx_params_clear(p_);
    c.add(p_);
    EXPECT_EQ(Value(c.sql), c.want) << c.what;
  }
  kdx_params_clear(p_);
  kdx_params_add_int64(p_, 5000000000);
  // The stored length must be 4 bytes; a value cut at its leading NUL would give 0. PostgreSQL and
  // SQLite are each asked with their own function for the byte length of binary data.
  EXPECT_EQ(Value(pg() ? "SELECT octet_length(data) FROM kdx_cp_t WHERE id = $1"
                       : "SELECT length(data) FROM kdx_cp_t WHERE id = $1"),
            "4");

  // Batched reads bind the same way, with the limit and on the library-wide session.
  kdx_params_clear(p_);
  // Both ids are above 0, so the query matches two rows and a limit can be seen to work.
  kdx_params_add_int64(p_, 0);
  int64_t seen = 0, handed = -1;
  // The number after the list is the row limit. With -1 both rows arrive, while the session call
  // below passes 1 and gets one of them.
  ASSERT_EQ(kdx_read_rows_params("main", "SELECT id FROM kdx_cp_t WHERE id > $1", p_, -1, 1, 0,
                                 CountBatchRows, &seen, &handed),
            KDX_OK)
      << kdx_last_error_message();
  EXPECT_EQ(handed, 2);
  // handed is the library's own total and seen is the sum made by the handler, so both must come
  // to 2.
  EXPECT_EQ(seen, 2);
  ASSERT_EQ(kdx_session_new(&s), KDX_OK);
  ASSERT_EQ(kdx_session_Connect(s, server_->url().c_str(), &connected), KDX_OK);
  // The handler adds to seen, so the 2 from the first read has to be cleared; handed is written by
  // the call itself.
  seen = 0;
  ASSERT_EQ(kdx_session_read_rows_params(s, "main", "SELECT id FROM kdx_cp_t WHERE id > $1", p_,
                                         1, 0, 0, CountBatchRows, &seen, &handed),
            KDX_OK);
  EXPECT_EQ(handed, 1);
  kdx_session_free(s);
}

// Inside a transaction: the bound statement's changes are seen by the bound fetch and are
// gone after rollback.
TEST_P(CParams, Transaction) {
  // This insert is finished before the transaction begins, so the rollback leaves the row in place
  // with its name 'a'.
  Exec("INSERT INTO kdx_cp_t (id, name) VALUES (1, 'a')");
  kdx_transaction* tx = nullptr;
  ASSERT_EQ(kdx_begin_transaction("main", &tx), KDX_OK);
  kdx_params_add_text(p_, "b'c");
  kdx_params_add_int64(p_, 1);
  // The transaction form reports its row count as 64 bits, unlike kdx_ExecSQLRowCountParams, which
  // takes an int32_t.
  int64_t rows = -1;
  ASSERT_EQ(kdx_tx_exec_sql_row_count_params(tx, "UPDATE kdx_cp_t SET name = $1 WHERE id = $2",
                                             p_, &rows),
            KDX_OK)
      << kdx_last_error_message();
  EXPECT_EQ(rows, 1);
  // The select uses $1 alone. The id left over from the update would count as an extra value and
  // be refused.
  kdx_params_clear(p_);
  kdx_params_add_text(p_, "b'c");
  int has_rows = 0;
  ASSERT_EQ(kdx_tx_get_dataset_params(tx, "SELECT id FROM kdx_cp_t WHERE name = $1", p_, ds_,
                                      &has_rows),
            KDX_OK);
  EXPECT_EQ(has_rows, 1);
  EXPECT_EQ(First(ds_), "1");
  // A refused statement answers with the service's text and the code of a server error.
  EXPECT_EQ(kdx_tx_get_dataset_params(tx, "SELECT $1, $2", p_, ds_, &has_rows), KDX_ERROR_SERVER);
  EXPECT_NE(std::string(kdx_last_error_message())
                .find("The statement refers to $2, but 1 parameter value(s) were given"),
            std::string::npos)
      << kdx_last_error_message();
  EXPECT_EQ(kdx_tx_exec_sql_row_count_params(tx, "SELECT 1", nullptr, &rows), KDX_ERROR_ARGUMENT);
  EXPECT_STREQ(kdx_last_error_message(), "Argument 'params' is NULL");
  // Neither the refused statement nor the argument error ended the transaction, so it still has to
  // be rolled back explicitly.
  EXPECT_EQ(kdx_tx_active(tx), 1);
  ASSERT_EQ(kdx_tx_rollback(tx), KDX_OK);
  kdx_tx_free(tx);
  // This runs outside the transaction with "b'c" still bound. The row's name is 'a' again, so
  // nothing matches; the earlier fetch inside the transaction did find it.
  EXPECT_EQ(Value("SELECT name FROM kdx_cp_t WHERE name = $1"), "<no row>");
}

// A value too few or too many is refused by the service, nothing is run, and the text
// says which.
TEST_P(CParams, MissingAndExtraValues) {
  // The first statement both leaves out $2 and goes past the two values given; the expected
  // message is the one about $3. In the second the surplus is the last value, $2 of 2, and in the
  // third it is the sole value.
  struct Case {
    const char* sql;
    int values;
    const char* text;
  } const cases[] = {
      {"SELECT $1, $3", 2, "The statement refers to $3, but 2 parameter value(s) were given"},
      {"SELECT $1", 2, "Parameter value $2 of 2 is given, but the statement does not use it"},
      {"SELECT 1", 1, "Parameter value $1 of 1 is given, but the statement does not use it"},
  };
  for (const Case& c : cases) {
    kdx_params_clear(p_);
    // The values themselves do not matter, as the refusal depends on how many there are.
    for (int i = 0; i < c.values; ++i) kdx_params_add_int64(p_, i);
    int has_rows = -1;
    EXPECT_EQ(kdx_GetDatasetParams("main", c.sql, p_, ds_, &has_rows), KDX_ERROR_SERVER) << c.sql;
    // The text is searched for within the message, not compared whole, so anything the library
    // puts around the service's words does not matter.
    EXPECT_NE(std::string(kdx_last_error_message()).find(c.text), std::string::npos)
        << c.sql << ": " << kdx_last_error_message();
    // A failed call leaves the output argument alone, so the -1 set before the call is still
    // there.
    EXPECT_EQ(has_rows, -1);
  }
  int32_t rows = -1;
  kdx_params_clear(p_);
  kdx_params_add_int64(p_, 1);
  // The first row of this insert has its value and the second does not. The count of 0 below shows
  // that the first was not stored either.
  EXPECT_EQ(kdx_ExecSQLRowCountParams("main", "INSERT INTO kdx_cp_t (id) VALUES ($1), ($2)", p_,
                                      &rows),
            KDX_ERROR_SERVER);
  EXPECT_EQ(rows, -1);
  // p_ still holds the 1 from the failed insert, which makes this a search for the very row that
  // insert would have added.
  EXPECT_EQ(Value("SELECT count(*) FROM kdx_cp_t WHERE id = $1"), "0");
}

// The pg cases are registered even without a database and then skip themselves in SetUp. The
// lambda makes the parameter the end of the test name.
INSTANTIATE_TEST_SUITE_P(Backends, CParams, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// NULL handles and texts are argument errors that name the argument; nothing is sent and
// a failed add leaves the list as it was.
TEST(CParamsArguments, NullArguments) {
  // No service is started here, so each call has to be refused for its arguments before a
  // connection would matter.
  kdx_params* p = nullptr;
  ASSERT_EQ(kdx_params_new(&p), KDX_OK);
  kdx_dataset* ds = nullptr;
  ASSERT_EQ(kdx_dataset_create(&ds), KDX_OK);
  kdx_transaction* tx = nullptr;  // never begun: the NULL handle
  int32_t rows32 = 0;
  int64_t rows64 = 0;
  // The order of the checks is fixed too: with both the list and the text NULL, the message must
  // name the list. These calls capture local handles by reference, so they need std::function
  // where a plain function pointer would not do.
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* text;
  } const cases[] = {
      {"new", [&] { return kdx_params_new(nullptr); }, "Argument 'params' is NULL"},
      {"add to NULL", [&] { return kdx_params_add_int64(nullptr, 1); },
       "Argument 'params' is NULL"},
      {"NULL list first", [&] { return kdx_params_add_text(nullptr, nullptr); },
       "Argument 'params' is NULL"},
      {"NULL text", [&] { return kdx_params_add_text(p, nullptr); }, "Argument 'text' is NULL"},
      {"NULL decimal", [&] { return kdx_params_add_decimal(p, nullptr); },
       "Argument 'text' is NULL"},
      {"NULL bytes", [&] { return kdx_params_add_bytes(p, nullptr, 3); },
       "Argument 'data' is NULL"},
      {"NULL variant", [&] { return kdx_params_add_variant(p, nullptr); },
       "Argument 'value' is NULL"},
      {"fetch", [&] { return kdx_GetDatasetParams("main", "SELECT 1", nullptr, ds, nullptr); },
       "Argument 'params' is NULL"},
      {"fetch sql", [&] { return kdx_GetDatasetParams("main", nullptr, p, ds, nullptr); },
       "Argument 'sql' is NULL"},
      {"fetch dataset", [&] { return kdx_GetDatasetParams("main", "SELECT 1", p, nullptr, nullptr); },
       "Argument 'dataset' is NULL"},
      {"row count", [&] { return kdx_ExecSQLRowCountParams("main", "SELECT 1", nullptr, &rows32); },
       "Argument 'params' is NULL"},
      {"read rows",
       [&] {
         return kdx_read_rows_params("main", "SELECT 1", nullptr, -1, 0, 0, CountBatchRows,
                                     &rows64, nullptr);
       },
       "Argument 'params' is NULL"},
      {"read rows handler",
       [&] { return kdx_read_rows_params("main", "SELECT 1", p, -1, 0, 0, nullptr, nullptr, nullptr); },
       "Argument 'on_batch' is NULL"},
      {"session",
       [&] { return kdx_session_GetDatasetParams(nullptr, "main", "SELECT 1", p, ds, nullptr); },
       "Argument 'session' is NULL"},
      {"session row count",
       [&] { return kdx_session_ExecSQLRowCountParams(nullptr, "main", "SELECT 1", p, &rows32); },
       "Argument 'session' is NULL"},
      {"session read rows",
       [&] {
         return kdx_session_read_rows_params(nullptr, "main", "SELECT 1", p, -1, 0, 0,
                                             CountBatchRows, &rows64, nullptr);
       },
       "Argument 'session' is NULL"},
      {"transaction", [&] { return kdx_tx_get_dataset_params(tx, "SELECT 1", p, ds, nullptr); },
       "Argument 'transaction' is NULL"},
      {"transaction row count",
       [&] { return kdx_tx_exec_sql_row_count_params(tx, "SELECT 1", p, &rows64); },
       "Argument 'transaction' is NULL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), KDX_ERROR_ARGUMENT) << c.what;
    // The message and class belong to the latest failure, so they are read straight after the call
    // and before the next case replaces them.
    EXPECT_STREQ(kdx_last_error_message(), c.text) << c.what;
    EXPECT_STREQ(kdx_last_error_class(), "ArgumentError") << c.what;
  }
  EXPECT_EQ(kdx_params_count(p), 0u);  // no failed add left a value behind
  // Empty bytes need no pointer.
  EXPECT_EQ(kdx_params_add_bytes(p, nullptr, 0), KDX_OK);
  EXPECT_EQ(kdx_params_count(p), 1u);
  // NULL is not an error for these three calls: it counts as an empty list, and clearing or
  // freeing it does nothing.
  EXPECT_EQ(kdx_params_count(nullptr), 0u);
  kdx_params_clear(nullptr);
  kdx_params_free(nullptr);
  kdx_params_free(p);
  kdx_dataset_free(ds);
}

}  // namespace
}  // namespace kdx
