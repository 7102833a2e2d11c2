// The statement, catalogue, pump and job exports against the scripted service: the exact
// request of each export, the mapping of its results, the emptying of its outputs, the
// not-connected check and the exceptions it passes through.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/fClientDataModule.h"
#include "contract/operations.h"
#include "contract/types.h"
#include "kdx/KDXServiceIF.h"
#include "support/scripted_server.h"
#include "support/error_of.h"

namespace {

using kdx::testing::ErrorOf;

using kdx::Session;
using kdx::StringList;
using kdx::Variant;
using kdx::VariantType;
using kdx::WideString;
using kdx::testing::RecordedRequest;
using kdx::testing::ScriptedServer;
using namespace std::string_literals;

// The tests script the answers of a ScriptedServer, call the exports, and compare the recorded
// requests, the results and the caller's output arguments with tables of cases. The fixture
// connects a session and then clears the recorded requests, so a test counts only its own;
// scripting an operation again replaces its earlier answer. With BOTH, one table entry runs either
// on a given session or, for a null pointer, on the library-wide free functions. The failure tests
// fill the outputs with stale contents first, so that an emptied output can be told from an
// untouched one.
constexpr const char* kNotConnected = "You have not connected to the database";
// The comparison with this text is exact, including the blank before the line break and the one
// before the question mark.
constexpr const char* kConnectionFailure =
    "Unable to connect to server. \r\nIs the Kedrix Data Service running ?";

// "Method name=text name=text ...": the operation and its values in wire order.
std::string Summary(const RecordedRequest& r) {
  std::string line = r.method;
  // names and texts run in parallel, one entry per value. The names vDataname and vSQL with the
  // texts demo and select 1 give "TestSQL vDataname=demo vSQL=select 1"; an operation without
  // values gives just its name, such as "GetAvailableDatabases".
  for (size_t i = 0; i < r.names.size(); ++i) line += " " + r.names[i] + "=" + r.texts[i];
  return line;
}

// The names of the operation's request values as the contract spells them.
std::vector<std::string> ContractInputs(const std::string& method) {
  const kdx::contract::OperationInfo* op = kdx::contract::FindOperation(method);
  std::vector<std::string> names;
  // An operation unknown to the contract gives an empty list, so a request that carried values
  // then fails the comparison.
  if (!op) return names;
  // Only the parameters with direction In are kept, in the contract's order, so comparing the
  // result with a request checks the order of the values as well as their spelling.
  for (const kdx::contract::ParamInfo& p : op->params)
    if (p.direction == kdx::contract::Dir::In) names.emplace_back(p.name);
  return names;
}

// The output argument that an export empties before its not-connected check.
enum class Output { kNone, kList, kMessage };

// Host outputs with recognisable contents.
struct Outputs {
  StringList list{"stale"};
  WideString message = u"old";
  void Reset() {
    list = {"stale"};
    message = u"old";
  }
  // After a failed call: the export's own output is empty, any other is untouched.
  void ExpectAfterFailure(Output o) const {
    // Both outputs are checked for every case. With kList the list must be empty and the message
    // still "old"; with kMessage it is the other way round; with kNone both keep their contents.
    EXPECT_EQ(list, o == Output::kList ? StringList{} : StringList{"stale"});
    EXPECT_EQ(message, o == Output::kMessage ? WideString{} : WideString{u"old"});
  }
};

// One export called for its failure.
struct FailureCase {
  const char* name;  // the export, or the operation it calls
  Output output;
  // The call takes no arguments, so a case binds its session and output arguments by capture.
  std::function<void()> call;
};

// Answers every operation these exports use with a plain value.
void ScriptDefaults(ScriptedServer& server) {
  // The integers differ between these operations, so an answer taken from the wrong one can be
  // told apart.
  server.On("ExecuteSQL").Answer(3);
  server.On("ExecuteSQLEx").Answer(4);
  server.On("TestSQL").Answer(true);
  server.On("TableExists").Answer(true);
  server.On("GetIntegerFromSQL").Answer(5);
  server.On("GetValueFromSQL").Answer(Variant("v"));
  server.On("GetAvailableDatabases").Answer(std::vector<std::string>{"demo"});
  server.On("GetTableNames").Answer(std::vector<std::string>{"t"});
  server.On("GetProcedureNames").Answer(std::vector<std::string>{"p"});
  server.On("GetViewNames").Answer(std::vector<std::string>{"v"});
  server.On("GetMSCatalogName").Answer(std::u16string(u"cat"));
  server.On("GetStoredProcText").Answer("body");
  server.On("PumpData").Answer(6);
  server.On("ExternalDataInit").Answer(7);
  // There are two values here: the integer becomes the export's return value and the text goes
  // into its message argument.
  server.On("ExternalDataStatus").Answer(1, std::u16string(u"running"));
  server.On("ExternalDataCancel").Answer();
  server.On("BespokeDataInit").Answer(8);
  server.On("BespokeDataStatus").Answer(1, std::u16string(u"running"));
  server.On("BespokeDataCancel").Answer();
}

// A session connected to a scripted service whose connection requests are forgotten.
class ScriptedExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptDefaults(server_);
    // CheckConnection is not scripted above; the server answers it favourably by itself. A failed
    // assertion in SetUp keeps the test body from running without a connection.
    ASSERT_TRUE(session_.Connect(server_.Url()));
    // Connect has already sent two CheckConnection requests, which OnlyRequest would otherwise
    // count.
    server_.ClearRequests();
  }
  // The library-wide session outlives the test, so it is closed here in case the test connected
  // it. session_ goes away with the fixture.
  void TearDown() override { kdx::Disconnect(); }

  // The one request sent since the last ClearRequests.
  RecordedRequest OnlyRequest() {
    std::vector<RecordedRequest> all = server_.Requests();
    // The check does not end the test. Without any request the caller gets an empty one, whose
    // summary matches no case, and front is not called on an empty vector.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.front();
  }

  // Declared before session_ and therefore destroyed after it, so the server exists for as long as
  // the session does.
  ScriptedServer server_;
  Session session_;
};

// Each export sent through a session (s set) or through the library-wide session.
#define BOTH(call)        \
  [](Session* target) {   \
    if (target) {         \
      (void)target->call; \
    } else {              \
      (void)kdx::call;    \
    }                     \
  }

struct RequestCase {
  const char* name;
  // A null session selects the free function of the same name in namespace kdx.
  std::function<void(Session*)> call;
  std::string expected;  // Summary() of the one request
};

// Builds the table once for the two tests that run it. BOTH makes lambdas without captures, so
// they can use the lists and outputs below only because those are static. Its single macro
// parameter can hold a whole call, since the commas between the arguments are enclosed in the
// call's own parentheses.
const std::vector<RequestCase>& RequestCases() {
  static const StringList kDefs{"d1", "d2"};
  static const StringList kSrc{"a", "b", "c"};
  static const StringList kDst{"x", "y"};
  static const StringList kNone;
  // The exports write into these two, but the tests of this table look only at the requests and
  // not at the contents left here.
  static WideString message;
  static StringList names;
  static const std::vector<RequestCase> cases = {
      {"ExecSQL", BOTH(ExecSQL("demo", "update t set a = 1")),
       "ExecuteSQL vDataname=demo vSQL=update t set a = 1"},
      {"ExecSQLRowCount", BOTH(ExecSQLRowCount("demo", "delete from t")),
       "ExecuteSQL vDataname=demo vSQL=delete from t"},
      {"ExecSQLEx",
       BOTH(ExecSQLEx("demo", "insert into t values (:a)", "ins", "auth", 11, 2, kDefs)),
       "ExecuteSQLEx vDataname=demo vSQL=insert into t values (:a) "
       "vQueryFuncs={AuthorityID=11, AuthorityName=auth, Definitions=[d1, d2], IntDBType=2} "
       "vInsertStr=ins"},
      {"ExecSQLEx empty definitions", BOTH(ExecSQLEx("", "", "", "", 0, -1, kNone)),
       "ExecuteSQLEx vDataname= vSQL= "
       "vQueryFuncs={AuthorityID=0, AuthorityName=, Definitions=[], IntDBType=-1} vInsertStr="},
      {"TestSQL", BOTH(TestSQL("demo", "select 1")), "TestSQL vDataname=demo vSQL=select 1"},
      {"TableExists", BOTH(TableExists("demo", "Orders")),
       "TableExists vDataname=demo vTablename=Orders"},
      {"GetIntegerFromSQL", BOTH(GetIntegerFromSQL("demo", "select count(*) from t")),
       "GetIntegerFromSQL vDataname=demo vSQL=select count(*) from t"},
      {"GetValueFromSQL", BOTH(GetValueFromSQL("demo", "select max(a) from t")),
       "GetValueFromSQL vDataname=demo vSQL=select max(a) from t"},
      {"MakeTable", BOTH(MakeTable("demo", "t1", "id integer, name text")),
       "ExecuteSQL vDataname=demo vSQL=create table t1 ( id integer, name text )"},
      {"PrepareTable", BOTH(PrepareTable("demo", "t1", "id integer")),
       "TestSQL vDataname=demo vSQL=create table t1 ( id integer )"},
      {"GetDBNames", BOTH(GetDBNames(names)), "GetAvailableDatabases"},
      {"GetTableNames", BOTH(GetTableNames("demo", names)), "GetTableNames vDataname=demo"},
      {"GetProcedureNames", BOTH(GetProcedureNames("demo", names)),
       "GetProcedureNames vDataname=demo"},
      {"GetViewNames", BOTH(GetViewNames("demo", names)), "GetViewNames vDataname=demo"},
      {"GetMSCatalogName", BOTH(GetMSCatalogName("demo")), "GetMSCatalogName vDataName=demo"},
      {"GetStoredProcText", BOTH(GetStoredProcText("demo", "sp_a")),
       "GetStoredProcText vDataname=demo vStoredprocName=sp_a"},
      {"PumpData", BOTH(PumpData("src", "dst", "select a, b, c from s", "d", kSrc, kDst, 100)),
       "PumpData vSourceDataName=src vDestDataName=dst vSourceDatasetSQL=select a, b, c from s "
       "vDestTableName=d vSourceFields=[a, b, c] vDestFields=[x, y] vLimitRecords=100"},
      {"PumpData empty lists", BOTH(PumpData("", "", "", "", kNone, kNone, 0)),
       "PumpData vSourceDataName= vDestDataName= vSourceDatasetSQL= vDestTableName= "
       "vSourceFields=[] vDestFields=[] vLimitRecords=0"},
      {"PumpData negative limit", BOTH(PumpData("s", "d", "q", "t", kSrc, kSrc, -1)),
       "PumpData vSourceDataName=s vDestDataName=d vSourceDatasetSQL=q vDestTableName=t "
       "vSourceFields=[a, b, c] vDestFields=[a, b, c] vLimitRecords=-1"},
      {"ExternalDataInit", BOTH(ExternalDataInit("demo", "al", "usr", "pw", "req")),
       "ExternalDataInit vDataname=demo vAlias=al vLogin=usr vPassword=pw vDataRequest=req"},
      {"ExternalDataInit empty strings", BOTH(ExternalDataInit("", "", "", "", "")),
       "ExternalDataInit vDataname= vAlias= vLogin= vPassword= vDataRequest="},
      {"ExternalDataStatus", BOTH(ExternalDataStatus(-1, message)), "ExternalDataStatus vID=-1"},
      {"ExternalDataCancel", BOTH(ExternalDataCancel(INT32_MIN)),
       "ExternalDataCancel vID=-2147483648"},
      {"BespokeDataInit", BOTH(BespokeDataInit("TCls", "al", "demo", "conn=1", "req")),
       "BespokeDataInit vClassName=TCls vAlias=al vDataName=demo vConnectionString=conn=1 "
       "vDataRequest=req"},
      {"BespokeDataStatus", BOTH(BespokeDataStatus(0, message)), "BespokeDataStatus vID=0"},
      {"BespokeDataCancel", BOTH(BespokeDataCancel(12345)), "BespokeDataCancel vID=12345"},
  };
  return cases;
}

TEST_F(ScriptedExports, EachExportSendsOneRequestWithItsValuesInWireOrder) {
  for (const RequestCase& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    // The requests of the previous case must go first, since OnlyRequest expects exactly one.
    server_.ClearRequests();
    c.call(&session_);
    RecordedRequest r = OnlyRequest();
    EXPECT_EQ(Summary(r), c.expected);
    EXPECT_EQ(r.interface_name, "KDXDataservice");
    // The expected texts are written by hand, so the names are compared with the contract too. The
    // spelling is not uniform: GetMSCatalogName sends vDataName where most of the others send
    // vDataname.
    EXPECT_EQ(r.names, ContractInputs(r.method));
  }
}

TEST_F(ScriptedExports, FreeFunctionsSendTheSameRequestsThroughTheLibrarySession) {
  // The fixture connected only session_, so the library-wide session needs a Connect of its own.
  // Its probes are dropped by the first ClearRequests in the loop.
  ASSERT_TRUE(kdx::Connect(server_.Url()));
  for (const RequestCase& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // The null pointer takes the kdx:: branch of BOTH. The expected text is the same as for a
    // session, so the two ways may not differ in any value.
    c.call(nullptr);
    EXPECT_EQ(Summary(OnlyRequest()), c.expected);
  }
}

TEST_F(ScriptedExports, TableCreationStatementIsBuiltVerbatim) {
  struct Case {
    std::string table, defs, statement;
  };
  // The statement is "create table ", the table, " ( ", the definitions and " )", with nothing
  // trimmed or quoted. For the table " T x " this gives two blanks before T and two after x, and
  // empty definitions leave two blanks between the parentheses.
  const Case cases[] = {
      {"t", "a int", "create table t ( a int )"},
      {"t", "", "create table t (  )"},
      {" T x ", "  a int ,\tb text  ", "create table  T x  (   a int ,\tb text   )"},
      {"", "", "create table  (  )"},
      {"\"Mixed Case\"", "id integer primary key",
       "create table \"Mixed Case\" ( id integer primary key )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    server_.ClearRequests();
    EXPECT_TRUE(session_.MakeTable("demo", c.table, c.defs));
    EXPECT_TRUE(session_.PrepareTable("demo", c.table, c.defs));
    // No clearing happens between the two calls, so both requests are here in the order they were
    // sent. The exports differ only in the operation: MakeTable executes the statement and
    // PrepareTable has it tested.
    std::vector<RecordedRequest> r = server_.Requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].method, "ExecuteSQL");
    EXPECT_EQ(r[1].method, "TestSQL");
    EXPECT_EQ(r[0].Text("vSQL"), c.statement);
    EXPECT_EQ(r[1].Text("vSQL"), c.statement);
  }
}

TEST_F(ScriptedExports, BooleanExportsReturnTrueWhateverTheServiceAnswers) {
  // The service's integer does not decide the result. Zero, negative numbers and both ends of the
  // range all give true, and a failure reaches the caller only as an exception.
  for (int32_t answer : {0, 1, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(answer);
    server_.On("ExecuteSQL").Answer(answer);
    server_.On("ExecuteSQLEx").Answer(answer);
    server_.On("PumpData").Answer(answer);
    EXPECT_TRUE(session_.ExecSQL("demo", "delete from t"));
    EXPECT_TRUE(session_.ExecSQLEx("demo", "delete from t", "", "", 0, 0, {}));
    EXPECT_TRUE(session_.MakeTable("demo", "t", "a int"));
    EXPECT_TRUE(session_.PumpData("a", "b", "select 1", "t", {}, {}, 0));
  }
}

TEST_F(ScriptedExports, ExecSQLRowCountAnswersTheServicesInteger) {
  // ExecSQLRowCount sends the same ExecuteSQL request as ExecSQL but hands the integer on.
  // Negative values and the limits of the type come back unchanged, neither clamped nor taken for
  // an error.
  for (int32_t answer : {0, 1, 17, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(answer);
    server_.On("ExecuteSQL").Answer(answer);
    EXPECT_EQ(session_.ExecSQLRowCount("demo", "delete from t"), answer);
  }
}

TEST_F(ScriptedExports, PrepareTableAnswersTheVerdictOfTestSQL) {
  for (bool verdict : {false, true}) {
    SCOPED_TRACE(verdict);
    // PrepareTable and TestSQL both end in the TestSQL operation, while TableExists has its own,
    // so both operations get the verdict of this round.
    server_.On("TestSQL").Answer(verdict);
    server_.On("TableExists").Answer(verdict);
    EXPECT_EQ(session_.PrepareTable("demo", "t", "a int"), verdict);
    EXPECT_EQ(session_.TestSQL("demo", "create table t ( a int )"), verdict);
    EXPECT_EQ(session_.TableExists("demo", "t"), verdict);
  }
}

TEST_F(ScriptedExports, ScalarsArePassedOnAsTheyArrive) {
  for (int32_t n : {0, -7, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(n);
    server_.On("GetIntegerFromSQL").Answer(n);
    EXPECT_EQ(session_.GetIntegerFromSQL("demo", "select 1"), n);
  }
  // The values are picked to expose a lossy conversion: 1 << 40 is 1099511627776 and does not fit
  // into 32 bits, the decimal ends in zeros, and null and the default-constructed value are
  // separate entries. The bytes are given with their length, because a string built from the
  // pointer alone would stop at the leading zero and be empty.
  const Variant values[] = {
      Variant::Null(),
      Variant(),
      Variant("text"),
      Variant(std::u16string(u"wide \u00e9")),
      Variant(int32_t{-3}),
      Variant(int64_t{1} << 40),
      Variant(2.5),
      Variant(true),
      Variant::Decimal("-12.3400"),
      Variant::Currency(12345),
      Variant::DateTime(86400000000),
      Variant::Bytes(std::string("\0\1", 2)),
  };
  for (const Variant& v : values) {
    SCOPED_TRACE(kdx::VariantTypeName(v.Type()));
    server_.On("GetValueFromSQL").Answer(v);
    const Variant got = session_.GetValueFromSQL("demo", "select x from t");
    // The type is compared on its own, so that a value arriving as another type is reported as
    // such.
    EXPECT_EQ(got.Type(), v.Type());
    EXPECT_TRUE(got == v);
  }
}

TEST_F(ScriptedExports, TextResultsKeepTheirCharacters) {
  // The stored procedure text is 8-bit text passed on byte for byte.
  const std::string proc = "create procedure p as\r\nselect '\xC3\xA9\xFF';\0tail"s;
  server_.On("GetStoredProcText").Answer(proc);
  EXPECT_EQ(session_.GetStoredProcText("demo", "p"), proc);

  struct Case {
    const char* name;
    std::u16string wide;
    std::string utf8;
  };
  // The wide name is converted from UTF-16 to UTF-8. The surrogate pair of U+1D11E becomes one
  // sequence of four bytes, while a surrogate without its partner becomes the replacement
  // character U+FFFD, EF BF BD, and its neighbours stay. The expected text for that pair is
  // written as two literals because the b would otherwise be read as part of the hexadecimal
  // escape.
  const Case cases[] = {
      {"ascii", u"master", "master"},
      {"empty", u"", ""},
      {"latin and greek", u"Kat\u00e9l\u03a9g", "Kat\xC3\xA9l\xCE\xA9g"},
      {"outside the BMP", u"a\U0001D11Eb",
       "a\xF0\x9D\x84\x9E"
       "b"},
      {"unpaired high surrogate", std::u16string{u'x', char16_t{0xD800}, u'y'}, "x\xEF\xBF\xBDy"},
      {"unpaired low surrogate at the end", std::u16string{u'x', char16_t{0xDC00}},
       "x\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.On("GetMSCatalogName").Answer(c.wide);
    EXPECT_EQ(session_.GetMSCatalogName("demo"), c.utf8);
  }
}

// The four list exports, by the operation each calls.
struct ListExport {
  // The name to script on the server, which can differ from the export's: GetDBNames calls
  // GetAvailableDatabases.
  const char* op;
  std::function<void(Session&, StringList&)> call;
};
const ListExport kListExports[] = {
    {"GetAvailableDatabases", [](Session& s, StringList& l) { s.GetDBNames(l); }},
    {"GetTableNames", [](Session& s, StringList& l) { s.GetTableNames("demo", l); }},
    {"GetProcedureNames", [](Session& s, StringList& l) { s.GetProcedureNames("demo", l); }},
    {"GetViewNames", [](Session& s, StringList& l) { s.GetViewNames("demo", l); }},
};

TEST_F(ScriptedExports, ListsTakeTheServiceNamesInOrderAfterBeingEmptied) {
  struct Answer {
    const char* name;
    // When set, the service sends a null array and not an array without elements. names is empty
    // in that case, as the caller must get an empty list either way.
    bool null;
    std::vector<std::string> names;
  };
  // Order, duplicates, letter case and empty names must all survive, so the export may not sort,
  // merge or skip anything.
  const Answer answers[] = {
      {"order and duplicates", false, {"b", "a", "b", "", "C", "a"}},
      {"one name", false, {"only"}},
      {"empty array", false, {}},
      {"null array", true, {}},
  };
  for (const ListExport& e : kListExports) {
    for (const Answer& a : answers) {
      SCOPED_TRACE(std::string(e.op) + ": " + a.name);
      if (a.null)
        server_.On(e.op).Answer(nullptr);
      else
        server_.On(e.op).Answer(a.names);
      // The entries present before the call must be gone for every answer, the null array
      // included, where there is nothing to put in their place.
      StringList list{"stale", "entries"};
      e.call(session_, list);
      EXPECT_EQ(list, a.names);
    }
  }
}

TEST_F(ScriptedExports, ListsTakeADataNameThatIsAnElementOfTheirOwnList) {
  // GetTableNames(l[0], l): the name is read after the list is emptied. Longer than 15
  // bytes, so that the string lives on the heap and a use after free shows under the
  // sanitizer build.
  const std::string name = "a-data-name-longer-than-fifteen-bytes";
  const std::vector<std::string> answer = {"t1", "t2"};
  // GetDBNames is left out because it takes no data name.
  const ListExport cases[] = {
      {"GetTableNames", [](Session& s, StringList& l) { s.GetTableNames(l[0], l); }},
      {"GetProcedureNames", [](Session& s, StringList& l) { s.GetProcedureNames(l[0], l); }},
      {"GetViewNames", [](Session& s, StringList& l) { s.GetViewNames(l[0], l); }},
  };
  for (const ListExport& e : cases) {
    SCOPED_TRACE(e.op);
    server_.On(e.op).Answer(answer);
    server_.ClearRequests();
    // The first element serves both as the data name and as part of the list to be filled, so
    // emptying the list puts an end to the string that was passed in.
    StringList list{name, "other"};
    e.call(session_, list);
    EXPECT_EQ(list, answer);
    ASSERT_EQ(server_.Requests(e.op).size(), 1u);
    // The request must carry the name as it was before the list was emptied. The list itself now
    // holds the answer, so the copy kept in name is what it is compared with.
    EXPECT_EQ(server_.Requests(e.op).at(0).Text("vDataname"), name);
  }
}

TEST_F(ScriptedExports, ServiceExceptionsPassThroughWithTheirText) {
  const std::string kText = "no such table: missing";
  Outputs out;
  // The first entry is the operation to script, not the export, so ExecuteSQL appears twice, once
  // for ExecSQL and once for ExecSQLRowCount. The calls capture out by reference and therefore see
  // each Reset below.
  const FailureCase cases[] = {
      {"ExecuteSQL", Output::kNone, [&] { session_.ExecSQL("demo", "x"); }},
      {"ExecuteSQL", Output::kNone, [&] { session_.ExecSQLRowCount("demo", "x"); }},
      {"ExecuteSQLEx", Output::kNone,
       [&] { session_.ExecSQLEx("demo", "x", "i", "a", 1, 2, {"d"}); }},
      {"TestSQL", Output::kNone, [&] { session_.TestSQL("demo", "x"); }},
      {"TableExists", Output::kNone, [&] { session_.TableExists("demo", "x"); }},
      {"GetIntegerFromSQL", Output::kNone, [&] { session_.GetIntegerFromSQL("demo", "x"); }},
      {"GetValueFromSQL", Output::kNone, [&] { session_.GetValueFromSQL("demo", "x"); }},
      {"GetAvailableDatabases", Output::kList, [&] { session_.GetDBNames(out.list); }},
      {"GetTableNames", Output::kList, [&] { session_.GetTableNames("demo", out.list); }},
      {"GetProcedureNames", Output::kList, [&] { session_.GetProcedureNames("demo", out.list); }},
      {"GetViewNames", Output::kList, [&] { session_.GetViewNames("demo", out.list); }},
      {"GetMSCatalogName", Output::kNone, [&] { session_.GetMSCatalogName("demo"); }},
      {"GetStoredProcText", Output::kNone, [&] { session_.GetStoredProcText("demo", "p"); }},
      {"PumpData", Output::kNone, [&] { session_.PumpData("a", "b", "q", "t", {"f"}, {"g"}, 1); }},
      {"ExternalDataInit", Output::kNone,
       [&] { session_.ExternalDataInit("d", "a", "l", "p", "r"); }},
      {"ExternalDataStatus", Output::kMessage,
       [&] { session_.ExternalDataStatus(1, out.message); }},
      {"ExternalDataCancel", Output::kNone, [&] { session_.ExternalDataCancel(1); }},
      {"BespokeDataInit", Output::kNone,
       [&] { session_.BespokeDataInit("c", "a", "d", "s", "r"); }},
      {"BespokeDataStatus", Output::kMessage, [&] { session_.BespokeDataStatus(1, out.message); }},
      {"BespokeDataCancel", Output::kNone, [&] { session_.BespokeDataCancel(1); }},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // MakeTable and PrepareTable share ExecuteSQL and TestSQL; checked below.
    server_.On(c.name).Raise("EDatabaseError", kText);
    // The outputs are refilled before every call. Otherwise a list emptied by one failure would
    // still be empty at the next check, and an export that no longer empties it would pass.
    out.Reset();
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const kdx::ServerException& e) {
      // The client puts a fixed prefix before the service's text, and the class name is kept apart
      // from it. For this case the whole text is "An exception was raised on the server: no such
      // table: missing".
      EXPECT_EQ(std::string(e.what()), "An exception was raised on the server: " + kText);
      EXPECT_EQ(e.ClassName(), "EDatabaseError");
    }
    // The output was emptied before the request went out, so a failure never leaves the caller
    // with results from an earlier call.
    out.ExpectAfterFailure(c.output);

    // A transport failure passes through as the transport raised it.
    server_.On(c.name).HttpError(503, "busy");
    out.Reset();
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const kdx::TransportException& e) {
      // The status is available as a number as well as in the text, where the reason phrase and
      // the scripted body follow it.
      EXPECT_EQ(e.HttpStatus(), 503);
      EXPECT_EQ(std::string(e.what()), "HTTP 503 Service Unavailable: busy");
    }
    out.ExpectAfterFailure(c.output);
  }
  // Each table entry scripted its operation anew and left the HTTP error in place, so both
  // operations need their exception again.
  server_.On("ExecuteSQL").Raise("EDatabaseError", "syntax error");
  server_.On("TestSQL").Raise("EDatabaseError", "syntax error");
  EXPECT_EQ(ErrorOf([&] { session_.MakeTable("demo", "t", "("); }),
            "An exception was raised on the server: syntax error");
  EXPECT_EQ(ErrorOf([&] { session_.PrepareTable("demo", "t", "("); }),
            "An exception was raised on the server: syntax error");
}

TEST_F(ScriptedExports, JobPollsReplaceTheMessageOutput) {
  struct Case {
    const char* op;
    std::function<int32_t(Session&, int32_t, WideString&)> poll;
  };
  const Case cases[] = {
      {"ExternalDataStatus",
       [](Session& s, int32_t id, WideString& m) { return s.ExternalDataStatus(id, m); }},
      {"BespokeDataStatus",
       [](Session& s, int32_t id, WideString& m) { return s.BespokeDataStatus(id, m); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // The contents are not empty beforehand, so that an export that appended to the message would
    // be noticed.
    WideString message = u"left over from an earlier poll";
    // The first value is the result of the poll and the second the new message, so this must give
    // 2 and the text with its character outside ASCII intact.
    server_.On(c.op).Answer(2, std::u16string(u"done: 10 rows \u2713"));
    EXPECT_EQ(c.poll(session_, 42, message), 2);
    EXPECT_EQ(message, u"done: 10 rows \u2713");

    // An empty message also replaces the earlier one, and a negative status is returned as it is
    // and not turned into an exception.
    server_.On(c.op).Answer(-1, std::u16string());
    EXPECT_EQ(c.poll(session_, 42, message), -1);
    EXPECT_EQ(message, u"");
  }
  // Both integers are handed to the caller as they arrive: -5 and 0 do not count as failures in
  // the export.
  server_.On("ExternalDataInit").Answer(-5);
  server_.On("BespokeDataInit").Answer(0);
  EXPECT_EQ(session_.ExternalDataInit("d", "a", "l", "p", "r"), -5);
  EXPECT_EQ(session_.BespokeDataInit("c", "a", "d", "s", "r"), 0);
}

TEST_F(ScriptedExports, FirstUseOfTheLinkFailsWithTheConnectionFailure) {
  // A module without a link: the URL is rejected before anything is sent, so the module
  // keeps the initial target, here the scripted service whose probe raises.
  struct Restore {
    // The settings are saved on construction and restored by the destructor, so they come back
    // even when a failed assertion returns early from the test body.
    kdx::TransportSettings saved = kdx::InitialSettings();
    ~Restore() { kdx::SetInitialSettings(saved); }
  } restore;
  kdx::TransportSettings settings = restore.saved;
  settings.target_url = server_.Url();
  // This must happen before the sessions below are connected, because a module takes the stored
  // settings when it is created.
  kdx::SetInitialSettings(settings);
  // The fixture's session already has its link and is not affected. Only the new modules below run
  // into this answer.
  server_.On("CheckConnection").Raise("EDatabaseError", "down");

  Outputs out;
  struct SessionCase {
    const char* name;
    Output output;
    // The session is a parameter because every case runs on a new one. After a failed probe the
    // link stays stored, so a second export on the same session would no longer take this path.
    std::function<void(Session&)> call;
  };
  const SessionCase cases[] = {
      {"ExecSQL", Output::kNone, [](Session& s) { s.ExecSQL("demo", "x"); }},
      {"ExecSQLRowCount", Output::kNone, [](Session& s) { s.ExecSQLRowCount("demo", "x"); }},
      {"ExecSQLEx", Output::kNone,
       [](Session& s) { s.ExecSQLEx("demo", "x", "", "", 0, 0, {"d"}); }},
      {"PrepareTable", Output::kNone, [](Session& s) { s.PrepareTable("demo", "t", "a int"); }},
      {"GetTableNames", Output::kList, [&](Session& s) { s.GetTableNames("demo", out.list); }},
      {"GetViewNames", Output::kList, [&](Session& s) { s.GetViewNames("demo", out.list); }},
      {"GetMSCatalogName", Output::kNone, [](Session& s) { s.GetMSCatalogName("demo"); }},
      {"PumpData", Output::kNone, [](Session& s) { s.PumpData("a", "b", "q", "t", {"f"}, {}, 1); }},
      {"BespokeDataStatus", Output::kMessage,
       [&](Session& s) { s.BespokeDataStatus(3, out.message); }},
      {"ExternalDataCancel", Output::kNone, [](Session& s) { s.ExternalDataCancel(3); }},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session fresh;
    // The rejected URL still leaves a module behind, so the session passes the not-connected
    // check, but it has no link yet. That is the state this test needs.
    EXPECT_EQ(ErrorOf([&] { fresh.Connect("ftp://not-http"); }), "Invalid URL format");
    // Drops the probe recorded for the previous case, so that the count below is that of one
    // export.
    server_.ClearRequests();
    out.Reset();
    // The export itself sets up the missing link, so the caller sees the general connection text
    // and not the "down" raised by the service.
    EXPECT_EQ(ErrorOf([&] { c.call(fresh); }), kConnectionFailure);
    // The output is emptied although the operation was never sent, which shows that the emptying
    // comes before the link is set up.
    out.ExpectAfterFailure(c.output);
    // The probe alone reached the service; the operation was never sent.
    std::vector<RecordedRequest> sent = server_.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "CheckConnection");
  }
}

// Every export that runs the not-connected check, with the outputs it empties first.
TEST(StatementExports, NotConnectedFailsBeforeAnythingIsSent) {
  ScriptedServer server;
  ScriptDefaults(server);
  Outputs out;
  // Never connected, disconnected after a connection, and the library-wide session.
  Session never;
  Session closed;
  // This connection sends requests of its own, so it is made and closed before ClearRequests; the
  // zero at the end then covers the exports alone.
  ASSERT_TRUE(closed.Connect(server.Url()));
  closed.Disconnect();
  // Puts the library-wide session into the disconnected state whatever happened before; without a
  // module the call does nothing.
  kdx::Disconnect();
  server.ClearRequests();
  // The null pointer stands for the library-wide session, as it does in BOTH. The cast gives the
  // braced list a single element type.
  for (Session* s : {&never, &closed, static_cast<Session*>(nullptr)}) {
    // The table is built anew in each round, because its calls capture the current session
    // pointer. The exports with an output argument are written out without BOTH, whose lambda
    // captures nothing and so could not reach the local out.
    const FailureCase cases[] = {
        {"ExecSQL", Output::kNone, [s] { BOTH(ExecSQL("demo", "x"))
                                         (s); }},
        {"ExecSQLRowCount", Output::kNone, [s] { BOTH(ExecSQLRowCount("demo", "x"))
                                                 (s); }},
        {"ExecSQLEx", Output::kNone,
         [s] { BOTH(ExecSQLEx("demo", "x", "i", "a", 1, 2, {"d"}))
               (s); }},
        {"TestSQL", Output::kNone, [s] { BOTH(TestSQL("demo", "x"))
                                         (s); }},
        {"TableExists", Output::kNone, [s] { BOTH(TableExists("demo", "t"))
                                             (s); }},
        {"GetIntegerFromSQL", Output::kNone, [s] { BOTH(GetIntegerFromSQL("demo", "x"))
                                                   (s); }},
        {"GetValueFromSQL", Output::kNone, [s] { BOTH(GetValueFromSQL("demo", "x"))
                                                 (s); }},
        {"MakeTable", Output::kNone, [s] { BOTH(MakeTable("demo", "t", "a int"))
                                           (s); }},
        {"PrepareTable", Output::kNone, [s] { BOTH(PrepareTable("demo", "t", "a int"))
                                              (s); }},
        {"GetMSCatalogName", Output::kNone, [s] { BOTH(GetMSCatalogName("demo"))
                                                  (s); }},
        {"GetStoredProcText", Output::kNone, [s] { BOTH(GetStoredProcText("demo", "p"))
                                                   (s); }},
        {"PumpData", Output::kNone,
         [s] { BOTH(PumpData("a", "b", "q", "t", {"f"}, {"g"}, 1))
               (s); }},
        {"ExternalDataInit", Output::kNone,
         [s] { BOTH(ExternalDataInit("d", "a", "l", "p", "r"))
               (s); }},
        {"ExternalDataCancel", Output::kNone, [s] { BOTH(ExternalDataCancel(1))
                                                    (s); }},
        {"BespokeDataInit", Output::kNone,
         [s] { BOTH(BespokeDataInit("c", "a", "d", "s", "r"))
               (s); }},
        {"BespokeDataCancel", Output::kNone, [s] { BOTH(BespokeDataCancel(1))
                                                   (s); }},
        {"GetDBNames", Output::kList,
         [&, s] { s ? s->GetDBNames(out.list) : kdx::GetDBNames(out.list); }},
        {"GetTableNames", Output::kList,
         [&, s] { s ? s->GetTableNames("demo", out.list) : kdx::GetTableNames("demo", out.list); }},
        {"GetProcedureNames", Output::kList,
         [&, s] {
           s ? s->GetProcedureNames("demo", out.list) : kdx::GetProcedureNames("demo", out.list);
         }},
        {"GetViewNames", Output::kList,
         [&, s] { s ? s->GetViewNames("demo", out.list) : kdx::GetViewNames("demo", out.list); }},
        {"ExternalDataStatus", Output::kMessage,
         [&, s] {
           // Both branches are cast to void because the returned status does not matter here; only
           // the exception and the message are checked.
           s ? (void)s->ExternalDataStatus(1, out.message)
             : (void)kdx::ExternalDataStatus(1, out.message);
         }},
        {"BespokeDataStatus", Output::kMessage,
         [&, s] {
           s ? (void)s->BespokeDataStatus(1, out.message)
             : (void)kdx::BespokeDataStatus(1, out.message);
         }},
    };
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (s == &never    ? " (never connected)"
                                          : s == &closed ? " (disconnected)"
                                                         : " (library session)"));
      out.Reset();
      // The check comes before any link setup, so this text appears and not the connection
      // failure, even for the session that was connected once.
      EXPECT_EQ(ErrorOf(c.call), kNotConnected);
      // A list or message is empty even in this case, so the emptying precedes the not-connected
      // check as well.
      out.ExpectAfterFailure(c.output);
    }
  }
  // Counted once for all rounds: 22 exports on 3 sessions make 66 calls, and none of them may have
  // reached the server.
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace
