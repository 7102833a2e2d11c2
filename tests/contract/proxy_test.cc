// The proxy against the service-side dispatcher, through real envelopes on a loopback
// channel: every operation's values in both directions, the exact request and answer
// bytes, server exceptions, malformed answers, and the release of the message's stream
// on every way out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "contract/KDXDataServerLib_Intf.h"
#include "kdx/exception.h"
#include "op_helpers.h"

namespace kdx::contract {
namespace {

using testing::Clone;
using testing::Empty;
using testing::Encode;
using testing::Invoke;
using testing::RecordingService;
using testing::Sample;

// An exception of the service's own, carrying the class name the answer reports.
struct ServiceError : Exception {
  // The text goes to the base class and comes back through what(); the class name is kept apart
  // because the answer carries the two as separate strings.
  ServiceError(std::string class_name, std::string text)
      : Exception(std::move(text)), cls(std::move(class_name)) {}
  std::string cls;
};

// Output values of an operation (vID, message) with a move-only value type.
std::vector<AnyValue> StatusOutputs(std::u16string message) {
  // Filled by emplace_back because an initializer list would have to copy its elements. The
  // monostate holds the place of vID: outputs are indexed by parameter, so the message has to sit
  // at index 1.
  std::vector<AnyValue> v;
  v.emplace_back(std::monostate{});
  v.emplace_back(std::move(message));
  return v;
}

// Both ends of the loopback build their keys from this text, so what one seals the other can open.
constexpr char kKey[] = "00112233445566778899aabbccddeeff";

// Opens the request envelope, dispatches it into `service` as the reference service does,
// and seals the answer. Keeps the last request and answer messages for inspection;
// `tamper` may rewrite the answer before it is sealed.
class LoopbackChannel : public transport::IROTransportChannel {
 public:
  // The base class gets the client's side of the envelope and server_ the other side, as two
  // codecs with separate key objects. The service is held by reference and has to outlive the
  // channel.
  explicit LoopbackChannel(IKDXDataservice& service)
      : IROTransportChannel(std::make_shared<const wire::EnvelopeKeys>(kKey),
                            wire::EnvelopeOptions{}),
        service_(service),
        server_(std::make_shared<const wire::EnvelopeKeys>(kKey), wire::EnvelopeOptions{}) {}

  std::string last_request;
  std::string last_answer;
  // Sees exception answers as well as ordinary ones, since it runs after both have been encoded.
  std::function<void(std::string&)> tamper;
  // Runs before the request is opened, so a throw here stands for a failure in which the service
  // was not reached.
  std::function<void()> fail_exchange;

 protected:
  // Plays the server for one call: opens the envelope, reads the message header, finds and
  // dispatches the operation, and seals the answer. A kdx exception from the dispatch becomes an
  // exception message and does not leave this method.
  void Exchange(std::string_view request_body, std::string& response_body) override {
    if (fail_exchange) fail_exchange();
    // Kept in a member because the reader below works on this string, which therefore has to stay
    // unchanged until the dispatch is over.
    last_request = server_.Open(request_body);
    wire::Reader r(last_request);
    wire::MessageHeader h = wire::ReadMessageHeader(r);
    const OperationInfo* op = FindOperation(h.method_name);
    try {
      // Thrown inside the try block so that an unknown method is answered by the same path as an
      // error of the service.
      if (!op) throw ServiceError("EROUnknownMethod", "Unknown method " + h.method_name);
      DispatchOperation(service_, *op, h.interface_name, r, last_answer);
    } catch (const ServiceError& e) {
      // This handler has to come before the one for Exception, its base class, or the service's
      // class name would be lost.
      last_answer = wire::EncodeExceptionMessage(h.interface_name, h.method_name, e.cls, e.what());
    } catch (const Exception& e) {
      // Other kdx exceptions, among them the dispatcher's own decoding errors, are reported under
      // the general class name.
      last_answer =
          wire::EncodeExceptionMessage(h.interface_name, h.method_name, "Exception", e.what());
    }
    // Changing the message before it is sealed keeps the envelope valid, so the error a test sees
    // comes from reading the message and not from opening the envelope.
    if (tamper) tamper(last_answer);
    server_.Seal(last_answer, response_body);
  }

 private:
  IKDXDataservice& service_;
  wire::EnvelopeCodec server_;
};

// The members are declared in order of dependence: the channel refers to the service, and the
// proxy is created from the message and the channel. Changing the order would build one from
// another that does not exist yet.
class ProxyTest : public ::testing::Test {
 protected:
  RecordingService service;
  LoopbackChannel channel{service};
  TROBinMessage message;
  std::shared_ptr<IKDXDataservice> proxy = CoKDXDataservice::Create(message, channel);

  // Builds the expected header bytes. For an operation without values this is the whole message,
  // and its size tells where the values of the others begin.
  static std::string Header(wire::MessageKind kind, std::string_view method,
                            std::string_view iface = kServiceName) {
    std::string b;
    wire::Writer w(b);
    wire::WriteMessageHeader(w, kind, iface, method);
    return b;
  }

  // Presets the service's answer for `op` and returns the call's arguments: samples for
  // inputs, stale values for outputs (which the call must replace).
  std::vector<AnyValue> Prepare(const OperationInfo& op) {
    std::vector<AnyValue> args;
    service.outputs.clear();
    for (size_t i = 0; i < op.params.size(); ++i) {
      const ParamInfo& p = op.params[i];
      if (p.direction == Dir::In) {
        // The seed differs for each parameter, so two of the same type that are swapped show up:
        // parameter 2 of operation 14 gets 142. No operation has ten parameters, so seeds do not
        // collide between operations either.
        args.push_back(Sample(p.type, op.number * 10 + static_cast<int>(i)));
        // A placeholder that keeps outputs indexed by parameter, as RecordingService looks them
        // up.
        service.outputs.push_back(std::monostate{});
      } else {
        // The seed 999 lies outside the 501 to 528 used for the preset outputs, so an output the
        // call left alone cannot pass for a new one.
        args.push_back(Sample(p.type, 999));  // stale
        service.outputs.push_back(Sample(p.type, 500 + op.number));
      }
    }
    // For a procedure this is monostate. Booleans depend on the seed's parity: TableExists (719)
    // answers false and TestSQL (720) answers true, so both values are covered.
    service.result = Sample(op.result, 700 + op.number);
    return args;
  }

  std::string Error(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no exception";
  }
};

// The expected messages are put together from the header and the encoded values, independently of
// the proxy, and compared byte for byte with what the channel saw.
TEST_F(ProxyTest, EveryOperationRoundTripsItsValuesInTableOrder) {
  for (const OperationInfo& op : kOperations) {
    SCOPED_TRACE(std::string(op.name));
    std::vector<AnyValue> args = Prepare(op);
    AnyValue result = Invoke(*proxy, op, args);

    EXPECT_EQ(service.last_operation, op.name);
    // What went on the wire: the header and each input value, in order, nothing else.
    std::string request = Header(wire::MessageKind::Request, op.name);
    std::string answer = Header(wire::MessageKind::Response, op.name);
    std::vector<std::string> inputs;
    // The result comes first in the answer, ahead of the output parameters, which is why it is
    // added before the loop.
    if (!op.IsProcedure()) answer += Encode(op.result, service.result);
    for (size_t i = 0; i < op.params.size(); ++i) {
      const ParamInfo& p = op.params[i];
      SCOPED_TRACE(std::string(p.name));
      if (p.direction == Dir::In) {
        request += Encode(p.type, args[i]);
        inputs.push_back(Encode(p.type, args[i]));
      } else {
        answer += Encode(p.type, service.outputs[i]);
        // The argument started out stale, so equality here shows that the call wrote the service's
        // value back.
        EXPECT_EQ(Encode(p.type, args[i]), Encode(p.type, service.outputs[i]));
      }
    }
    EXPECT_EQ(channel.last_request, request);
    EXPECT_EQ(channel.last_answer, answer);
    EXPECT_EQ(service.inputs, inputs);
    if (op.IsProcedure()) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    } else {
      // Compared by encoding because some results are held by pointer, where a direct comparison
      // would compare addresses.
      EXPECT_EQ(Encode(op.result, result), Encode(op.result, service.result));
    }
    // The request stream has to be empty after the call, or the next operation would append to old
    // bytes.
    EXPECT_EQ(message.request_size(), 0u);
  }
}

TEST_F(ProxyTest, OperationsWithoutParametersSendOnlyTheNames) {
  for (const char* name : {"CheckConnection", "GetAvailableDatabases"}) {
    SCOPED_TRACE(name);
    const OperationInfo* op = FindOperation(name);
    ASSERT_NE(op, nullptr);
    std::vector<AnyValue> args = Prepare(*op);
    Invoke(*proxy, *op, args);
    EXPECT_EQ(channel.last_request, Header(wire::MessageKind::Request, name));
  }
}

// The channel finds the operation by method name alone and hands the request's interface name to
// the dispatcher, so a call under another interface name is still answered.
TEST_F(ProxyTest, InterfaceNameGivenAtCreationIsSent) {
  TKDXDataservice_Proxy named(message, channel, "OtherService");
  EXPECT_EQ(named.InterfaceName(), "OtherService");
  service.result = int32_t{1};
  EXPECT_EQ(named.CheckConnection(), 1);
  EXPECT_EQ(channel.last_request,
            Header(wire::MessageKind::Request, "CheckConnection", "OtherService"));
  EXPECT_EQ(TKDXDataservice_Proxy(message, channel).InterfaceName(), "KDXDataservice");
}

// Null and empty are different values on the wire. The arrays come back as a null pointer or as an
// object with a count of 0, the Binary as nullopt or as an empty string.
TEST_F(ProxyTest, NullResultsStayNullAndEmptyOnesStayEmpty) {
  service.result = std::unique_ptr<TDAStringArray>();
  EXPECT_EQ(proxy->GetTableNames("demo"), nullptr);
  service.result = std::make_unique<TDAStringArray>();
  auto empty = proxy->GetTableNames("demo");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Count(), 0);

  service.result = std::unique_ptr<BlobPointerArray>();
  EXPECT_EQ(proxy->SaveLargeBlobFieldStart("d", "t", "f1", "f2", "c1", "chunk", 5), nullptr);

  service.result = wire::Binary();
  EXPECT_EQ(proxy->GetDataAndSchema("demo", "select 1", -1), std::nullopt);
  service.result = wire::Binary(std::string());
  EXPECT_EQ(proxy->GetDataAndSchema("demo", "select 1", -1), std::optional<std::string>(""));

  // Null objects as inputs travel as null.
  service.result = int32_t{3};
  EXPECT_EQ(proxy->ExecuteSQLEx("demo", "x", nullptr, "ins"), 3);
  // Index 2 is vQueryFuncs, after vDataname and vSQL. A null object is encoded as a single zero
  // byte.
  EXPECT_EQ(service.inputs[2], std::string(1, '\0'));
}

TEST_F(ProxyTest, ServerExceptionIsRaisedWithItsClassAndTheStreamIsReleased) {
  // The hook runs at the start of the service's method, before any output is assigned. The channel
  // turns the exception into an exception message, from which the proxy raises ServerException.
  service.before = [] { throw ServiceError("EDatabaseError", "no such table: t"); };
  std::u16string error_msg = u"stale";
  try {
    proxy->ExternalDataStatus(4, error_msg);
    FAIL() << "no exception";
  } catch (const ServerException& e) {
    // The prefix belongs to what() alone; ServerMessage gives the text as the server sent it.
    EXPECT_STREQ(e.what(), "An exception was raised on the server: no such table: t");
    EXPECT_EQ(e.ClassName(), "EDatabaseError");
    EXPECT_EQ(e.ServerMessage(), "no such table: t");
  }
  // The output is emptied even though the call failed, so a caller cannot mistake the stale text
  // for an answer.
  EXPECT_EQ(error_msg, u"");
  EXPECT_EQ(message.request_size(), 0u);

  // The proxy's own message is reusable after the failure.
  service.before = nullptr;
  service.result = int32_t{2};
  service.outputs = StatusOutputs(u"running");
  EXPECT_EQ(proxy->ExternalDataStatus(4, error_msg), 2);
  EXPECT_EQ(error_msg, u"running");
}

TEST_F(ProxyTest, MalformedAnswersFailAndLeaveTheOutputEmpty) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> tamper;
    std::string error;
  };
  // Declared ahead of the table because several rows capture it by reference. Its size is 47
  // bytes: 8 fixed bytes, then the two names of 14 and 17 characters with 4 bytes of length before
  // each.
  const std::string header = Header(wire::MessageKind::Response, "BespokeDataStatus");
  // The offsets follow from the intact answer of 69 bytes: the header up to 47, the Integer result
  // up to 51, then the output as a 4-byte length and 14 bytes for the 7 UTF-16 units of "message".
  // Cutting one byte leaves 13 where 14 are needed, and an added byte is found at 69.
  const std::vector<Case> cases = {
      {"cut inside the output", [](std::string& a) { a.pop_back(); },
       "Malformed data: output parameter of 7 exceeds the remaining 13 bytes at offset 51"},
      {"output missing", [&](std::string& a) { a.resize(header.size() + 4); },
       "Malformed data: output parameter truncated at offset 51"},
      {"result missing", [&](std::string& a) { a.resize(header.size()); },
       "Malformed data: Result truncated at offset 47"},
      {"trailing byte", [](std::string& a) { a.push_back('\0'); },
       "Malformed data: answer has 1 trailing bytes at offset 69"},
      {"answer to another method",
       [&](std::string& a) {
         // Replaces just the header and keeps the values, so the method name is the single thing
         // wrong with the answer.
         a = Header(wire::MessageKind::Response, "ExternalDataStatus") + a.substr(header.size());
       },
       "Malformed data: the answer is for KDXDataservice.ExternalDataStatus, not for "
       "KDXDataservice.BespokeDataStatus"},
      {"answer of kind request", [](std::string& a) { a[5] = 1; },
       "Malformed data: the answer is a request message, not a response"},
      {"not a message", [](std::string& a) { a = "junk"; },
       "Malformed data: message magic is not \"KDXM\" at offset 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.result = int32_t{1};
    service.outputs = StatusOutputs(u"message");
    channel.tamper = c.tamper;
    std::u16string out = u"stale";
    std::string error;
    try {
      proxy->BespokeDataStatus(9, out);
      error = "no exception";
    } catch (const DecodeException& e) {
      // Another exception type would escape and fail the test, so each row also checks that the
      // error is a DecodeException.
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(out, u"");
    EXPECT_EQ(message.request_size(), 0u);
  }
}

TEST_F(ProxyTest, TransportFailurePassesThroughUnchanged) {
  // Thrown from inside Exchange before the request is opened, which is why the service counts no
  // call below.
  channel.fail_exchange = [] { throw TransportException("HTTP 503 Service Unavailable", 503); };
  std::u16string out = u"stale";
  try {
    proxy->ExternalDataStatus(1, out);
    FAIL() << "no exception";
  } catch (const TransportException& e) {
    // The text has no "raised on the server" prefix: the proxy must not wrap a transport error as
    // a server exception.
    EXPECT_STREQ(e.what(), "HTTP 503 Service Unavailable");
    EXPECT_EQ(e.HttpStatus(), 503);
  }
  EXPECT_EQ(out, u"");
  EXPECT_EQ(message.request_size(), 0u);
  EXPECT_EQ(service.calls, 0);
}

TEST_F(ProxyTest, ProceduresReadNoResult) {
  for (const char* name : {"ExternalDataCancel", "BespokeDataCancel"}) {
    SCOPED_TRACE(name);
    const OperationInfo* op = FindOperation(name);
    std::vector<AnyValue> args = Prepare(*op);
    Invoke(*proxy, *op, args);
    EXPECT_EQ(channel.last_answer, Header(wire::MessageKind::Response, name));
    // An answer that carries a value a procedure does not declare is malformed.
    channel.tamper = [](std::string& a) { a += std::string(4, '\0'); };
    // Four zero bytes are the size of an Integer result, so this is what an answer looks like when
    // the service takes the procedure for a function.
    EXPECT_THAT(Error([&] { Invoke(*proxy, *op, args); }),
                ::testing::HasSubstr("answer has 4 trailing bytes"));
    // Has to be reset, or the next procedure's first call, which expects an intact answer, would
    // be tampered with too.
    channel.tamper = nullptr;
  }
}

// The service side: every operation's request cut at every position, or with a byte too
// many, is refused before the implementation runs.
TEST_F(ProxyTest, DispatcherRefusesMalformedRequestsBeforeCallingTheService) {
  for (const OperationInfo& op : kOperations) {
    SCOPED_TRACE(std::string(op.name));
    std::vector<AnyValue> args = Prepare(op);
    // A normal call through the proxy supplies a valid request to cut.
    Invoke(*proxy, op, args);
    const std::string request = channel.last_request;
    // Cutting starts after the header, because ReadMessageHeader is called outside the try block
    // below and would throw there on a cut header.
    const size_t values_at = Header(wire::MessageKind::Request, op.name).size();
    // The valid call above was counted, so the count starts again here.
    service.calls = 0;
    // The bound is inclusive: the last round uses the whole request plus one byte. For an
    // operation without parameters values_at equals the size, and that round is the only one.
    for (size_t n = values_at; n <= request.size(); ++n) {
      std::string body = request.substr(0, n);
      if (n == request.size()) body += 'x';
      wire::Reader r(body);
      wire::ReadMessageHeader(r);
      // A marker that shows whether the dispatcher wrote to the answer before it refused the
      // request.
      std::string answer = "untouched";
      try {
        DispatchOperation(service, op, kServiceName, r, answer);
        ADD_FAILURE() << "accepted length " << n;
      } catch (const DecodeException& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Malformed data: "));
      }
      EXPECT_EQ(answer, "untouched");
    }
    EXPECT_EQ(service.calls, 0);
  }
}

// With the request's buffer, the largest value is the buffer itself (no copy of it); the
// service sees the same values either way, and the buffer is freed before the call.
TEST_F(ProxyTest, DispatcherTakesTheRequestBufferOverForItsLargestValue) {
  // Notes where the argument's bytes lie and then records the call as usual. The address has to be
  // taken during the call, while the argument exists.
  struct Spy : RecordingService {
    const char* sql_at = nullptr;
    const char* blob_at = nullptr;
    Result<CT::Integer> ExecuteSQL(const std::string& d, const std::string& sql) override {
      sql_at = sql.data();
      return RecordingService::ExecuteSQL(d, sql);
    }
    Result<CT::Integer> SaveBlobField(const std::string& d, const std::string& t,
                                      const std::string& f1, const std::string& f2,
                                      const std::string& c1, const wire::Binary& c2) override {
      // A null Binary has no bytes, so the address stays null and cannot equal the buffer's start.
      blob_at = c2 ? c2->data() : nullptr;
      return RecordingService::SaveBlobField(d, t, f1, f2, c1, c2);
    }
  };
  // One MiB, far longer than the other arguments, so that it is clearly the largest value of its
  // request.
  const std::string big(1u << 20, 'q');
  struct Case {
    const char* name;
    const char* op;
    std::vector<AnyValue> args;
    bool taken_over;  // the largest value is the request's own buffer
  };
  std::vector<Case> cases;
  auto strings = [](std::initializer_list<std::string> v) {
    std::vector<AnyValue> out;
    for (const auto& s : v) out.emplace_back(s);
    return out;
  };
  cases.push_back({"long SQL", "ExecuteSQL", strings({"main", big}), true});
  cases.push_back({"short values are copied", "ExecuteSQL", strings({"main", "select 1"}), false});
  {
    auto args = strings({"main", "t", "id", "photo", "1"});
    args.emplace_back(wire::Binary(big));
    cases.push_back({"long Binary after short Strings", "SaveBlobField", std::move(args), true});
  }
  {
    auto args = strings({"main", "t", "id", big, "1"});
    // Six bytes longer than the String before it. One buffer can become one value, so the Binary
    // takes it and the String is copied.
    args.emplace_back(wire::Binary(big + "longer"));
    cases.push_back({"the longer of two long values", "SaveBlobField", std::move(args), true});
  }
  {
    auto args = strings({"main", "t", "id", "photo", "1"});
    args.emplace_back(wire::Binary());
    cases.push_back({"a null Binary", "SaveBlobField", std::move(args), false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OperationInfo& op = *FindOperation(c.op);
    // Written by hand and not sent through the proxy, because the test has to own the buffer it
    // gives to the dispatcher.
    std::string request = Header(wire::MessageKind::Request, op.name);
    wire::Writer w(request);
    for (size_t i = 0; i < c.args.size(); ++i) WriteAny(w, op.params[i].type, c.args[i]);

    // The first service gets the request without its buffer and serves as the reference for the
    // second.
    Spy copied, taken;
    copied.result = int32_t{7};
    taken.result = int32_t{7};
    std::string answer_copied, answer_taken;
    {
      wire::Reader r(request);
      wire::ReadMessageHeader(r);
      DispatchOperation(copied, op, kServiceName, r, answer_copied);
    }
    // A copy, because the dispatcher consumes it. Its address is noted before the dispatch, when
    // the buffer still holds the request.
    std::string buffer = request;
    const char* start = buffer.data();
    wire::Reader r(buffer);
    wire::ReadMessageHeader(r);
    // The reader works on the same string that is handed over here, so neither it nor views taken
    // from it may be used after this call.
    DispatchOperation(taken, op, kServiceName, r, answer_taken, &buffer);
    EXPECT_EQ(taken.inputs, copied.inputs);
    EXPECT_EQ(answer_taken, answer_copied);
    // The value lies behind the header in the request, so an argument that begins at the buffer's
    // start means its bytes were moved to the front of the same allocation.
    EXPECT_EQ(taken.sql_at == start || taken.blob_at == start, c.taken_over);
    // The capacity of an empty string shows that the storage was given up, and this holds for the
    // rows whose values are copied as well.
    EXPECT_EQ(buffer.capacity(), std::string().capacity());
  }
}

}  // namespace
}  // namespace kdx::contract
