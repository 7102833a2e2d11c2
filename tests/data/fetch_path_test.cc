// The fetch path's components (data table, remote data adapter, binary streamer) against an
// in-process loopback service: what the data call sends, how a result is loaded, and how
// each failure of the open leaves the table and the parameters.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/KDXDataServerLib_Intf.h"
#include "contract/operations.h"
#include "data/bin_adapter.h"
#include "data/client_dataset_impl.h"
#include "data/data_table.h"
#include "data/remote_data_adapter.h"
#include "kdx/exception.h"
#include "support/error_of.h"
#include "transport/channel.h"
#include "wire/dataset_stream.h"
#include "wire/envelope.h"
#include "wire/message.h"

namespace kdx::data {
namespace {

using wire::StreamFieldType;

// Both ends of the loopback use this one key, so each can open what the other has sealed.
constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF";

// A channel whose exchange is answered in process: it opens the request envelope as a
// service would, keeps the request message, and seals what the handler answers.
class LoopbackChannel : public transport::IROTransportChannel {
 public:
  using Handler = std::function<std::string(const wire::MessageHeader&, wire::Reader&)>;

  // The base class gets the keys for the calling side, and service_ holds a second codec for the
  // answering side. Both use the same keys and default options, without which the envelopes would
  // not match.
  explicit LoopbackChannel(Handler handler)
      : IROTransportChannel(Keys(), wire::EnvelopeOptions{}),
        service_(Keys(), wire::EnvelopeOptions{}),
        handler_(std::move(handler)) {}

  // The opened request messages, header included, in the order sent. Tests count them to see
  // whether a fetch really took place.
  std::vector<std::string> requests;

 protected:
  // Plays the service's part of one exchange. The request is recorded before the handler runs, so
  // it is kept even if the handler throws. The header is read here, so the handler's reader
  // already stands on the first parameter.
  void Exchange(std::string_view request_body, std::string& response_body) override {
    std::string message = service_.Open(request_body);
    requests.push_back(message);
    wire::Reader r(message);
    wire::MessageHeader h = wire::ReadMessageHeader(r);
    service_.Seal(handler_(h, r), response_body);
  }

 private:
  // Has to be static, because it is called for the base class's constructor argument, before this
  // object exists. The keys are built once and shared by all channels of the program.
  static std::shared_ptr<const wire::EnvelopeKeys> Keys() {
    static auto keys = std::make_shared<const wire::EnvelopeKeys>(kKey);
    return keys;
  }
  wire::EnvelopeCodec service_;
  Handler handler_;
};

// Builds a response that repeats the request's interface and method names. An empty optional as
// the stream gives a null result, which is not the same as a stream of no bytes.
std::string BinaryAnswer(const wire::MessageHeader& h, const wire::Binary& stream) {
  std::string out;
  wire::Writer w(out);
  wire::WriteMessageHeader(w, wire::MessageKind::Response, h.interface_name, h.method_name);
  w.Binary(stream);
  return out;
}

// Builds a complete stream that holds one dataset. The callback writes just the rows; the calls
// around it must stay in this order. The default name is the one the tables look for, and a case
// below passes another to make the lookup fail.
std::string Stream(const std::vector<wire::StreamField>& fields,
                   const std::function<void(wire::DatasetStreamWriter&)>& rows,
                   const std::string& name = "DynamicDataset") {
  std::string out;
  wire::DatasetStreamWriter w(out);
  w.BeginDataset(name, fields);
  rows(w);
  w.EndDataset();
  w.Finish();
  return out;
}

// Two columns, two rows: (1, "one"), (null, "two").
std::string TwoRows() {
  return Stream(
      {{"ID", StreamFieldType::AutoInc, 0, true}, {"Name", StreamFieldType::String, 20, false}},
      [](wire::DatasetStreamWriter& w) {
        // Values carry no field names, so they must follow the order of the field list, and Null
        // takes the place of a value. ID is marked as required, but a null in it is still loaded.
        w.BeginRow();
        w.Int32(1);
        w.String("one");
        w.BeginRow();
        w.Null();
        w.String("two");
      });
}

// The values of a GetDataAndSchema(Ex) request after its header.
struct DataRequest {
  // query_funcs stays null for the plain method, which has no such parameter.
  std::string method, data_name, sql;
  int32_t max_rows = 0;
  std::unique_ptr<contract::kdxQueryFuncs> query_funcs;
};

// Reads the values in the order in which the operation declares its parameters. ExpectEnd makes a
// request with extra values fail, so the tests also notice a parameter too many.
DataRequest Decode(const std::string& message) {
  wire::Reader r(message);
  wire::MessageHeader h = wire::ReadMessageHeader(r);
  DataRequest d;
  d.method = h.method_name;
  EXPECT_EQ(h.interface_name, "KDXDataservice");
  d.data_name = r.String();
  d.sql = r.String();
  d.max_rows = r.Int32();
  if (h.method_name == "GetDataAndSchemaEx") d.query_funcs = contract::ReadQueryFuncs(r);
  r.ExpectEnd();
  return d;
}

using kdx::testing::ErrorOf;

class FetchPath : public ::testing::Test {
 protected:
  // The adapters already exist here, made by the member initializers below, so the tables can be
  // tied to them before each test.
  void SetUp() override {
    table.RemoteDataAdapter = adapter.get();
    table_ex.RemoteDataAdapter = adapter_ex.get();
  }

  // Has to be called before each fetch, because an open sets the parameters back to null whether
  // it succeeds or fails.
  void SetParams(TDARemoteDataAdapter& a, const std::string& sql, int32_t max_rows = -1) {
    a.GetDataCall.ParamByName("vDataName").SetAsString("demo");
    a.GetDataCall.ParamByName("vSQL").SetAsString(sql);
    a.GetDataCall.ParamByName("vMaxRows").SetAsInteger(max_rows);
  }
  // Close, clear, set, open: the callers' sequence.
  void Fetch(const std::string& sql = "select 1", int32_t max_rows = -1) {
    // The table must be closed first, because Open does nothing on an open table. The fields are
    // cleared so that the open creates them anew from the streamed schema; fields left in place
    // would be kept and matched by name.
    table.Close();
    table.Fields().Clear();
    SetParams(*adapter, sql, max_rows);
    table.Open();
  }
  // Covers the whole list, including the result, so it also shows that the received stream is not
  // held on to after the load.
  static bool AllNull(const TDARemoteDataAdapter& a) {
    for (const auto& p : a.GetDataCall.Params)
      if (!p.IsNull()) return false;
    return true;
  }

  // The answer to the next request. The channel calls it through this member each time, so a test
  // can assign another function between two fetches without a new channel.
  std::function<std::string(const wire::MessageHeader&, wire::Reader&)> answer =
      [](const wire::MessageHeader& h, wire::Reader&) { return BinaryAnswer(h, TwoRows()); };
  LoopbackChannel channel{
      [this](const wire::MessageHeader& h, wire::Reader& r) { return answer(h, r); }};
  contract::TROBinMessage message;
  // The service works on the fixture's message and channel, and the adapters point to the service
  // and the streamer. The members must therefore stay in this order, with those referred to
  // declared first and destroyed last.
  TRORemoteService service{"KDXDataservice", message, channel};
  TDABINAdapter streamer;
  TDACDSDataTable table{"DTGetDataset"};
  TDACDSDataTable table_ex{"DTGetDatasetEx"};
  std::unique_ptr<TDARemoteDataAdapter> adapter =
      TDARemoteDataAdapter::Create(FetchPathKind::Plain, &service, &streamer);
  std::unique_ptr<TDARemoteDataAdapter> adapter_ex =
      TDARemoteDataAdapter::Create(FetchPathKind::Extended, &service, &streamer);
};

TEST_F(FetchPath, DataCallListsMatchTheOperations) {
  // Each list is its operation's entry of the contract table: "Result" first with the result
  // type, then every parameter in declared order, with its exact name, as an input.
  auto data_type = [](contract::CT type) {
    // Maps a contract type to the parameter type expected for it. The default branch records a
    // failure and then falls back to a string, so the test goes on and can report further
    // differences.
    switch (type) {
      case contract::CT::String:
        return TRODataType::rtString;
      case contract::CT::Integer:
        return TRODataType::rtInteger;
      case contract::CT::Binary:
        return TRODataType::rtBinary;
      case contract::CT::kdxQueryFuncs:
        return TRODataType::rtUserDefined;
      default:
        ADD_FAILURE() << "unexpected type " << contract::TypeName(type);
    }
    return TRODataType::rtString;
  };
  for (const TDARemoteDataAdapter* a : {adapter.get(), adapter_ex.get()}) {
    const TDARemoteRequest& call = a->GetDataCall;
    SCOPED_TRACE(call.MethodName);
    const contract::OperationInfo* op = contract::FindOperation(call.MethodName);
    ASSERT_NE(op, nullptr);
    // The list is one longer than the operation's parameters, because the result comes first.
    // Hence the i + 1 below.
    ASSERT_EQ(call.Params.size(), op->params.size() + 1);
    EXPECT_EQ(call.Params[0].Name(), "Result");
    EXPECT_EQ(call.Params[0].DataType(), data_type(op->result));
    EXPECT_EQ(call.Params[0].Flag(), TRODataParamFlag::fResult);
    for (size_t i = 0; i < op->params.size(); ++i) {
      const TDARemoteRequestParam& p = call.Params[i + 1];
      SCOPED_TRACE(p.Name());
      EXPECT_EQ(p.Name(), op->params[i].name);
      EXPECT_EQ(p.DataType(), data_type(op->params[i].type));
      EXPECT_EQ(p.Flag(), TRODataParamFlag::fIn);
      // The type name is filled in just for the user-defined parameter; the simple types must
      // leave it empty.
      EXPECT_EQ(p.TypeName(), p.DataType() == TRODataType::rtUserDefined
                                  ? contract::TypeName(op->params[i].type)
                                  : "");
    }
    for (const TDARemoteRequestParam& p : call.Params) EXPECT_TRUE(p.IsNull()) << p.Name();
    EXPECT_EQ(call.IncomingDataParameter, "Result");
    EXPECT_EQ(call.RemoteService, &service);
    EXPECT_FALSE(call.Default);
  }
  EXPECT_EQ(adapter->GetDataCall.MethodName, "GetDataAndSchema");
  EXPECT_EQ(adapter_ex->GetDataCall.MethodName, "GetDataAndSchemaEx");
  EXPECT_EQ(adapter_ex->GetDataCall.Params.back().TypeName(), "kdxQueryFuncs");
}

TEST_F(FetchPath, ParameterLookupIgnoresLetterCaseAndFailsForUnknownNames) {
  TDARemoteRequest& call = adapter->GetDataCall;
  // Comparing addresses shows that the lookup returns the list's own parameter and not a copy, so
  // values set through it are the ones sent. Index 0 is the result.
  EXPECT_EQ(&call.ParamByName("vDataName"), &call.Params[1]);
  EXPECT_EQ(&call.ParamByName("VSQL"), &call.Params[2]);
  EXPECT_EQ(ErrorOf([&] { call.ParamByName("vQueryFuncs"); }),
            "Parameter \"vQueryFuncs\" not found");
}

TEST_F(FetchPath, SendsTheListsInputsInOrderAndLoadsTheRows) {
  Fetch("select * from t", 7);
  ASSERT_EQ(channel.requests.size(), 1u);
  DataRequest r = Decode(channel.requests[0]);
  EXPECT_EQ(r.method, "GetDataAndSchema");
  EXPECT_EQ(r.data_name, "demo");
  EXPECT_EQ(r.sql, "select * from t");
  EXPECT_EQ(r.max_rows, 7);

  ASSERT_TRUE(table.Active());
  EXPECT_TRUE(AllNull(*adapter));
  EXPECT_EQ(message.request_size(), 0u) << "the message is released after the fetch";

  // Fields: the schema, without RecID; the dataset: RecID first, then the schema.
  ASSERT_EQ(table.Fields().Count(), 2);
  EXPECT_EQ(table.Fields()[0].DataType(), FieldType::Integer) << "AutoInc becomes Integer";
  EXPECT_TRUE(table.Fields()[0].Required());
  EXPECT_EQ(table.Fields()[1].Size(), 20);
  EXPECT_EQ(table.Fields().FindField("recid"), nullptr);
  const ClientDataSet& ds = table.Dataset();
  ASSERT_EQ(ds.FieldCount(), 3);
  EXPECT_EQ(ds.FieldDefAt(0).name, "RecID");
  EXPECT_EQ(ds.FieldDefAt(0).type, FieldType::Integer);
  EXPECT_EQ(ds.FieldDefAt(1).name, "ID");
  EXPECT_EQ(ds.FieldDefAt(2).name, "Name");
  EXPECT_EQ(ds.RecordCount(), 2);

  EXPECT_FALSE(table.Eof());
  // RecID is not streamed; loading numbers the rows from 1.
  EXPECT_EQ(ds.Value(0).ToInt64(), 1);
  // The fields read the dataset's current row, so the same lookups give the second row's values
  // after Next.
  EXPECT_EQ(table.Fields().FieldByName("id").AsString(), "1");
  EXPECT_EQ(table.Fields().FieldByName("NAME").AsString(), "one");
  table.Next();
  EXPECT_EQ(ds.Value(0).ToInt64(), 2);
  EXPECT_TRUE(table.Fields().FieldByName("ID").IsNull());
  // A null reads as an empty text, so telling it from an empty string takes IsNull.
  EXPECT_EQ(table.Fields().FieldByName("ID").AsString(), "");
  EXPECT_EQ(table.Fields().FieldByName("Name").AsString(), "two");
  table.Next();
  EXPECT_TRUE(table.Eof());
  EXPECT_EQ(ErrorOf([&] { table.Fields().FieldByName("Other"); }), "Field 'Other' not found");
}

TEST_F(FetchPath, ExtendedPathSendsTheQueryFunctionRecord) {
  // Sends an empty list and one with an empty string in the middle. Both must arrive as they are:
  // the empty string may not be dropped, nor the empty list turn into something else.
  for (const std::vector<std::string>& defs :
       {std::vector<std::string>{}, std::vector<std::string>{"a=1", "", "b"}}) {
    SCOPED_TRACE(defs.size());
    // The table and the channel are used for both lists, so the first request has to go before the
    // count is checked.
    channel.requests.clear();
    contract::kdxQueryFuncs q;
    q.AuthorityName = "auth";
    q.AuthorityID = -3;
    q.IntDBType = 2;
    q.SetDefinitions(contract::TDAStringArray::From(defs));
    table_ex.Close();
    table_ex.Fields().Clear();
    SetParams(*adapter_ex, "select 2");
    // The parameter refers to the local record, which must therefore live until Open returns.
    // Afterwards the parameter is null again, so q may go out of scope at the end of the round.
    adapter_ex->GetDataCall.ParamByName("vQUERYFUNCS").SetAsComplexObject(&q);
    table_ex.Open();

    ASSERT_EQ(channel.requests.size(), 1u);
    DataRequest r = Decode(channel.requests[0]);
    EXPECT_EQ(r.method, "GetDataAndSchemaEx");
    EXPECT_EQ(r.max_rows, -1);
    ASSERT_NE(r.query_funcs, nullptr);
    EXPECT_EQ(r.query_funcs->AuthorityName, "auth");
    EXPECT_EQ(r.query_funcs->AuthorityID, -3);
    EXPECT_EQ(r.query_funcs->IntDBType, 2);
    EXPECT_EQ(r.query_funcs->Definitions().ToVector(), defs);
    EXPECT_TRUE(AllNull(*adapter_ex)) << "the record is no longer referred to";
  }
}

TEST_F(FetchPath, OpenOfAnOpenTableFetchesNothing) {
  Fetch();
  // Sets new parameters without closing the table. Open then returns without a request, so the
  // count stays at the one from the first fetch.
  SetParams(*adapter, "select other");
  table.Open();
  EXPECT_EQ(channel.requests.size(), 1u);
}

TEST_F(FetchPath, ResultWithoutRowsOpensAtEndOfData) {
  answer = [](const wire::MessageHeader& h, wire::Reader&) {
    return BinaryAnswer(
        h, Stream({{"a", StreamFieldType::Float, 0, false}}, [](wire::DatasetStreamWriter&) {}));
  };
  Fetch();
  EXPECT_TRUE(table.Active());
  EXPECT_TRUE(table.Eof());
  // The schema alone is enough to build the dataset: one streamed column and RecID.
  EXPECT_EQ(table.Dataset().FieldCount(), 2);
  EXPECT_EQ(table.Dataset().RecordCount(), 0);
}

TEST_F(FetchPath, SecondResultsColumnsReplaceTheFirsts) {
  Fetch();
  answer = [](const wire::MessageHeader& h, wire::Reader&) {
    return BinaryAnswer(h, Stream({{"when", StreamFieldType::DateTime, 0, false}},
                                  [](wire::DatasetStreamWriter& w) {
                                    w.BeginRow();
                                    // Date values travel as microseconds from the start of 1970,
                                    // so 0 is midnight of that day.
                                    w.Int64(0);
                                  }));
  };
  Fetch();
  // Fetch cleared the fields of the first result, so neither ID nor Name may be left beside the
  // new column.
  ASSERT_EQ(table.Fields().Count(), 1);
  EXPECT_EQ(table.Fields()[0].Name(), "when");
  EXPECT_EQ(table.Fields()[0].AsString(), "1970-01-01 00:00:00");
}

// Without clearing the fields, the table keeps them and takes the streamed columns by
// name; a type that differs is refused rather than misread.
TEST_F(FetchPath, KeptFieldsTakeTheirColumnsByName) {
  Fetch();
  // Closes without clearing, so the fields ID and Name of the first result remain for the next
  // open.
  table.Close();
  answer = [](const wire::MessageHeader& h, wire::Reader&) {
    // The stream leaves out ID, brings an unknown column first and spells Name differently. The
    // unknown value must still be read past, or the text for Name would come from the wrong place.
    return BinaryAnswer(h, Stream({{"extra", StreamFieldType::Memo, 0, false},
                                   {"name", StreamFieldType::String, 0, false}},
                                  [](wire::DatasetStreamWriter& w) {
                                    w.BeginRow();
                                    w.String("skipped");
                                    w.String("kept");
                                  }));
  };
  SetParams(*adapter, "x");
  table.Open();
  ASSERT_EQ(table.Fields().Count(), 2);
  // The first result had 1 in this field, so null shows that nothing is carried over when the
  // stream lacks the column.
  EXPECT_TRUE(table.Fields().FieldByName("ID").IsNull());
  EXPECT_EQ(table.Fields().FieldByName("Name").AsString(), "kept");

  table.Close();
  answer = [](const wire::MessageHeader& h, wire::Reader&) {
    // The kept field ID is an Integer, made from the AutoInc column. The stream has no rows, so
    // the difference is found from the schema alone, before a value is read.
    return BinaryAnswer(
        h, Stream({{"ID", StreamFieldType::String, 0, false}}, [](wire::DatasetStreamWriter&) {}));
  };
  SetParams(*adapter, "x");
  EXPECT_EQ(ErrorOf([&] { table.Open(); }),
            "Field 'ID' is Integer in the table but String in the data stream");
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(table.Fields().Count(), 2) << "kept fields stay after a failed open";
}

// Every failure of the open: its text, the table closed, the parameters null and the
// message released.
TEST_F(FetchPath, FailedOpenLeavesTheTableClosedAndTheParametersNull) {
  std::string cut = TwoRows();
  // Takes off one byte that follows the last value and two of the three letters of "two". The last
  // value then claims 3 bytes where 1 remains, as the expected error says.
  cut.resize(cut.size() - 3);
  // These answers need nothing but the header; the loop below wraps each one to fit the fixture's
  // handler.
  struct Case {
    const char* what;
    std::function<std::string(const wire::MessageHeader&)> answer;
    std::string error;
  };
  // The cases follow a result on its way in: the message itself, whether a stream is there, its
  // opening text, the dataset's name, its columns and its values. A null result and a stream of no
  // bytes get different errors, since the second does exist but lacks the opening text.
  const std::vector<Case> cases = {
      {"null result", [](const wire::MessageHeader& h) { return BinaryAnswer(h, std::nullopt); },
       "GetDataAndSchema returned no data stream in \"Result\""},
      {"not DABIN100",
       [](const wire::MessageHeader& h) { return BinaryAnswer(h, std::string("DABIN099....")); },
       "Invalid data stream: it does not begin with \"DABIN100\""},
      {"empty stream", [](const wire::MessageHeader& h) { return BinaryAnswer(h, std::string()); },
       "Invalid data stream: it does not begin with \"DABIN100\""},
      {"other dataset name",
       [](const wire::MessageHeader& h) {
         // The stream is well formed and just carries another name, so the failure comes from the
         // lookup of the dataset.
         return BinaryAnswer(h, Stream(
                                    {{"a", StreamFieldType::Integer, 0, false}},
                                    [](wire::DatasetStreamWriter&) {}, "Other"));
       },
       "Dataset \"DynamicDataset\" not found in the data stream"},
      {"cut stream", [cut](const wire::MessageHeader& h) { return BinaryAnswer(h, cut); },
       "Malformed data: field value of 3 exceeds the remaining 1 bytes at offset 75"},
      {"duplicate column names",
       [](const wire::MessageHeader& h) {
         // The names differ in letter case alone, which counts as a duplicate, as it does when a
         // dataset is created directly.
         return BinaryAnswer(h, Stream({{"a", StreamFieldType::Integer, 0, false},
                                        {"A", StreamFieldType::Integer, 0, false}},
                                       [](wire::DatasetStreamWriter&) {}));
       },
       "Duplicate field name 'A'"},
      {"server exception",
       [](const wire::MessageHeader& h) {
         // The answer is an exception message in place of a result. Its text reaches the caller
         // behind a fixed opening, and the exception's class name is not part of it.
         return wire::EncodeExceptionMessage(h.interface_name, h.method_name, "EDatabaseError",
                                             "no such table: t");
       },
       "An exception was raised on the server: no such table: t"},
      {"extra bytes after the result",
       [](const wire::MessageHeader& h) { return BinaryAnswer(h, TwoRows()) + "x"; },
       "Malformed data: answer has 1 trailing bytes at offset 134"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fetch();  // a good result first: the failure must also drop it
    // Holding the case by reference is enough, because the list outlives the fetch and the answer
    // is replaced at the end of the round.
    answer = [&c](const wire::MessageHeader& h, wire::Reader&) { return c.answer(h); };
    EXPECT_EQ(ErrorOf([&] { Fetch(); }), c.error);
    EXPECT_FALSE(table.Active());
    EXPECT_FALSE(table.Dataset().Active());
    // Fetch cleared the fields before the open, so a count of 0 means that the failed open left
    // none of its own behind. Fields that were there before an open are kept instead.
    EXPECT_EQ(table.Fields().Count(), 0);
    EXPECT_TRUE(AllNull(*adapter));
    EXPECT_EQ(message.request_size(), 0u);
    // Puts the good answer back, because the next case begins with a fetch that has to succeed.
    answer = [](const wire::MessageHeader& h, wire::Reader&) { return BinaryAnswer(h, TwoRows()); };
  }
}

TEST_F(FetchPath, ResultThatIsNotBinaryIsRefused) {
  // Changes the declared type of the result, so that the answer is read as a string.
  adapter->GetDataCall.Params[0] =
      TDARemoteRequestParam("Result", TRODataType::rtString, TRODataParamFlag::fResult);
  answer = [](const wire::MessageHeader& h, wire::Reader&) {
    std::string out;
    wire::Writer w(out);
    wire::WriteMessageHeader(w, wire::MessageKind::Response, h.interface_name, h.method_name);
    // The string holds the very text a valid stream begins with. It is refused all the same,
    // because the parameter's type decides and not its contents.
    w.String("DABIN100");
    return out;
  };
  EXPECT_EQ(ErrorOf([&] { Fetch(); }),
            "Parameter \"Result\" of GetDataAndSchema is not of binary type");
  EXPECT_FALSE(table.Active());
  EXPECT_TRUE(AllNull(*adapter));
}

// Every streamed type lands in its column type with its value; nulls stay null.
TEST_F(FetchPath, EveryStreamedTypeLoads) {
  using S = StreamFieldType;
  // One column for each streamed type used here, thirteen in all. The rows, the expected types and
  // the expected texts below follow this order, so a new column needs an entry in all of them, and
  // the literal 13 has to change too.
  const std::vector<wire::StreamField> fields = {
      {"s", S::String, 10, false},  {"w", S::WideString, 5, false}, {"i", S::Integer, 0, false},
      {"l", S::LargeInt, 0, false}, {"a", S::AutoInc, 0, false},    {"f", S::Float, 0, false},
      {"c", S::Currency, 0, false}, {"b", S::Boolean, 0, false},    {"d", S::DateTime, 0, false},
      {"o", S::Blob, 0, false},     {"m", S::Memo, 0, false},       {"wm", S::WideMemo, 0, false},
      {"n", S::Decimal, 12, false}};
  answer = [&](const wire::MessageHeader& h, wire::Reader&) {
    return BinaryAnswer(h, Stream(fields, [](wire::DatasetStreamWriter& w) {
                          w.BeginRow();
                          w.String("text");
                          w.WideString(u"\u20ac");
                          // The smallest 32-bit value is written as a difference, because
                          // 2147483648 does not fit an int and its negation would have a wider
                          // type.
                          w.Int32(-2147483647 - 1);
                          w.Int64(int64_t{-1} << 62);
                          w.Int32(9);
                          w.Double(-0.125);
                          // Currency travels as a count of ten-thousandths, so 12345 is read back
                          // as 1.2345.
                          w.Int64(12345);
                          w.Boolean(true);
                          // One day is 86400000000 microseconds, so this is one microsecond past
                          // midnight of 2 January 1970.
                          w.Int64(86400000001);
                          // The explicit length keeps the leading zero byte, which would end a
                          // plain C string.
                          w.String(std::string("\0\1\2", 3));
                          // Longer than a 16-bit length could express, so a length cut to 16 bits
                          // would show here.
                          w.String(std::string(70000, 'm'));
                          w.WideString(u"wide memo");
                          w.String("-0.0100");
                          w.BeginRow();
                          for (size_t i = 0; i < 13; ++i) w.Null();
                        }));
  };
  Fetch();
  // The types keep their kind except AutoInc, the fifth, which becomes a plain Integer column.
  const std::vector<FieldType> types = {
      FieldType::String,   FieldType::WideString, FieldType::Integer,  FieldType::LargeInt,
      FieldType::Integer,  FieldType::Float,      FieldType::Currency, FieldType::Boolean,
      FieldType::DateTime, FieldType::Blob,       FieldType::Memo,     FieldType::WideMemo,
      FieldType::Decimal};
  const std::vector<std::string> texts = {"text",
                                          "\xe2\x82\xac",
                                          "-2147483648",
                                          "-4611686018427387904",
                                          "9",
                                          "-0.125",
                                          "1.2345",
                                          "True",
                                          "1970-01-02 00:00:00.000001",
                                          std::string("\0\1\2", 3),
                                          std::string(70000, 'm'),
                                          "wide memo",
                                          "-0.0100"};
  const ClientDataSet& ds = table.Dataset();
  for (int32_t i = 0; i < 13; ++i) {
    SCOPED_TRACE(fields[i].name);
    // RecID takes column 0 of the dataset, so the streamed columns start at 1, while the table's
    // own field list starts at 0.
    EXPECT_EQ(ds.FieldDefAt(i + 1).type, types[i]);
    EXPECT_EQ(ds.FieldDefAt(i + 1).size, fields[i].size);
    EXPECT_EQ(table.Fields()[i].AsString(), texts[i]);
  }
  table.Next();
  for (int32_t i = 0; i < 13; ++i) EXPECT_TRUE(table.Fields()[i].IsNull()) << fields[i].name;
}

TEST_F(FetchPath, TheStreamerSizesColumnsExactly) {
  answer = [](const wire::MessageHeader& h, wire::Reader&) {
    return BinaryAnswer(
        h, Stream({{"s", StreamFieldType::String, 0, false}}, [](wire::DatasetStreamWriter& w) {
          // Rows 0, 3, 6 and so on up to 999 are null, which makes 334 nulls and 666 texts of five
          // letters.
          for (int i = 0; i < 1000; ++i) {
            w.BeginRow();
            if (i % 3 == 0)
              w.Null();
            else
              w.String("abcde");
          }
        }));
  };
  Fetch();
  // Column 0 is RecID, so the streamed text column is number 1.
  const ColumnData& c = *ClientDataSetAccess::Storage(table.Dataset()).columns[1];
  // The 666 texts take 3330 bytes, and nulls take no room in the arena.
  EXPECT_EQ(c.arena.size(), 666u * 5);
  EXPECT_EQ(c.arena.capacity(), c.arena.size()) << "reserved once, never grown";
  // There is one start position for each of the 1000 rows, nulls included, again with no room to
  // spare.
  EXPECT_EQ(c.start.capacity(), 1000u);
}

// Streams cut at every length or with one byte changed: the streamer either loads them or
// fails with kdx::Exception; it never crashes, and a stream that fails is refused before
// the table's dataset is built.
TEST(BinAdapter, MalformedStreamsFailCleanly) {
  // Mixes columns of fixed and varying width and puts a null in the middle row, so the cuts and
  // changes below hit lengths, null marks and values as well as the schema.
  const std::string good = Stream({{"i", StreamFieldType::Integer, 0, false},
                                   {"w", StreamFieldType::WideMemo, 0, false},
                                   {"s", StreamFieldType::Memo, 0, false},
                                   {"d", StreamFieldType::Float, 0, false}},
                                  [](wire::DatasetStreamWriter& w) {
                                    for (int r = 0; r < 3; ++r) {
                                      w.BeginRow();
                                      w.Int32(r);
                                      w.WideString(u"ab");
                                      if (r == 1)
                                        w.Null();
                                      else
                                        w.String("xyz");
                                      w.Double(r);
                                    }
                                  });
  // One streamer serves all attempts, so a refused stream must not leave behind state that spoils
  // the next.
  TDABINAdapter streamer;
  int loaded = 0, refused = 0;
  // Each attempt gets a fresh table. Just kdx exceptions count as a refusal; one of another type,
  // such as a failed allocation, would leave the test and fail it.
  auto attempt = [&](const std::string& bytes) {
    TDACDSDataTable table("T");
    try {
      streamer.ReadDataset(bytes, table, true);
      ++loaded;
    } catch (const Exception&) {
      ++refused;
      EXPECT_FALSE(table.Dataset().Active()) << "the stream is checked before anything is stored";
    }
  };
  // Tries the lengths from 0 to one less than the whole, so the intact stream is not among them.
  for (size_t n = 0; n < good.size(); ++n) attempt(good.substr(0, n));
  for (size_t i = 0; i < good.size(); ++i)
    for (unsigned char x : {0x01, 0x80, 0xFF}) {
      std::string b = good;
      // The three masks flip the lowest bit, the highest bit and all bits. None of them is zero,
      // so the changed byte always differs from the original.
      b[i] = static_cast<char>(b[i] ^ x);
      attempt(b);
    }
  // One attempt for each cut and three for each byte make four times the stream's length; the sum
  // shows that no attempt ended in some other way.
  EXPECT_EQ(loaded + refused, static_cast<int>(good.size() * 4));
  // There are as many cuts as bytes, so more refusals than that means at least one changed byte
  // was refused as well. Not all can be: a changed letter, for instance, is still a valid value.
  EXPECT_GT(refused, static_cast<int>(good.size()));
}

}  // namespace
}  // namespace kdx::data
