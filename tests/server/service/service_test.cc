// Every operation of the contract through the proxy, a test HTTP channel and the service
// started in process, on SQLite and (with KDX_TEST_PG_URI) on PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "kdx/job_status.h"
#include "server/call_cancel.h"
#include "support/service_fixture.h"
#include "support/upload_slots.h"
#include "support/wait.h"

namespace kdx::testing {
namespace {

using contract::BlobPointerArray;
using contract::kdxQueryFuncs;
using contract::TDAStringArray;
using wire::StreamFieldType;

class Service : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (IsSkipped()) return;
    Exec("main", "DROP VIEW IF EXISTS rich");
    Exec("main", "DROP TABLE IF EXISTS people");
    Exec("main", "DROP TABLE IF EXISTS docs");
    Exec("main", "DROP TABLE IF EXISTS copy");
    Exec("main", std::string("CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(40), "
                             "score ") + real_type() + ", active BOOLEAN, note TEXT)");
    Exec("main", "INSERT INTO people VALUES (1, 'Ada', 9.5, TRUE, NULL), "
                 "(2, 'Alan', 7.25, FALSE, 'x'), (3, 'Grace', NULL, TRUE, 'O''Brien')");
    Exec("main", "CREATE VIEW rich AS SELECT * FROM people WHERE score > 8");
    Exec("main", std::string("CREATE TABLE docs (id INTEGER PRIMARY KEY, title VARCHAR(20), "
                             "body TEXT, data ") + blob_type() + ")");
    Exec("main", "INSERT INTO docs (id, title) VALUES (1, 'one'), (2, 'two')");
    Exec("main", "CREATE TABLE copy (id INTEGER, name VARCHAR(40))");
    Exec("other", "CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, score REAL)");
    Exec("other", "INSERT INTO people VALUES (10, 'Linus', 1.5), (11, 'Ken', 2.5), (12, 'Dennis', 3.5)");
  }

  std::unique_ptr<kdxQueryFuncs> Funcs(std::vector<std::string> defs, std::string authority = "auth",
                                       int id = 7) {
    auto q = std::make_unique<kdxQueryFuncs>();
    q->AuthorityName = std::move(authority);
    q->AuthorityID = id;
    for (auto& d : defs) q->Definitions().Add(d);
    return q;
  }

  // Sends `data` as the file exports do: 7,999 bytes with the start call, then 1 MiB chunks,
  // and a chunk of zero bytes when the last one was full.
  int32_t Upload(const std::string& data, const std::string& ref = "1",
                 const std::string& field = "data") {
    const size_t first = std::min<size_t>(data.size(), 7999);
    auto handle = svc().SaveLargeBlobFieldStart("main", "docs", "id", field, ref,
                                                data.substr(0, first), static_cast<int32_t>(first));
    int32_t status = handle->GetItem(0);
    if (status < 0) return status;
    size_t sent = first;
    bool last_full = first == 7999;
    while (sent < data.size() || last_full) {
      const size_t n = std::min<size_t>(data.size() - sent, 1048576);
      status = svc().SaveLargeBlobFieldAddChunk("main", "docs", field, data.substr(sent, n),
                                                static_cast<int32_t>(sent), handle.get(),
                                                static_cast<int32_t>(n));
      if (status == -1) break;
      sent += n;
      last_full = n == 1048576;
    }
    return status;
  }
  // Reads a field as the file exports do: halve GetBlobLength, 1 MiB pieces.
  std::string ReadBack(const std::string& ref = "1", const std::string& field = "data") {
    const int32_t length = svc().GetBlobLength("main", "docs", field, "id", Variant(ref));
    std::string out;
    const int32_t n = length / 2;
    for (int32_t start = 0; n - start > 0; start += 1048576) {
      auto piece = svc().ReadLargeTextField("main", "docs", field, "id", Variant(ref), start,
                                            std::min(n - start, 1048576));
      out += piece.value_or("");
    }
    return out;
  }
  // Polls a job while `waiting(status, message)` holds, at most about 30 s; answers the
  // status it saw last.
  template <typename Pred>
  JobStatus PollJob(bool bespoke, int32_t id, std::u16string& msg, Pred waiting) {
    int32_t s = 0;
    WaitUntil(
        [&] {
          s = bespoke ? svc().BespokeDataStatus(id, msg) : svc().ExternalDataStatus(id, msg);
          return !waiting(s, msg);
        },
        std::chrono::seconds(30));
    return static_cast<JobStatus>(s);
  }
  // Polls a job until it leaves the waiting and running states.
  JobStatus WaitJob(bool bespoke, int32_t id, std::u16string& msg) {
    return PollJob(bespoke, id, msg, [](int32_t s, auto&) { return !JobStatusIsFinal(s); });
  }
  static std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
};

TEST_P(Service, CatalogueListsWhatTheDatabaseHolds) {
  EXPECT_EQ(svc().CheckConnection(), 1);
  EXPECT_EQ(svc().GetAvailableDatabases()->ToVector(), (std::vector<std::string>{"main", "other"}));
  auto tables = svc().GetTableNames("main")->ToVector();
  EXPECT_NE(std::find(tables.begin(), tables.end(), "people"), tables.end());
  EXPECT_NE(std::find(tables.begin(), tables.end(), "docs"), tables.end());
  EXPECT_EQ(std::find(tables.begin(), tables.end(), "rich"), tables.end());
  auto views = svc().GetViewNames("main")->ToVector();
  EXPECT_NE(std::find(views.begin(), views.end(), "rich"), views.end());
  EXPECT_TRUE(svc().TableExists("main", "people"));
  EXPECT_TRUE(svc().TableExists("main", "PEOPLE"));
  EXPECT_FALSE(svc().TableExists("main", "nobody"));
  EXPECT_FALSE(svc().TableExists("main", "rich"));
  if (pg()) {
    Exec("main", "CREATE OR REPLACE FUNCTION kdx_twice(x integer) RETURNS integer "
                 "LANGUAGE sql AS 'SELECT x * 2'");
    auto procs = svc().GetProcedureNames("main")->ToVector();
    EXPECT_NE(std::find(procs.begin(), procs.end(), "kdx_twice"), procs.end());
    EXPECT_NE(svc().GetStoredProcText("main", "kdx_twice").find("SELECT x * 2"), std::string::npos);
    EXPECT_EQ(ServerError([&] { svc().GetStoredProcText("main", "nosuch"); }),
              "No stored procedure \"nosuch\"");
    EXPECT_FALSE(svc().GetMSCatalogName("main").empty());
  } else {
    EXPECT_EQ(svc().GetProcedureNames("main")->Count(), 0);
    EXPECT_EQ(ServerError([&] { svc().GetStoredProcText("main", "p"); }),
              "SQLite databases have no stored procedures");
    EXPECT_EQ(svc().GetMSCatalogName("main"), u"main");
  }
}

TEST_P(Service, UnknownDataNameIsAnArgumentErrorForEveryKindOfCall) {
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"GetTableNames", [&] { svc().GetTableNames("nope"); }},
      {"ExecuteSQL", [&] { svc().ExecuteSQL("nope", "select 1"); }},
      {"GetDataAndSchema", [&] { svc().GetDataAndSchema("nope", "select 1", -1); }},
      {"TestSQL", [&] { svc().TestSQL("nope", "select 1"); }},
      {"GetBlobLength", [&] { svc().GetBlobLength("nope", "docs", "data", "id", Variant("1")); }},
      {"PumpData", [&] { svc().PumpData("main", "nope", "select 1", "copy", nullptr, nullptr, 0); }},
      {"SqlScript", [&] { svc().BespokeDataInit("SqlScript", "", "nope", "", "select 1"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    std::string cls;
    EXPECT_EQ(ServerError(call, &cls), "Unknown data name \"nope\"");
    EXPECT_EQ(cls, "EKDXArgumentError");
  }
}

TEST_P(Service, ExecuteSqlCountsRowsAndRunsSeveralStatementsAtomically) {
  EXPECT_EQ(svc().ExecuteSQL("main", "UPDATE people SET score = 1 WHERE id > 1"), 2);
  EXPECT_EQ(svc().ExecuteSQL("main", "CREATE TABLE t2 (a INTEGER)"), 0);
  EXPECT_EQ(svc().ExecuteSQL("main", "INSERT INTO t2 VALUES (1); INSERT INTO t2 VALUES (2)"), 2);
  // The second statement fails: the first is rolled back with it.
  std::string cls;
  EXPECT_NE(ServerError([&] { svc().ExecuteSQL("main", "INSERT INTO t2 VALUES (3); INSERT INTO nosuch VALUES (1)"); }, &cls),
            "<none>");
  EXPECT_EQ(cls, "EDatabaseError");
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM t2"), 2);
  Exec("main", "DROP TABLE t2");
  EXPECT_NE(ServerError([&] { svc().ExecuteSQL("main", "SELEC nonsense"); }).find("syntax"),
            std::string::npos);
}

TEST_P(Service, TestSqlCompilesWithoutRunning) {
  EXPECT_TRUE(svc().TestSQL("main", "SELECT name FROM people"));
  EXPECT_TRUE(svc().TestSQL("main", "DELETE FROM people"));
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM people"), 3);
  EXPECT_FALSE(svc().TestSQL("main", "SELECT nosuchcolumn FROM people"));
  EXPECT_FALSE(svc().TestSQL("main", "SELEC 1"));
  EXPECT_FALSE(svc().TestSQL("main", "SELECT * FROM nosuchtable"));
}

TEST_P(Service, ScalarQueries) {
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT id FROM people WHERE name = 'Alan'"), 2);
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT id FROM people WHERE id = 99"), 0);
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT note FROM people WHERE id = 1"), 0);
  EXPECT_EQ(ServerError([&] { svc().GetIntegerFromSQL("main", "SELECT name FROM people WHERE id = 1"); }),
            "The value \"Ada\" is not an integer");
  EXPECT_EQ(ServerError([&] { svc().GetIntegerFromSQL("main", "SELECT 5000000000"); }),
            "The value 5000000000 does not fit in an Integer");

  struct Case {
    const char* sql;
    VariantType type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"SELECT name FROM people WHERE id = 1", VariantType::String, "Ada"},
      {"SELECT score FROM people WHERE id = 2", VariantType::Double, "7.25"},
      {"SELECT id FROM people WHERE id = 3", VariantType::Int32, "3"},
      {"SELECT note FROM people WHERE id = 1", VariantType::Null, ""},
      {"SELECT name FROM people WHERE id = 99", VariantType::Null, ""},
      {"SELECT 5000000000", VariantType::Int64, "5000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Variant v = svc().GetValueFromSQL("main", c.sql);
    EXPECT_EQ(v.Type(), c.type);
    EXPECT_EQ(v.ToString(), c.text);
  }
  if (pg()) {
    EXPECT_EQ(svc().GetValueFromSQL("main", "SELECT active FROM people WHERE id = 2").Type(),
              VariantType::Boolean);
    EXPECT_EQ(svc().GetValueFromSQL("main", "SELECT 12.50::numeric(6,2)").Type(), VariantType::Decimal);
    EXPECT_EQ(svc().GetValueFromSQL("main", "SELECT TIMESTAMP '1970-01-02 00:00:01'"),
              Variant::DateTime(86401000000));
  }
}

TEST_P(Service, DatasetCarriesFieldsRowsAndNulls) {
  Decoded d = Decode(svc().GetDataAndSchema("main", "SELECT id, name, score, note FROM people ORDER BY id", -1));
  ASSERT_EQ(d.fields.size(), 4u);
  EXPECT_EQ(d.fields[0].name, "id");
  EXPECT_EQ(d.fields[0].type, pg() ? StreamFieldType::Integer : StreamFieldType::LargeInt);
  EXPECT_EQ(d.fields[1].type, StreamFieldType::String);
  EXPECT_EQ(d.fields[1].size, 40);
  EXPECT_EQ(d.fields[2].type, StreamFieldType::Float);
  ASSERT_EQ(d.rows.size(), 3u);
  EXPECT_EQ(d.rows[0], (std::vector<std::string>{"1", "Ada", "9.5", "<null>"}));
  EXPECT_EQ(d.rows[2], (std::vector<std::string>{"3", "Grace", "<null>", "O'Brien"}));

  for (int max : {0, 1, 2, 3, 50}) {
    SCOPED_TRACE(max);
    Decoded limited = Decode(svc().GetDataAndSchema("main", "SELECT id FROM people", max));
    EXPECT_EQ(limited.rows.size(), static_cast<size_t>(std::min(max, 3)));
    EXPECT_EQ(limited.fields.size(), 1u);
  }
  // A query without rows still names its fields.
  Decoded empty = Decode(svc().GetDataAndSchema("main", "SELECT name FROM people WHERE 1 = 0", -1));
  EXPECT_EQ(empty.fields.size(), 1u);
  EXPECT_TRUE(empty.rows.empty());
  // Rows of a view, and the same connection pool used again at once.
  EXPECT_EQ(Decode(svc().GetDataAndSchema("main", "SELECT * FROM rich", -1)).rows.size(), 1u);
  std::string cls;
  EXPECT_NE(ServerError([&] { svc().GetDataAndSchema("main", "SELECT * FROM nosuch", -1); }, &cls), "<none>");
  EXPECT_EQ(cls, "EDatabaseError");
}

TEST_P(Service, ExCallsBindDefinitionsAsValuesNeverAsSql) {
  auto q = Funcs({"who=Ada", "hostile=x' OR '1'='1"});
  Decoded d = Decode(svc().GetDataAndSchemaEx("main", "SELECT id FROM people WHERE name = :who", -1, q.get()));
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0][0], "1");
  // A hostile value is a value: it matches no name and changes nothing.
  EXPECT_TRUE(Decode(svc().GetDataAndSchemaEx("main", "SELECT id FROM people WHERE name = :HOSTILE", -1, q.get())).rows.empty());
  // Authority fields are bound when the statement names them; ':' inside quotes is text.
  Decoded a = Decode(svc().GetDataAndSchemaEx(
      "main", "SELECT :AuthorityName AS an, ':who' AS lit FROM people WHERE id = 1", -1, q.get()));
  ASSERT_EQ(a.rows.size(), 1u);
  EXPECT_EQ(a.rows[0][0], "auth");
  EXPECT_EQ(a.rows[0][1], ":who");
  EXPECT_EQ(ServerError([&] { svc().GetDataAndSchemaEx("main", "SELECT :missing", -1, q.get()); }),
            "The statement names the parameter :missing, which has no value");
  auto bad = Funcs({"no equals sign"});
  EXPECT_EQ(ServerError([&] { svc().GetDataAndSchemaEx("main", "SELECT 1", -1, bad.get()); }),
            "Definition 1 is not written NAME=VALUE with NAME a plain identifier");

  // ExecuteSQLEx: the insert string runs in the same transaction with the same values.
  auto ins = Funcs({"id=40", "name=Barbara"});
  EXPECT_EQ(svc().ExecuteSQLEx("main", "INSERT INTO copy VALUES (:id, :name)", ins.get(),
                               "INSERT INTO copy VALUES (:id, :AuthorityName)"),
            2);
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM copy WHERE id = 40"), 2);
  EXPECT_NE(ServerError([&] { svc().ExecuteSQLEx("main", "INSERT INTO copy VALUES (:id, :name)", ins.get(),
                                                  "INSERT INTO nosuch VALUES (1)"); }),
            "<none>");
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM copy"), 2);
}

TEST_P(Service, TextAndBlobFieldsRoundTripByteForByte) {
  std::string binary;
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i % 256);
  EXPECT_EQ(svc().SaveBlobField("main", "docs", "id", "data", "1", binary), 1);
  EXPECT_EQ(svc().GetBlobLength("main", "docs", "data", "id", Variant("1")), 6000);
  EXPECT_EQ(ReadBack("1"), binary);
  const std::string text = "Grüße, \"quotes\" and 'apostrophes'";
  EXPECT_EQ(svc().SaveTextField("main", "docs", "id", "body", "2", text), 1);
  EXPECT_EQ(svc().GetBlobLength("main", "docs", "body", "id", Variant("2")),
            static_cast<int32_t>(2 * text.size()));
  EXPECT_EQ(ReadBack("2", "body"), text);
  // Pieces: start positions are bytes from 0; past the end gives nothing.
  EXPECT_EQ(*svc().ReadLargeTextField("main", "docs", "body", "id", Variant("2"), 2, 3), text.substr(2, 3));
  EXPECT_EQ(*svc().ReadLargeTextField("main", "docs", "body", "id", Variant("2"), 1000, 10), "");
  // A null field has length 0.
  EXPECT_EQ(svc().GetBlobLength("main", "docs", "body", "id", Variant("1")), 0);

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no row", [&] { svc().GetBlobLength("main", "docs", "data", "id", Variant("99")); },
       "No row of table \"docs\" has id = '99'"},
      {"no row on save", [&] { svc().SaveTextField("main", "docs", "id", "body", "99", "x"); },
       "No row of table \"docs\" has id = '99'"},
      {"unknown table", [&] { svc().GetBlobLength("main", "nodocs", "data", "id", Variant("1")); },
       "Unknown table \"nodocs\""},
      {"unknown field", [&] { svc().ReadLargeTextField("main", "docs", "data\" FROM x --", "id", Variant("1"), 0, 1); },
       "Table \"docs\" has no field \"data\" FROM x --\""},
      {"control character", [&] { svc().SaveTextField("main", "docs", "id", "bo\ndy", "1", "x"); },
       "The content field name holds a control character"},
      {"negative start", [&] { svc().ReadLargeTextField("main", "docs", "body", "id", Variant("2"), -1, 1); },
       "vStartPos and vLength must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServerError(c.call), c.error);
  }
}

TEST_P(Service, PiecesOfALargeFieldFollowTheLatestWrite) {
  constexpr int32_t kPiece = 1048576;
  auto pattern = [](size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099 + seed) % 256);
    return s;
  };
  const std::string first = pattern(3 * kPiece + 4321, 1);
  const std::string second = pattern(3 * kPiece + 4321, 9);
  auto piece = [&](int32_t start) {
    return svc().ReadLargeTextField("main", "docs", "data", "id", Variant("1"), start, kPiece)
        .value_or("<null>");
  };
  const std::string third = pattern(2 * kPiece + 1, 5);
  EXPECT_EQ(svc().SaveBlobField("main", "docs", "id", "data", "1", first), 1);
  EXPECT_EQ(svc().SaveBlobField("main", "docs", "id", "data", "2", third), 1);
  EXPECT_EQ(ReadBack("1"), first);
  EXPECT_EQ(ReadBack("2"), third);
  // A write between two pieces of one reader: the next piece holds the new value.
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"SaveBlobField", [&] { svc().SaveBlobField("main", "docs", "id", "data", "1", second); },
       second},
      {"ExecuteSQL",
       [&] {
         Exec("main",
              "UPDATE docs SET data = (SELECT d.data FROM docs d WHERE d.id = 2) WHERE id = 1");
       },
       third},
      {"chunked upload", [&] { ASSERT_GE(Upload(first), 0); }, first},
  };
  std::string before = first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(piece(0), before.substr(0, kPiece));
    c.write();
    EXPECT_EQ(piece(kPiece), c.after.substr(kPiece, kPiece));
    before = c.after;
  }
  EXPECT_EQ(ReadBack("1"), first);
}

TEST_P(Service, ChunkedUploadsStoreEveryByteWhateverTheSize) {
  // Sizes around the chunk boundaries; 7,999 and 7,999 + 1 MiB end on a full chunk, and so
  // with a chunk of zero bytes.
  for (size_t size : {size_t{1}, size_t{7998}, size_t{7999}, size_t{8000}, size_t{1056575},
                      size_t{1056576}, size_t{2200000}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    EXPECT_EQ(Upload(data), 0);
    EXPECT_EQ(svc().GetBlobLength("main", "docs", "data", "id", Variant("1")),
              static_cast<int32_t>(2 * size));
    EXPECT_EQ(ReadBack(), data);
  }
  // Text into a text field keeps the text.
  EXPECT_EQ(Upload(std::string(9000, 'z'), "2", "body"), 0);
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT length(body) FROM docs WHERE id = 2"), 9000);
  EXPECT_EQ(ServerError([&] { svc().SaveLargeBlobFieldStart("main", "docs", "id", "data", "99", "x", 1); }),
            "No row of table \"docs\" has id = '99'");
  EXPECT_EQ(ServerError([&] { svc().SaveLargeBlobFieldStart("main", "docs", "id", "data", "1", "xy", 5); }),
            "vDataLength (5) is not the length of the chunk (2 bytes)");
}

TEST_P(Service, OnlyAShortChunkStoresAnUpload) {
  // Full chunks alone never replace the value, however long the wait: the upload ends with
  // a short chunk (here the zero-length one) or is discarded after the idle period, and
  // the field keeps its old bytes until then and after a discard.
  // The staging is the same for every backend; the wait is kept off the database that
  // the other test processes share.
  if (GetParam() != "sqlite") GTEST_SKIP() << "backend-independent";
  const std::string old_value = "the old value";
  ASSERT_EQ(svc().SaveBlobField("main", "docs", "id", "data", "1", old_value), 1);
  std::string data(7999 + 1048576, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  auto send_full_chunks = [&] {
    auto h = svc().SaveLargeBlobFieldStart("main", "docs", "id", "data", "1",
                                           data.substr(0, 7999), 7999);
    EXPECT_EQ(h->GetItem(0), 0);
    EXPECT_EQ(svc().SaveLargeBlobFieldAddChunk("main", "docs", "data", data.substr(7999), 7999,
                                               h.get(), 1048576),
              0);
    return h;
  };

  auto ended = send_full_chunks();
  EXPECT_EQ(ReadBack(), old_value);
  EXPECT_EQ(svc().SaveLargeBlobFieldAddChunk("main", "docs", "data", "", 7999 + 1048576,
                                             ended.get(), 0),
            0);
  EXPECT_EQ(ReadBack(), data);
  // The ended upload takes no more chunks.
  EXPECT_EQ(svc().SaveLargeBlobFieldAddChunk("main", "docs", "data", "", 7999 + 1048576,
                                             ended.get(), 0),
            -1);

  ASSERT_EQ(svc().SaveBlobField("main", "docs", "id", "data", "1", old_value), 1);
  auto abandoned = send_full_chunks();
  auto& uploads = server_->service().uploads();
  EXPECT_EQ(uploads.pending(), 1u);
  // A sweep now finds nothing idle; one an idle period later discards the upload.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(uploads.DiscardIdle(now), 0u);
  uploads.DiscardIdle(now + std::chrono::hours(1));
  ASSERT_EQ(uploads.pending(), 0u);
  EXPECT_EQ(ReadBack(), old_value);
  EXPECT_EQ(svc().SaveLargeBlobFieldAddChunk("main", "docs", "data", "", 7999 + 1048576,
                                             abandoned.get(), 0),
            -1);
  EXPECT_EQ(ReadBack(), old_value);
}

TEST_P(Service, ChunkStatusesRefuseForeignGappedAndRepeatedChunks) {
  const std::string first(7999, 'a');
  auto h = svc().SaveLargeBlobFieldStart("main", "docs", "id", "data", "1", first, 7999);
  ASSERT_EQ(h->Count(), 4);
  ASSERT_EQ(h->GetItem(0), 0);
  const std::string full(1048576, 'b');
  EXPECT_EQ(svc().SaveLargeBlobFieldAddChunk("main", "docs", "data", full, 7999, h.get(), 1048576), 0);
  // The same chunk again: refused, not fatal.
  EXPECT_EQ(svc().SaveLargeBlobFieldAddChunk("main", "docs", "data", full, 7999, h.get(), 1048576), -2);
  // A forged token: stop.
  BlobPointerArray forged;
  forged.Assign(*h);
  forged.SetItem(2, forged.GetItem(2) ^ 1);
  EXPECT_EQ(svc().SaveLargeBlobFieldAddChunk("main", "docs", "data", "c", 1056575, &forged, 1), -1);
  EXPECT_EQ(svc().SaveLargeBlobFieldAddChunk("main", "docs", "data", "c", 1056575, nullptr, 1), -1);
  // Another field than the start named: stop.
  EXPECT_EQ(svc().SaveLargeBlobFieldAddChunk("main", "docs", "body", "c", 1056575, h.get(), 1), -1);
  // A gap: the upload stops and later chunks are refused too.
  EXPECT_EQ(svc().SaveLargeBlobFieldAddChunk("main", "docs", "data", "c", 1056580, h.get(), 1), -1);
  EXPECT_EQ(svc().SaveLargeBlobFieldAddChunk("main", "docs", "data", "c", 1056575, h.get(), 1), -1);
}

TEST_P(Service, PumpCopiesRowsBothWaysInOneTransaction) {
  auto src = TDAStringArray::From({"id", "name"});
  auto dst = TDAStringArray::From({"id", "name"});
  // other (SQLite) -> main, at most 2 rows.
  EXPECT_EQ(svc().PumpData("other", "main", "SELECT id, name FROM people ORDER BY id", "copy",
                           src.get(), dst.get(), 2),
            2);
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT sum(id) FROM copy"), 21);
  // main -> other, all rows, fields by the source's names when both lists are empty.
  Exec("other", "CREATE TABLE back (id INTEGER, name TEXT, score REAL)");
  auto none = TDAStringArray::From({});
  EXPECT_EQ(svc().PumpData("main", "other", "SELECT id, name, score FROM people", "back",
                           none.get(), none.get(), 0),
            3);
  EXPECT_EQ(svc().GetValueFromSQL("other", "SELECT score FROM back WHERE id = 2"), Variant(7.25));
  EXPECT_EQ(svc().GetValueFromSQL("other", "SELECT name FROM back WHERE id = 3"), Variant("Grace"));

  struct Case {
    const char* name;
    std::vector<std::string> s, d;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lengths differ", {"id", "name"}, {"id"},
       "The source and destination field lists differ in length (2 and 1)"},
      {"unknown source field", {"nope"}, {"id"}, "The source has no field \"nope\""},
      {"unknown destination field", {"id"}, {"nope"}, "Table \"copy\" has no field \"nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = TDAStringArray::From(c.s);
    auto d = TDAStringArray::From(c.d);
    EXPECT_EQ(ServerError([&] { svc().PumpData("other", "main", "SELECT id, name FROM people", "copy",
                                               s.get(), d.get(), 0); }),
              c.error);
  }
  // A failing row rolls the whole pump back.
  Exec("main", "CREATE UNIQUE INDEX copy_id ON copy (id)");
  EXPECT_NE(ServerError([&] { svc().PumpData("other", "main", "SELECT id, name FROM people", "copy",
                                             src.get(), dst.get(), 0); }),
            "<none>");
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM copy"), 2);
}

TEST_P(Service, JobsRunReportAndCancel) {
  std::u16string msg;
  // SqlScript: several statements in one transaction.
  int32_t id = svc().BespokeDataInit("SqlScript", "", "main", "",
                                     "INSERT INTO copy VALUES (1, 'a'); INSERT INTO copy VALUES (2, 'b')");
  EXPECT_EQ(WaitJob(true, id, msg), JobStatus::Finished);
  EXPECT_EQ(Narrow(msg), "Script done; 2 rows changed");
  // CsvImport from the import folder.
  std::ofstream(dir_ / "import" / "rows.csv") << "id,name\r\n5,\"Smith, J\"\r\n6,\"say \"\"hi\"\"\"\r\n7,\n";
  id = svc().BespokeDataInit("CsvImport", "", "main", "rows.csv", "copy");
  EXPECT_EQ(WaitJob(true, id, msg), JobStatus::Finished) << Narrow(msg);
  EXPECT_EQ(Narrow(msg), "Imported 3 rows into copy");
  EXPECT_EQ(svc().GetValueFromSQL("main", "SELECT name FROM copy WHERE id = 6"), Variant("say \"hi\""));
  EXPECT_EQ(svc().GetValueFromSQL("main", "SELECT name FROM copy WHERE id = 7").Type(), VariantType::Null);
  // External job from another data name, INTO convention.
  id = svc().ExternalDataInit("main", "other", "", "", "INTO copy SELECT id, name FROM people");
  EXPECT_EQ(WaitJob(false, id, msg), JobStatus::Finished) << Narrow(msg);
  EXPECT_EQ(Narrow(msg), "Copied 3 rows into copy");
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM copy"), 8);
  // A failing job reports the backend's text.
  id = svc().BespokeDataInit("SqlScript", "", "main", "", "INSERT INTO nosuch VALUES (1)");
  EXPECT_EQ(WaitJob(true, id, msg), JobStatus::Failed);
  EXPECT_NE(Narrow(msg).find("nosuch"), std::string::npos);

  // Cancel: a long statement after an insert; the insert is rolled back.
  const std::string slow = pg() ? "SELECT pg_sleep(30)"
                                : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                  "WHERE x < 2000000000) SELECT count(*) FROM c";
  id = svc().BespokeDataInit("SqlScript", "", "main", "", "INSERT INTO copy VALUES (100, 'z'); " + slow);
  // The script's progress text is set once its interrupter is in place: cancel from then.
  ASSERT_EQ(PollJob(true, id, msg,
                    [](int32_t s, const std::u16string& m) {
                      return !JobStatusIsFinal(s) && m != u"Running the script";
                    }),
            JobStatus::Running)
      << Narrow(msg);
  ASSERT_EQ(Narrow(msg), "Running the script");
  svc().BespokeDataCancel(id);
  EXPECT_EQ(WaitJob(true, id, msg), JobStatus::Cancelled);
  EXPECT_EQ(Narrow(msg), "Cancelled; its changes were rolled back");
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM copy WHERE id = 100"), 0);

  // Unknown ids, kinds and classes.
  EXPECT_EQ(svc().ExternalDataStatus(id, msg), JobStatusCode(JobStatus::Unknown));  // a bespoke id
  EXPECT_EQ(Narrow(msg), "Unknown job id " + std::to_string(id));
  EXPECT_EQ(svc().BespokeDataStatus(-5, msg), JobStatusCode(JobStatus::Unknown));
  EXPECT_EQ(ServerError([&] { svc().ExternalDataCancel(424242); }), "Unknown job id 424242");
  EXPECT_EQ(ServerError([&] { svc().BespokeDataInit("Nope", "", "main", "", ""); }),
            "Unknown bespoke job class \"Nope\" (known: CsvImport, SqlScript)");
  EXPECT_EQ(ServerError([&] { svc().BespokeDataInit("CsvImport", "", "main", "../main.db", "copy"); }),
            "CsvImport: the file must lie inside the import folder");
  EXPECT_EQ(ServerError([&] { svc().ExternalDataInit("main", "postgresql://u:secret@127.0.0.1/db", "", "", "INTO copy SELECT 1"); }),
            "The source URI must not carry credentials; pass them as vLogin and vPassword");
  EXPECT_EQ(ServerError([&] { svc().ExternalDataInit("main", "postgresql://10.1.2.3/db", "u", "p", "INTO copy SELECT 1"); }),
            "The source host \"10.1.2.3\" is not among the allowed source hosts");
  EXPECT_EQ(ServerError([&] { svc().ExternalDataInit("main", "other", "", "", "SELECT 1"); }),
            "The data request is written \"INTO <table> <SELECT statement>\"");
}

TEST_P(Service, ExternalSourcesNameOnlyAllowedTcpHostsAndNoCredentials) {
  // libpq reads the source: its hosts and keywords, however spelled, are what it connects
  // with.
  struct Case {
    const char* name;
    std::string source;
    std::string error;
  };
  const std::string creds = "The source URI must not carry credentials; pass them as vLogin and vPassword";
  const std::vector<Case> cases = {
      {"socket by host=", "postgresql://127.0.0.1/db?host=/tmp/sock",
       "The source host \"/tmp/sock\" is a Unix socket; a source names a TCP host"},
      {"socket, percent-encoded", "postgresql://%2Fvar%2Frun/db",
       "The source host \"/var/run\" is a Unix socket; a source names a TCP host"},
      {"abstract socket", "postgresql://127.0.0.1/db?host=@kdx",
       "The source host \"@kdx\" is a Unix socket; a source names a TCP host"},
      {"hostaddr", "postgresql://127.0.0.1/db?hostaddr=127.0.0.2",
       "The source host \"127.0.0.2\" is not among the allowed source hosts"},
      {"host list", "postgresql://127.0.0.1:5432,10.1.2.3:5432/db",
       "The source host \"10.1.2.3\" is not among the allowed source hosts"},
      {"empty entry of a host list", "postgresql://127.0.0.1/db?host=127.0.0.1,",
       "The source URI names an empty host"},
      {"no host", "postgresql:///db", "The source URI names no host"},
      {"user, percent-encoded", "postgresql://127.0.0.1/db?us%65r=postgres", creds},
      {"password parameter", "postgresql://127.0.0.1/db?password=hunter2", creds},
      {"user in the authority", "postgresql://postgres@127.0.0.1/db", creds},
      {"passfile", "postgresql://127.0.0.1/db?passfile=/etc/shadow",
       "The source URI must not set passfile; a source names a host, a port, a database and "
       "connection options"},
      {"sslkey", "postgresql://127.0.0.1/db?sslkey=/srv/key.pem",
       "The source URI must not set sslkey; a source names a host, a port, a database and "
       "connection options"},
      {"service", "postgresql://127.0.0.1/db?service=prod",
       "The source URI must not set service; a source names a host, a port, a database and "
       "connection options"},
      {"unknown keyword, its value never echoed", "postgresql://127.0.0.1/db?secretive=hunter2",
       "The source URI is not a valid postgresql:// URI"},
      {"NUL", std::string("postgresql://127.0.0.1/db\0?host=10.1.2.3", 40),
       "vAlias holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServerError([&] { svc().ExternalDataInit("main", c.source, "u", "hunter2",
                                                       "INTO copy SELECT 1, 'a'"); }),
              c.error);
  }
  // An allowed host, any case, with options: queued (and failing to connect to port 1).
  std::u16string msg;
  const int32_t id = svc().ExternalDataInit("main", "postgresql://LocalHost:1/db?connect_timeout=2",
                                            "u", "hunter2", "INTO copy SELECT 1, 'a'");
  EXPECT_EQ(WaitJob(false, id, msg), JobStatus::Failed);
  EXPECT_EQ(Narrow(msg).find("hunter2"), std::string::npos);
}

TEST_P(Service, ExternalJobIntoNamesATableOfTheCatalogue) {
  Exec("main", "DROP TABLE IF EXISTS victim");
  Exec("main", "CREATE TABLE victim (id INTEGER)");
  const std::string format = "The data request is written \"INTO <table> <SELECT statement>\"";
  struct Case {
    const char* name;
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"quote in the table name", "INTO t1\"; drop table victim; -- select 1", format},
      {"unknown table", "INTO t1\"; SELECT 1", "Unknown table \"t1\";\""},
      {"a statement for the query", "INTO copy drop table victim", format},
      {"table name not in the catalogue", "INTO nosuch SELECT 1", "Unknown table \"nosuch\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServerError([&] { svc().ExternalDataInit("main", "main", "", "", c.request); }), c.error);
  }
  EXPECT_TRUE(svc().TableExists("main", "victim"));
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM copy"), 0);
  // The catalogue's table takes a name in another letter case.
  std::u16string msg;
  const int32_t id = svc().ExternalDataInit("main", "main", "", "", "INTO COPY WITH x AS "
                                            "(SELECT id, name FROM people) SELECT * FROM x");
  EXPECT_EQ(WaitJob(false, id, msg), JobStatus::Finished) << Narrow(msg);
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM copy"), 3);
}

TEST_P(Service, NulBytesInNamesAndSqlAreRefusedBeforeAnythingRuns) {
  using namespace std::string_literals;
  const std::string insert = "INSERT INTO copy VALUES (1, 'a')";
  const std::string sql = insert + ";\0DROP TABLE people"s;
  const std::string sql_text = "The SQL text holds a NUL byte";
  auto q = Funcs({"v=1"});
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"data name", [&] { svc().ExecuteSQL("main\0evil"s, insert); },
       "The data name holds a NUL byte"},
      {"data name of a catalogue call", [&] { svc().GetTableNames("main\0"s); },
       "The data name holds a NUL byte"},
      {"table name", [&] { svc().TableExists("main", "people\0junk"s); },
       "The table name holds a NUL byte"},
      {"table name of a field call",
       [&] { svc().SaveTextField("main", "docs\0x"s, "id", "body", "1", "v"); },
       "The table name holds a NUL byte"},
      {"field name", [&] { svc().SaveTextField("main", "docs", "id", "bo\0dy"s, "1", "v"); },
       "The content field name holds a NUL byte"},
      {"ExecuteSQL", [&] { svc().ExecuteSQL("main", sql); }, sql_text},
      {"ExecuteSQLEx", [&] { svc().ExecuteSQLEx("main", sql, q.get(), ""); }, sql_text},
      {"ExecuteSQLEx insert text", [&] { svc().ExecuteSQLEx("main", insert, q.get(), sql); },
       "The insert text holds a NUL byte"},
      {"TestSQL", [&] { svc().TestSQL("main", sql); }, sql_text},
      {"GetIntegerFromSQL", [&] { svc().GetIntegerFromSQL("main", "SELECT 1\0junk"s); }, sql_text},
      {"GetDataAndSchema", [&] { svc().GetDataAndSchema("main", "SELECT 1\0junk"s, -1); }, sql_text},
      {"PumpData destination", [&] { svc().PumpData("other", "main", "SELECT id, name FROM people",
                                                    "copy\0x"s, nullptr, nullptr, 0); },
       "The destination table name holds a NUL byte"},
      {"SqlScript job", [&] { svc().BespokeDataInit("SqlScript", "", "main", "", sql); }, sql_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServerError(c.call), c.error);
  }
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM copy"), 0);
  EXPECT_TRUE(svc().TableExists("main", "people"));
  // Content values are bytes: a NUL in a blob value is kept.
  const std::string bytes = "a\0b"s;
  ASSERT_EQ(svc().SaveBlobField("main", "docs", "id", "data", "1", bytes), 1);
  EXPECT_EQ(svc().ReadLargeTextField("main", "docs", "data", "id", Variant("1"), 0, 3), bytes);
}

// Limits set low (uploads per address) or high (definitions) to show them at work.
class ServiceLimits : public Service {
 protected:
  void Configure(server::ServerConfig& c) override {
    c.max_query_definitions = 100000;
    c.max_uploads_per_address = 3;
  }
};

TEST_P(ServiceLimits, ManyDefinitionsAreReadInLinearTimeUpToTheLimit) {
  std::vector<std::string> defs;
  for (int i = 0; i < 100000; ++i) {
    std::string def = "D";  // appended: GCC 12 -O3 takes "D" + temporary for overlapping copies
    def += std::to_string(i);
    def += '=';
    def += std::to_string(i);
    defs.push_back(std::move(def));
  }
  auto q = Funcs(defs);
  EXPECT_EQ(svc().ExecuteSQLEx("main", "INSERT INTO copy VALUES (:D99999, :d7)", q.get(), ""), 1);
  EXPECT_EQ(svc().GetValueFromSQL("main", "SELECT name FROM copy WHERE id = 99999"), Variant("7"));

  q->Definitions().Add("over=1");
  std::string cls;
  EXPECT_EQ(ServerError([&] { svc().ExecuteSQLEx("main", "INSERT INTO copy VALUES (1, 'x')", q.get(), ""); },
                        &cls),
            "The call carries 100001 query-function definitions; at most 100000 are taken "
            "(max_query_definitions)");
  EXPECT_EQ(cls, "EKDXLimitError");
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM copy"), 1);
  // Names repeat without regard to letter case; a definition wins over an authority field.
  auto twice = Funcs({"Who=1", "wHO=2"});
  EXPECT_EQ(ServerError([&] { svc().GetDataAndSchemaEx("main", "SELECT 1", -1, twice.get()); }),
            "The definition of wHO is given twice");
  auto authority = Funcs({"authorityname=mine"});
  Decoded d = Decode(svc().GetDataAndSchemaEx("main", "SELECT :AuthorityName AS a", -1, authority.get()));
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0][0], "mine");
}

TEST_P(ServiceLimits, OneAddressCannotHoldEveryUploadSlot) {
  if (GetParam() != "sqlite") GTEST_SKIP() << "backend-independent";
  const std::string first(7999, 'a');  // a full first chunk: the upload stays open
  std::vector<std::unique_ptr<BlobPointerArray>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(svc().SaveLargeBlobFieldStart("main", "docs", "id", "data", "1", first, 7999));
    ASSERT_EQ(open.back()->GetItem(0), 0);
  }
  EXPECT_EQ(svc().SaveLargeBlobFieldStart("main", "docs", "id", "data", "1", first, 7999)->GetItem(0), -3);
  // Another client still gets a slot.
  auto& service = server_->service();
  {
    server::CallAddress::Scope other("192.0.2.7");
    auto h = service.SaveLargeBlobFieldStart("main", "docs", "id", "data", "2", first, 7999);
    EXPECT_EQ(h->GetItem(0), 0);
  }
  // An upload that ends gives its slot back to its address.
  EXPECT_EQ(svc().SaveLargeBlobFieldAddChunk("main", "docs", "data", "", 7999, open[0].get(), 0), 0);
  EXPECT_EQ(svc().SaveLargeBlobFieldStart("main", "docs", "id", "data", "1", first, 7999)->GetItem(0), 0);
  EXPECT_EQ(server_->service().uploads().pending(), 4u);
}

// Few upload slots and a short idle time under pressure, to show abandoned uploads give
// their slots up to new clients.
class ServiceUploadPressure : public Service {
 protected:
  static constexpr auto kPressureIdle = std::chrono::milliseconds(1500);
  void Configure(server::ServerConfig& c) override {
    c.max_uploads = 6;
    c.max_uploads_per_address = 2;
    c.upload_idle_ms = 600000;  // no upload is swept during the test
    c.upload_pressure_idle_ms = kPressureIdle.count();
  }
};

TEST_P(ServiceUploadPressure, AbandonedUploadsGiveTheirSlotsToNewClientsOnceIdle) {
  auto& service = server_->service();
  const std::string old_value = "the old value";
  ASSERT_EQ(svc().SaveBlobField("main", "docs", "id", "data", "1", old_value), 1);
  const std::string first(7999, 'a');  // a full first chunk: the upload stays open
  auto start = [&](const char* address) {
    server::CallAddress::Scope scope(address);
    return service.SaveLargeBlobFieldStart("main", "docs", "id", "data", "1", first, 7999);
  };
  auto end = [&](const BlobPointerArray& h) {
    return service.SaveLargeBlobFieldAddChunk("main", "docs", "data", "", 7999, &h, 0);
  };
  // Three addresses take every slot with uploads they never end.
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<BlobPointerArray>> abandoned;
  for (const char* a : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.2", "192.0.2.3", "192.0.2.3"}) {
    abandoned.push_back(start(a));
    ASSERT_EQ(abandoned.back()->GetItem(0), 0);
  }
  // A new address waits while they are fresh, and takes the slot of the one idle longest
  // once it has been idle for the pressure time.
  EXPECT_EQ(start("198.51.100.9")->GetItem(0), -3);
  std::unique_ptr<BlobPointerArray> fresh;
  ASSERT_TRUE(WaitUntil([&] { return (fresh = start("198.51.100.9"))->GetItem(0) == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, kPressureIdle);
  EXPECT_EQ(service.uploads().pending(), 6u);
  EXPECT_EQ(end(*abandoned[0]), -1);  // its slot is gone
  EXPECT_EQ(ReadBack(), old_value);
  // An address whose own slots are taken by its idle uploads gives up its oldest one.
  std::unique_ptr<BlobPointerArray> again;
  ASSERT_TRUE(WaitUntil([&] { return (again = start("192.0.2.2"))->GetItem(0) == 0; }));
  EXPECT_EQ(end(*abandoned[2]), -1);
  EXPECT_EQ(ReadBack(), old_value);
  EXPECT_EQ(service.uploads().pending(), 6u);
  // With a slot free, idle uploads keep theirs: a new start takes the free one, and every
  // other abandoned upload, idle longer than the pressure time, still ends.
  EXPECT_EQ(end(*fresh), 0);
  EXPECT_EQ(start("198.51.100.10")->GetItem(0), 0);
  EXPECT_EQ(service.uploads().pending(), 6u);
  for (size_t i : {1, 3, 4, 5}) EXPECT_EQ(end(*abandoned[i]), 0) << i;
  EXPECT_EQ(ReadBack(), first);
}

// Four upload slots, three for one address, to show how they go under pressure when their
// clients only repeat chunks (tests/support/upload_slots.h).
class ServiceUploadShares : public Service {
 protected:
  static constexpr auto kPressureIdle = std::chrono::milliseconds(1000);
  void Configure(server::ServerConfig& c) override {
    c.max_uploads = 4;
    c.max_uploads_per_address = 3;
    c.upload_idle_ms = 600000;
    c.upload_pressure_idle_ms = kPressureIdle.count();
  }
};

TEST_P(ServiceUploadShares, RepeatedChunksKeepNoSlotAndAnAddressOverItsShareGivesUpFirst) {
  auto& service = server_->service();
  UploadSlots slots;
  slots.start = [&](const char* address, const std::string& first) {
    server::CallAddress::Scope scope(address);
    return service.SaveLargeBlobFieldStart("main", "docs", "id", "data", "1", first,
                                           static_cast<int32_t>(first.size()));
  };
  slots.chunk = [&](const BlobPointerArray& h, int64_t offset, const std::string& bytes) {
    return service.SaveLargeBlobFieldAddChunk("main", "docs", "data", bytes,
                                              static_cast<int32_t>(offset), &h,
                                              static_cast<int32_t>(bytes.size()));
  };
  ExpectRepeatedChunksKeepNoSlot(slots, kPressureIdle);
}

INSTANTIATE_TEST_SUITE_P(Backends, Service, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });
INSTANTIATE_TEST_SUITE_P(Backends, ServiceLimits, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });
INSTANTIATE_TEST_SUITE_P(Backends, ServiceUploadPressure, ::testing::Values("sqlite"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });
INSTANTIATE_TEST_SUITE_P(Backends, ServiceUploadShares, ::testing::Values("sqlite"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace kdx::testing
