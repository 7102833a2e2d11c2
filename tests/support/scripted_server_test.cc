// The scripted service itself: script steps, value coercion, what it records.
#include "support/scripted_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "contract/KDXDataServerLib_Intf.h"
#include "kdx/exception.h"
#include "transport/http_channel.h"
#include "wire/envelope.h"
#include "wire/message.h"

namespace kdx::testing {
namespace {

// Runs a ScriptedServer against real client calls and checks both directions: which scripted
// answer a caller receives, and what the server keeps of each request. Client takes the server's
// URL into its settings, builds the channel from them and the proxy from message and channel, so a
// proxy call travels over HTTP to the server. Its members must stay declared in this order,
// because C++ initializes them in declaration order and later ones use earlier ones. Script errors
// are tested without a Client, since On() and Answer() throw by themselves, and malformed requests
// are posted with a plain HTTP client.
struct Client {
  explicit Client(const ScriptedServer& server)
      : settings([&] {
          TransportSettings s;
          s.target_url = server.Url();
          return s;
        }()),
        channel(settings, std::make_shared<const wire::EnvelopeKeys>(settings.key_text)),
        proxy(message, channel) {}
  TransportSettings settings;
  transport::TROHTTPChannel channel;
  contract::TROBinMessage message;
  contract::TKDXDataservice_Proxy proxy;
};

// The chained calls append steps to one script, and each request takes the next: 0, then EFirst,
// then 5. The fourth call gets 5 again because the last step is not used up.
TEST(ScriptedServer, StepsAreUsedInOrderAndTheLastOneRepeats) {
  ScriptedServer server;
  server.On("CheckConnection").Answer(0).Raise("EFirst", "first").Answer(5);
  Client c(server);
  EXPECT_EQ(c.proxy.CheckConnection(), 0);
  try {
    c.proxy.CheckConnection();
    // Reached only when the call returned normally, so a Raise step that did not throw still fails
    // the test.
    ADD_FAILURE() << "no exception";
  } catch (const ServerException& e) {
    EXPECT_EQ(e.ClassName(), "EFirst");
    // what() puts a fixed sentence before the server's text; ServerMessage(), used in the next
    // test, gives the text alone.
    EXPECT_STREQ(e.what(), "An exception was raised on the server: first");
  }
  EXPECT_EQ(c.proxy.CheckConnection(), 5);
  EXPECT_EQ(c.proxy.CheckConnection(), 5);
  // On() drops the earlier steps, so the repeating 5 ends here and CheckConnection answers its
  // built-in 1.
  server.On("CheckConnection");  // an empty script: back to the default
  EXPECT_EQ(c.proxy.CheckConnection(), 1);
}

// Unlike CheckConnection, this method has no built-in answer. The exception names the method, so a
// test that forgot a script shows which one it needs.
TEST(ScriptedServer, UnscriptedMethodsRaise) {
  ScriptedServer server;
  Client c(server);
  try {
    c.proxy.GetAvailableDatabases();
    ADD_FAILURE() << "no exception";
  } catch (const ServerException& e) {
    EXPECT_EQ(e.ClassName(), "EScriptedServer");
    EXPECT_EQ(e.ServerMessage(), "No answer scripted for GetAvailableDatabases");
  }
}

TEST(ScriptedServer, AnswersAreFittedToTheDeclaredTypes) {
  ScriptedServer server;
  // The declared result is a Variant, so one script may mix an integer, a text and a null.
  server.On("GetValueFromSQL").Answer(42).Answer("text").Answer(nullptr);
  server.On("GetMSCatalogName").Answer("Καλημέρα");
  // With several values the result comes first and the out parameter after it: 3 is returned and
  // "busy" lands in `message`.
  server.On("ExternalDataStatus").Answer(3, "busy");
  server.On("SaveLargeBlobFieldStart").Answer(std::vector<int32_t>{7, 8});
  server.On("ReadLargeTextField").Answer(nullptr);
  Client c(server);
  EXPECT_EQ(c.proxy.GetValueFromSQL("d", "s"), kdx::Variant(42));
  EXPECT_EQ(c.proxy.GetValueFromSQL("d", "s"), kdx::Variant("text"));
  EXPECT_TRUE(c.proxy.GetValueFromSQL("d", "s").IsNull());
  EXPECT_EQ(c.proxy.GetMSCatalogName("d"), u"Καλημέρα");
  std::u16string message;
  EXPECT_EQ(c.proxy.ExternalDataStatus(9, message), 3);
  EXPECT_EQ(message, u"busy");
  auto handle = c.proxy.SaveLargeBlobFieldStart("d", "t", "f1", "f2", "v", "chunk", 5);
  // The handle is dereferenced next, so a null one has to end the test here.
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->ToVector(), (std::vector<int32_t>{7, 8}));
  // A scripted nullptr arrives as an empty wire::Binary(), which differs from a stream of zero
  // bytes.
  EXPECT_EQ(c.proxy.ReadLargeTextField("d", "t", "c", "r", kdx::Variant(1), 0, 10), wire::Binary());
}

// A script is checked against the contract while it is being written, so the mistake surfaces at
// the faulty line of a test and not later as a strange answer to some client. No request is sent
// here.
TEST(ScriptedServer, ScriptsThatDoNotFitTheContractAreRejectedAtOnce) {
  ScriptedServer server;
  // Each script runs inside the loop's try block; the lambdas delay the throwing call until then.
  // The last case differs from a real method only in letter case, which shows that names are
  // matched exactly.
  const struct {
    const char* name;
    std::function<void()> script;
    const char* text;
  } cases[] = {
      {"too many values", [&] { server.On("CheckConnection").Answer(1, 2); },
       "The answer of CheckConnection takes 1 value(s), not 2"},
      {"procedure with a value", [&] { server.On("ExternalDataCancel").Answer(1); },
       "The answer of ExternalDataCancel takes 0 value(s), not 1"},
      {"wrong type", [&] { server.On("CheckConnection").Answer("one"); },
       "CheckConnection.Result is declared Integer; the scripted value does not fit"},
      {"unknown method", [&] { server.On("checkconnection"); },
       "ScriptedServer: no operation named checkconnection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.script();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(ScriptedServer, RecordsDecodedValuesInContractOrder) {
  ScriptedServer server;
  server.On("GetDataAndSchemaEx").Answer(std::string("rows"));
  // The handler computes its answer from the decoded request: three source fields are sent, so it
  // writes 3, which PumpData returns below. It must write what the contract declares as the
  // result, here one Int32.
  server.On("PumpData").AnswerWith([](const RecordedRequest& r, wire::Writer& w) {
    w.Int32(static_cast<int32_t>(
        r.Get<std::unique_ptr<contract::TDAStringArray>>("vSourceFields")->Count()));
  });
  Client c(server);
  // The fields are set in a different order from the one expected in the recorded text, where they
  // appear as AuthorityID, AuthorityName, Definitions, IntDBType.
  contract::kdxQueryFuncs q;
  q.AuthorityName = "auth";
  q.AuthorityID = 4;
  q.IntDBType = 2;
  q.SetDefinitions(contract::TDAStringArray::From({"d1", "d2"}));
  EXPECT_EQ(c.proxy.GetDataAndSchemaEx("demo", "select 1", 10, &q), wire::Binary("rows"));
  auto src = contract::TDAStringArray::From({"a", "b", "c"});
  EXPECT_EQ(c.proxy.PumpData("s", "d", "select", "t", src.get(), nullptr, 0), 3);

  auto ex = server.Requests("GetDataAndSchemaEx").at(0);
  EXPECT_EQ(ex.names, (std::vector<std::string>{"vDataname", "vSQL", "vMaxRows", "vQueryFuncs"}));
  // `texts` runs parallel to `names`: the entry at index 2 is "10" for vMaxRows. Get<T>() below
  // returns the same value in its decoded type.
  EXPECT_EQ(ex.texts,
            (std::vector<std::string>{
                "demo", "select 1", "10",
                "{AuthorityID=4, AuthorityName=auth, Definitions=[d1, d2], IntDBType=2}"}));
  EXPECT_EQ(ex.Get<int32_t>("vMaxRows"), 10);
  auto pump = server.Requests("PumpData").at(0);
  EXPECT_EQ(pump.names, (std::vector<std::string>{
                            "vSourceDataName", "vDestDataName", "vSourceDatasetSQL",
                            "vDestTableName", "vSourceFields", "vDestFields", "vLimitRecords"}));
  EXPECT_EQ(pump.Text("vSourceFields"), "[a, b, c]");
  // An array passed as nullptr is still recorded under its name, with "<null>" as its text.
  EXPECT_EQ(pump.Text("vDestFields"), "<null>");
  EXPECT_THROW(pump.Text("vNoSuchParameter"), std::out_of_range);
}

// Three bad requests are posted in turn, and each must leave a record, whatever answer it got. The
// records are read back by position, so the order of the posts matters.
TEST(ScriptedServer, RecordsRequestsThatDoNotDecode) {
  ScriptedServer server;
  // This codec needs the key text the server uses: it seals the second request and also opens the
  // server's answer to it.
  wire::EnvelopeCodec codec(std::make_shared<const wire::EnvelopeKeys>(kDefaultKeyText), {});
  httplib::Client http("127.0.0.1", server.Port());
  // Not an envelope: 400 with a short text.
  auto res = http.Post("/BIN", "garbage", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "Invalid request envelope");
  // An envelope holding a message that is not a request: a server exception answer.
  res = http.Post(
      "/BIN",
      codec.Seal(wire::EncodeExceptionMessage("KDXDataservice", "CheckConnection", "E", "x")),
      "application/octet-stream");
  ASSERT_TRUE(res);
  // The HTTP exchange itself succeeded, so the status is 200; the failure travels inside the
  // sealed answer as an exception message.
  EXPECT_EQ(res->status, 200);
  const std::string answer = codec.Open(res->body);
  wire::Reader reader(answer);
  EXPECT_EQ(wire::ReadMessageHeader(reader).kind, wire::MessageKind::Exception);
  // Another path: 404.
  res = http.Post("/other", "x", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The envelope could not be opened, so no message header was read and there is no method name to
  // record.
  EXPECT_EQ(requests[0].method, "");
  // rfind with position 0 matches at the start only, making this a prefix test; the codec's own
  // reason follows the prefix.
  EXPECT_EQ(requests[0].error.rfind("envelope: ", 0), 0u) << requests[0].error;
  EXPECT_EQ(requests[1].method, "CheckConnection");
  EXPECT_EQ(requests[1].error, "the exception message is not a request");
  EXPECT_EQ(requests[2].error, "path /other is not served");
  EXPECT_EQ(server.Count("CheckConnection"), 1u);  // recorded under the name it gave
}

}  // namespace
}  // namespace kdx::testing
