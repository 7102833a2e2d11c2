// GetDataset, GetLimitedDataset, GetDatasetEx and ReadTextBlob against the scripted data
// service: the requests they send, what the host's dataset holds afterwards, and how each
// failure leaves it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "client/fClientDataModule.h"
#include "data/data_table.h"
#include "data/remote_data_adapter.h"
#include "exports/datasets/stream_util.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"
#include "support/scripted_server.h"

namespace kdx {
namespace {

using datasettest::ErrorOf;
using datasettest::HostDataset;
using datasettest::Stream;
using wire::StreamFieldType;

// id Integer, name String(30), score Float: (1, "ann", 2.5), (2, null, null), (3, "cy", -1).
std::string People() {
  return Stream({{"id", StreamFieldType::Integer, 0, true},
                 {"name", StreamFieldType::String, 30, false},
                 {"score", StreamFieldType::Float, 0, false}},
                [](wire::DatasetStreamWriter& w) {
                  // Values are written in column order, and each row must supply one for every
                  // column, with Null() standing in for a missing one. Row 2 has nulls in a text
                  // and a number column, so both kinds are covered.
                  w.BeginRow();
                  w.Int32(1);
                  w.String("ann");
                  w.Double(2.5);
                  w.BeginRow();
                  w.Int32(2);
                  w.Null();
                  w.Null();
                  w.BeginRow();
                  w.Int32(3);
                  w.String("cy");
                  w.Double(-1);
                });
}

std::string NoRows() {
  // With no row function the stream carries its column definitions and no records. The column
  // names and types differ from those of People(), so a test can tell which answer it got.
  return Stream(
      {{"a", StreamFieldType::LargeInt, 0, false}, {"b", StreamFieldType::Memo, 0, false}},
      nullptr);
}

class DatasetExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.Connect(server.Url()));
    // Connecting sends requests of its own to the server. Clearing them lets the tests count from
    // 0 and take at(0) as their own first call.
    server.ClearRequests();
  }
  // Scripts the same stream for the plain and the Ex method, so a test can take either path.
  // Calling it again replaces the earlier answer.
  void Answer(const std::string& stream) {
    server.On("GetDataAndSchema").Answer(stream);
    server.On("GetDataAndSchemaEx").Answer(stream);
  }
  client::TClientDataModule& Module() { return *SessionAccess::Module(session); }
  void ExpectParamsNull() {
    // Both adapters are checked after a call on either path: no argument of a finished call, such
    // as a long statement, may stay behind in the module's parameters.
    for (auto* a : {Module().DARemoteDataAdapter.get(), Module().DARemoteDataAdapterEx.get()})
      for (const auto& p : a->GetDataCall.Params)
        EXPECT_TRUE(p.IsNull()) << a->GetDataCall.MethodName << "." << p.Name();
  }

  // The server is declared before the session and so destroyed after it, which keeps it there
  // while the session closes down.
  kdx::testing::ScriptedServer server;
  Session session;
};

// Each export sends one request on its path, with the caller's values unchanged, and no
// other call (the service link is not used).
TEST_F(DatasetExports, SendTheirArgumentsUnchanged) {
  Answer(People());
  const StringList defs = {"x=1"};
  struct Case {
    const char* what;
    std::function<bool(ClientDataSet&)> call;
    const char* method;
    int32_t max_rows;
  };
  // The smallest int32_t, like -5, shows that a negative limit goes out as given and is not turned
  // into -1, the value GetDataset sends for no limit.
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  const std::vector<Case> cases = {
      {"GetDataset", [&](ClientDataSet& d) { return session.GetDataset("demo", "select 1", d); },
       "GetDataAndSchema", -1},
      {"limit 10",
       [&](ClientDataSet& d) { return session.GetLimitedDataset("demo", "select 1", d, 10); },
       "GetDataAndSchema", 10},
      {"limit 0",
       [&](ClientDataSet& d) { return session.GetLimitedDataset("demo", "select 1", d, 0); },
       "GetDataAndSchema", 0},
      {"limit -1",
       [&](ClientDataSet& d) { return session.GetLimitedDataset("demo", "select 1", d, -1); },
       "GetDataAndSchema", -1},
      {"limit -5",
       [&](ClientDataSet& d) { return session.GetLimitedDataset("demo", "select 1", d, -5); },
       "GetDataAndSchema", -5},
      {"limit min",
       [&](ClientDataSet& d) { return session.GetLimitedDataset("demo", "select 1", d, kMin); },
       "GetDataAndSchema", kMin},
      {"GetDatasetEx",
       [&](ClientDataSet& d) {
         return session.GetDatasetEx("demo", "select 1", "a", 1, 2, defs, d);
       },
       "GetDataAndSchemaEx", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Requests pile up across the cases, so without this the count of 1 below would hold for the
    // first case alone.
    server.ClearRequests();
    ClientDataSet ds;
    EXPECT_TRUE(c.call(ds));
    // An ASSERT, because at(0) below would throw if nothing had been sent.
    ASSERT_EQ(server.RequestCount(), 1u);
    const auto r = server.Requests().at(0);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.interface_name, "KDXDataservice");
    EXPECT_EQ(r.Text("vDataname"), "demo");
    EXPECT_EQ(r.Text("vSQL"), "select 1");
    EXPECT_EQ(r.Get<int32_t>("vMaxRows"), c.max_rows);
    ExpectParamsNull();
  }
  // Text goes out byte for byte.
  server.ClearRequests();
  ClientDataSet ds;
  // The statement mixes doubled and double quotes, a comment, a two-byte UTF-8 character and a
  // line break, and the data name below ends in a space. Any trimming, escaping or re-encoding on
  // the way would change one of them.
  const std::string sql = "select 'O''x', \"q\" -- \xc3\xa9\n;";
  session.GetDataset("D\xc3\xa9mo ", sql, ds);
  EXPECT_EQ(server.Requests().at(0).Text("vDataname"), "D\xc3\xa9mo ");
  EXPECT_EQ(server.Requests().at(0).Text("vSQL"), sql);
}

TEST_F(DatasetExports, GetDatasetExSendsTheQueryFunctionRecord) {
  Answer(People());
  struct Case {
    StringList defs;
    std::string text;
  };
  // The blank middle entry must keep its place, giving "[f1=a, , f3]". If it were dropped the list
  // would read "[f1=a, f3]" and later definitions would move up.
  const std::vector<Case> cases = {
      {{}, "{AuthorityID=-7, AuthorityName=boss, Definitions=[], IntDBType=3}"},
      {{"f1=a", "", "f3"},
       "{AuthorityID=-7, AuthorityName=boss, Definitions=[f1=a, , f3], IntDBType=3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    server.ClearRequests();
    ClientDataSet ds;
    // The order of the arguments differs from that of the record's text: the name "boss" comes
    // before the id -7, and 3 ends up as IntDBType.
    session.GetDatasetEx("demo", "q", "boss", -7, 3, c.defs, ds);
    const auto r = server.Requests("GetDataAndSchemaEx").at(0);
    EXPECT_EQ(r.Text("vQueryFuncs"), c.text);
    // The record is also examined as an object, since HasDefinitions() can tell an empty array
    // from one that is absent.
    const auto& q = r.Get<std::unique_ptr<contract::kdxQueryFuncs>>("vQueryFuncs");
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(q->HasDefinitions()) << "an empty list still sends an (empty) array";
    EXPECT_EQ(q->Definitions().ToVector(), c.defs);
    ExpectParamsNull();
  }
}

TEST_F(DatasetExports, NoRowsGivesFalseAndAnOpenEmptyDatasetWithTheColumns) {
  Answer(NoRows());
  for (bool ex : {false, true}) {
    SCOPED_TRACE(ex);
    // The dataset starts out open with a record of its own, so 0 records and the columns a and b
    // show that the old content was replaced and not just left or added to.
    ClientDataSet ds = HostDataset();
    bool any = ex ? session.GetDatasetEx("demo", "q", "", 0, 0, {}, ds)
                  : session.GetDataset("demo", "q", ds);
    // False means that no rows came, not that the call failed: failures are thrown, as the tests
    // further down expect.
    EXPECT_FALSE(any);
    EXPECT_TRUE(ds.Active());
    EXPECT_EQ(ds.RecordCount(), 0);
    EXPECT_TRUE(ds.Eof());
    ASSERT_EQ(ds.FieldCount(), 2);
    EXPECT_EQ(ds.FieldDefAt(0).name, "a");
    EXPECT_EQ(ds.FieldDefAt(0).type, FieldType::LargeInt);
    EXPECT_EQ(ds.FieldDefAt(1).type, FieldType::Memo);
    ExpectParamsNull();
  }
}

TEST_F(DatasetExports, RowsArriveInOrderOnTheFirstRecordWithoutRecID) {
  Answer(People());
  ClientDataSet ds = HostDataset();
  EXPECT_TRUE(session.GetDataset("demo", "select * from people", ds));
  ASSERT_TRUE(ds.Active());
  ASSERT_EQ(ds.FieldCount(), 3);
  // FieldIndex answers -1 for a name that is not there. Neither a RecID column nor the dataset's
  // former column "old" may remain beside the three that were sent.
  EXPECT_EQ(ds.FieldIndex("RecID"), -1);
  EXPECT_EQ(ds.FieldIndex("old"), -1);
  const std::vector<FieldDef> want = {{"id", FieldType::Integer, 0, false},
                                      {"name", FieldType::String, 30, false},
                                      {"score", FieldType::Float, 0, false}};
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ds.FieldDefAt(i).name, want[i].name);
    EXPECT_EQ(ds.FieldDefAt(i).type, want[i].type);
    EXPECT_EQ(ds.FieldDefAt(i).size, want[i].size);
    // People() declares id with true as its last value, and the flag is still expected to be false
    // in the host's dataset.
    EXPECT_FALSE(ds.FieldDefAt(i).required) << "copied definitions are not required";
  }
  EXPECT_EQ(ds.FieldDefs().size(), 3u);
  EXPECT_EQ(ds.RecordCount(), 3);
  // Record numbers start at 0, so this is the first record, and MoveTo(1) below goes to the
  // second.
  EXPECT_EQ(ds.RecNo(), 0);
  EXPECT_FALSE(ds.Eof());

  std::vector<std::string> rows;
  for (; !ds.Eof(); ds.Next())
    rows.push_back(ds.Value(0).ToString() + "|" + ds.Value("NAME").ToString() + "|" +
                   ds.Value(2).ToString());
  EXPECT_EQ(rows, (std::vector<std::string>{"1|ann|2.5", "2||", "3|cy|-1"}));
  ds.MoveTo(1);
  // A null and an empty string both print as nothing in "2||", so the type is what proves that
  // these two values really are null.
  EXPECT_EQ(ds.Value(1).Type(), VariantType::Null);
  EXPECT_EQ(ds.Value(2).Type(), VariantType::Null);
  ds.MoveTo(0);
  EXPECT_EQ(ds.Value(0).Type(), VariantType::Int32);
  EXPECT_EQ(ds.Value(2).Type(), VariantType::Double);

  // The host's dataset is its own: changing it leaves the module's table as it was.
  ds.SetValue(1, Variant("changed"));
  // After a successful fetch the module's own table stays open with the rows it received. The
  // dataset is a copy of it, so the first name there must still be "ann".
  data::TDACDSDataTable& table = *Module().DTGetDataset;
  EXPECT_TRUE(table.Active());
  table.First();
  EXPECT_EQ(table.Fields().FieldByName("name").AsString(), "ann");
}

TEST_F(DatasetExports, ASecondFetchReplacesTheColumns) {
  Answer(People());
  ClientDataSet ds;
  session.GetDataset("demo", "q1", ds);
  Answer(Stream({{"When", StreamFieldType::DateTime, 0, false}}, [](wire::DatasetStreamWriter& w) {
    w.BeginRow();
    // The value is in microseconds since 1970: 1700000000000000 / 1000000 is 1700000000 seconds,
    // which is 2023-11-14 22:13:20.
    w.Int64(1700000000000000);
  }));
  // The dataset is still open with three columns from the first fetch and is not closed by the
  // caller, so the call itself has to discard them.
  EXPECT_TRUE(session.GetLimitedDataset("demo", "q2", ds, 5));
  ASSERT_EQ(ds.FieldCount(), 1);
  EXPECT_EQ(ds.FieldDefAt(0).name, "When");
  EXPECT_EQ(ds.RecordCount(), 1);
  EXPECT_EQ(ds.Value(0).ToString(), "2023-11-14 22:13:20");
}

// A data name and statement that the dataset itself holds (its field names) are read
// before its definitions are cleared: no use after free, the texts sent unchanged.
TEST_F(DatasetExports, ArgumentsThatTheDatasetOwnsAreSentIntact) {
  // Common standard libraries keep strings of up to about fifteen bytes inside the object and
  // longer ones on the heap. The length makes sure that clearing the definitions really frees the
  // text.
  const std::string data_name = "a-data-name-longer-than-fifteen-bytes";
  const std::string sql = "select * from a_table_whose_name_is_long";
  Answer(People());
  ClientDataSet ds;
  ds.FieldDefs() = {{data_name, FieldType::String, 5, false}, {sql, FieldType::String, 5, false}};
  ds.CreateDataSet();
  // The arguments are the dataset's own strings, with no copy made here, so they die as soon as
  // the call clears the definitions.
  EXPECT_TRUE(session.GetDataset(ds.FieldDefs()[0].name, ds.FieldDefs()[1].name, ds));
  // The first fetch replaced the definitions with id, name and score, so the two long names have
  // to be put back for the Ex path.
  ds.FieldDefs() = {{data_name, FieldType::String, 5, false}, {sql, FieldType::String, 5, false}};
  ds.CreateDataSet();
  EXPECT_TRUE(session.GetDatasetEx(ds.FieldDefs()[0].name, ds.FieldDefs()[1].name, "a", 1, 2,
                                   {"d"}, ds));
  for (const char* op : {"GetDataAndSchema", "GetDataAndSchemaEx"}) {
    SCOPED_TRACE(op);
    ASSERT_EQ(server.Requests(op).size(), 1u);
    EXPECT_EQ(server.Requests(op).at(0).Text("vDataname"), data_name);
    EXPECT_EQ(server.Requests(op).at(0).Text("vSQL"), sql);
  }
  // The fetch went through to the end: the first column is the id from the answer and no longer
  // the data name.
  EXPECT_EQ(ds.FieldDefAt(0).name, "id");
}

// A failed fetch leaves the host's dataset closed without definitions, the path's table
// closed and every parameter null, with the failure's own text.
TEST_F(DatasetExports, FailuresPassOnWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(kdx::testing::MethodScript&)> script;
    // A leading '@' stands for the name of the method called, which differs between the two paths
    // and is filled in below.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a data stream", [](auto& s) { s.Answer(std::string("garbage")); },
       "Invalid data stream: it does not begin with \"DABIN100\""},
      {"null result", [](auto& s) { s.Answer(nullptr); },
       "@ returned no data stream in \"Result\""},
      {"other dataset",
       [](auto& s) {
         s.Answer(Stream({{"a", StreamFieldType::Integer, 0, false}}, nullptr, "Orders"));
       },
       "Dataset \"DynamicDataset\" not found in the data stream"},
      {"server exception", [](auto& s) { s.Raise("EDatabaseError", "no such table: t"); },
       "An exception was raised on the server: no such table: t"},
  };
  for (const Case& c : cases) {
    for (bool ex : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (ex ? " (Ex)" : ""));
      // A fetch that succeeds comes first, so that both the host's dataset and the module's table
      // are open. Otherwise the checks for closed ones would pass without the failure having done
      // anything.
      Answer(People());
      ClientDataSet ds;
      ex ? session.GetDatasetEx("demo", "q", "", 0, 0, {}, ds)
         : session.GetDataset("demo", "q", ds);
      const char* method = ex ? "GetDataAndSchemaEx" : "GetDataAndSchema";
      // This replaces the good answer for the path under test; the other path keeps it.
      c.script(server.On(method));
      std::string error = c.error;
      if (error[0] == '@') error.replace(0, 1, method);
      EXPECT_EQ(ErrorOf([&] {
                  ex ? session.GetDatasetEx("demo", "q", "", 0, 0, {}, ds)
                     : session.GetDataset("demo", "q", ds);
                }),
                error);
      EXPECT_FALSE(ds.Active());
      EXPECT_TRUE(ds.FieldDefs().empty());
      // The plain and the Ex call load into separate tables of the module, so the one that belongs
      // to the path is examined.
      EXPECT_FALSE((ex ? Module().DTGetDatasetEx : Module().DTGetDataset)->Active());
      ExpectParamsNull();
    }
  }
}

TEST(DatasetExportsNotConnected, FailBeforeTouchingTheDataset) {
  // This session is never connected. The free functions in the list use the library-wide session
  // instead, which therefore must not be connected when this test runs.
  Session session;
  const std::string text = "You have not connected to the database";
  const std::vector<std::function<void(ClientDataSet&)>> calls = {
      [&](ClientDataSet& d) { session.GetDataset("demo", "q", d); },
      [&](ClientDataSet& d) { session.GetLimitedDataset("demo", "q", d, 3); },
      [&](ClientDataSet& d) { session.GetDatasetEx("demo", "q", "a", 1, 2, {"x"}, d); },
      [&](ClientDataSet&) { session.ReadTextBlob("demo", "t", "id", "1", "body"); },
      [](ClientDataSet& d) { GetDataset("demo", "q", d); },
      [](ClientDataSet& d) { GetLimitedDataset("demo", "q", d, 3); },
      [](ClientDataSet& d) { GetDatasetEx("demo", "q", "a", 1, 2, {"x"}, d); },
      [](ClientDataSet&) { ReadTextBlob("demo", "t", "id", "1", "body"); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // A failed fetch on a connected session empties the dataset, but here the connection is
    // checked first, so its one record "kept" must survive.
    ClientDataSet ds = HostDataset();
    EXPECT_EQ(ErrorOf([&] { calls[i](ds); }), text);
    ASSERT_TRUE(ds.Active());
    EXPECT_EQ(ds.RecordCount(), 1);
    EXPECT_EQ(ds.Value(0).ToString(), "kept");
  }
}

TEST(DatasetFreeFunctions, ActOnTheLibrarySession) {
  kdx::testing::ScriptedServer server;
  server.On("GetDataAndSchema").Answer(People());
  ASSERT_TRUE(Connect(server.Url()));
  ClientDataSet ds;
  EXPECT_TRUE(GetLimitedDataset("demo", "q", ds, 2));
  // The limit of 2 is only sent along. The scripted server ignores it and returns three rows, and
  // all three are kept, so the client does not cut the answer down itself.
  EXPECT_EQ(ds.RecordCount(), 3);
  EXPECT_EQ(server.Requests("GetDataAndSchema").at(0).Get<int32_t>("vMaxRows"), 2);
  // The library-wide session outlives this test, while its server does not. Left connected, it
  // would also upset the tests that expect it not to be.
  Disconnect();
}

// ReadTextBlob's statement, sent on the plain path with one row asked for.
TEST_F(DatasetExports, ReadTextBlobQuotesTheReferenceValue) {
  Answer(Stream({{"Body", StreamFieldType::Memo, 0, false}}, [](wire::DatasetStreamWriter& w) {
    w.BeginRow();
    w.String("the text");
  }));
  struct Case {
    std::string value, tail;
  };
  const std::vector<Case> cases = {
      {"O'Brien", "= 'O''Brien'"}, {"42", "= '42'"}, {"", "IS NULL"}, {"5\"x", "= '5\"x'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    server.ClearRequests();
    EXPECT_EQ(session.ReadTextBlob("demo", "Docs", "Ref", c.value, "body"), "the text");
    ASSERT_EQ(server.RequestCount(), 1u);
    const auto r = server.Requests("GetDataAndSchema").at(0);
    EXPECT_EQ(r.Text("vDataname"), "demo");
    EXPECT_EQ(r.Text("vSQL"), "Select body from Docs where Ref " + c.tail);
    // One row is all the function uses, so it asks for a limit of 1 where GetDataset sends -1.
    EXPECT_EQ(r.Get<int32_t>("vMaxRows"), 1);
    ExpectParamsNull();
  }
}

TEST_F(DatasetExports, ReadTextBlobResults) {
  // Body is the second column of the answer, so the text has to be found by the field's name;
  // taking the first column would return the Id.
  auto one = [](std::function<void(wire::DatasetStreamWriter&)> row) {
    return Stream(
        {{"Id", StreamFieldType::Integer, 0, false}, {"Body", StreamFieldType::WideMemo, 0, false}},
        std::move(row));
  };
  Answer(one(nullptr));
  EXPECT_EQ(session.ReadTextBlob("demo", "Docs", "Id", "9", "Body"), "") << "no row";
  Answer(one([](wire::DatasetStreamWriter& w) {
    w.BeginRow();
    w.Int32(1);
    w.Null();
  }));
  // A missing row and a null value both come back as an empty string, so the caller cannot tell
  // them apart.
  EXPECT_EQ(session.ReadTextBlob("demo", "Docs", "Id", "1", "Body"), "") << "null value";
  Answer(one([](wire::DatasetStreamWriter& w) {
    w.BeginRow();
    w.Int32(1);
    w.WideString(u"caf\u00e9");
  }));
  // The wide text comes back as UTF-8, where the single unit 00E9 becomes the two bytes C3 A9.
  // "BODY" finds the column Body regardless of case.
  EXPECT_EQ(session.ReadTextBlob("demo", "Docs", "Id", "1", "BODY"), "caf\xc3\xa9");
  // The server still answers with Id and Body, so this error arises on the client when it looks
  // for the field. In the next case the server itself refuses the statement.
  EXPECT_EQ(ErrorOf([&] { session.ReadTextBlob("demo", "Docs", "Id", "1", "Text"); }),
            "Field 'Text' not found");
  server.On("GetDataAndSchema").Raise("EDatabaseError", "no such column: Text");
  EXPECT_EQ(ErrorOf([&] { session.ReadTextBlob("demo", "Docs", "Id", "1", "Text"); }),
            "An exception was raised on the server: no such column: Text");
  EXPECT_FALSE(Module().DTGetDataset->Active());
  ExpectParamsNull();
}

// Names are put into the statement as they are, except those that would change what it
// does: they are refused before anything is sent.
TEST_F(DatasetExports, ReadTextBlobRefusesNamesThatChangeTheStatement) {
  // This answer serves the one call at the end that is let through. It has no rows, so that call
  // ends without a text to read.
  Answer(NoRows());
  struct Case {
    std::string table, ref, content, error;
  };
  // Begins with the quotation mark that closes the refused name, so each expected message is the
  // opening words, the name and this tail.
  const std::string tail =
      "\": a name may not hold an apostrophe, a semicolon, \"--\", \"/*\" or a control character";
  // Together the cases cover the five forbidden forms and all three name arguments. Control
  // characters are written out in the message, so the line end in "Id\r\n" appears as \x0D\x0A.
  const std::vector<Case> cases = {
      {"Docs; drop table Docs", "Id", "Body", "Refused table name \"Docs; drop table Docs" + tail},
      {"Docs", "Id = 1 or ''=''", "Body", "Refused reference field name \"Id = 1 or ''=''" + tail},
      {"Docs", "Id", "Body -- x", "Refused content field name \"Body -- x" + tail},
      {"Docs /*", "Id", "Body", "Refused table name \"Docs /*" + tail},
      {"Docs", "Id\r\n", "Body", "Refused reference field name \"Id\\x0D\\x0A" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(ErrorOf([&] { session.ReadTextBlob("demo", c.table, c.ref, "1", c.content); }),
              c.error);
  }
  // Nothing cleared the requests between the cases, so a count of 0 covers all of them.
  EXPECT_EQ(server.RequestCount(), 0u);
  // Quoting and qualification of the caller's own stay as they are.
  session.ReadTextBlob("demo", "main.\"My Docs\"", "[Id]", "1", "\"Body\"");
  EXPECT_EQ(server.Requests().at(0).Text("vSQL"),
            "Select \"Body\" from main.\"My Docs\" where [Id] = '1'");
}

}  // namespace
}  // namespace kdx
