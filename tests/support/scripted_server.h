// ScriptedServer: a real HTTP data service for tests, answering from a script.
//
// It listens on 127.0.0.1 at a port chosen by the system (Url() gives the address), speaks
// the project's wire format through the project's own wire layer (envelope, message
// header, contract values per the operation table), records every request it receives
// with its decoded values, and answers each operation as the test scripted it:
//
//   kdx::testing::ScriptedServer server;              // listening from here on
//   server.On("GetTableNames").Answer(std::vector<std::string>{"a", "b"});
//   server.On("ExecuteSQL").Raise("EDatabaseError", "no such table: t");
//   server.On("CheckConnection").Answer(0).Answer(1); // first call 0, every later call 1
//   server.On("GetDBNames").After(std::chrono::milliseconds(500)).Answer(...);
//
//   kdx::Session session;
//   session.Connect(server.Url());
//   ...
//   EXPECT_EQ(server.Count("CheckConnection"), 2u);
//   auto r = server.Requests("GetTableNames").at(0);
//   EXPECT_EQ(r.Text("vDataname"), "demo");
//   EXPECT_EQ(r.Get<std::string>("vDataname"), "demo");
//
// Scripts. On(method) starts a new script for that method (dropping its previous one) and
// returns a builder; each builder call appends one step. Requests consume the steps in
// order and the last step answers every request after it. A method without a script
// answers CheckConnection with 1 and anything else with the server exception
// ("EScriptedServer", "No answer scripted for <method>").
//
// Answers (one per step):
//   Answer(values...)   a normal answer: the operation's Result (for a function) and then
//                       its output parameters, in the contract's order. Values are coerced
//                       to the declared types where it is obvious: int/bool/std::string/
//                       const char* into a Variant, std::string into a Binary or a
//                       WideString (UTF-8 to UTF-16), std::vector<std::string> into a
//                       TDAStringArray, std::vector<int32_t> into a BlobPointerArray,
//                       nullptr into a null object. A count or type that does not fit
//                       throws std::invalid_argument at scripting time.
//   AnswerWith(fn)      fn(request, writer) writes the answer values itself (after the
//                       response header); it may throw kdx::Exception to answer with a
//                       server exception of class "EScriptedServer" instead.
//   Raise(cls, text)    a server exception answer (message kind 3), HTTP 200.
//   HttpError(st, body) HTTP status `st` with a text/plain body, no envelope.
//   Garbage(bytes)      HTTP 200 whose body is `bytes` (not an envelope).
//   Drop()              sends the status line and headers announcing a body, then closes
//                       the connection without sending one.
//   Endless()           HTTP 200 with a chunked body that never ends: filler bytes in
//                       64 KiB chunks as fast as the client reads them, until the client
//                       closes the connection or the server stops.
//   After(delay)        waits `delay` before the next step's answer (Stop() cuts the wait
//                       short); it applies to the step added next.
//   Trickle(interval, piece = 1)
//                       sends the next step's body chunked, `piece` bytes per `interval`
//                       (Stop() cuts it short); it applies to the step added next. With
//                       Endless() the bytes never stop coming; with a zero interval the
//                       body goes out chunked at full speed.
//
// Requests that do not decode (bad envelope: HTTP 400 "Invalid request envelope"; a bad
// message header, unknown method or malformed values: a server exception answer) are
// recorded too, with `error` set and `method` as far as it was read.
//
// Thread safety: every member may be called from any thread while requests are being
// served; requests are served concurrently on the HTTP server's worker threads.
#ifndef KDX_TESTS_SUPPORT_SCRIPTED_SERVER_H_
#define KDX_TESTS_SUPPORT_SCRIPTED_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "contract/operations.h"
#include "contract/values.h"
#include "kdx/settings.h"
#include "wire/codec.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kdx::wire {
class EnvelopeCodec;
}

namespace kdx::testing {

// One request as the server received and decoded it. Copies share the decoded values.
struct RecordedRequest {
  std::string http_method;   // "POST"
  std::string path;          // e.g. "/BIN"
  std::string user_agent;    // the User-Agent header
  std::string content_type;  // the Content-Type header
  int remote_port = 0;       // the client's port: one value per TCP connection
  std::string interface_name;
  std::string method;  // the operation name; empty when the header did not decode
  std::string error;   // why the request did not decode; empty when it did

  // The input parameters in contract order: names, printable forms and values. The
  // printable form: strings as they are (UTF-16 as UTF-8), integers in decimal, booleans
  // "true"/"false", Variants by their ToString() ("<null>" for Null/Empty), Binary as its
  // bytes ("<null>" when null), arrays as "[a, b]", kdxQueryFuncs as
  // "{AuthorityID=1, AuthorityName=x, Definitions=[...], IntDBType=2}".
  std::vector<std::string> names;
  std::vector<std::string> texts;
  std::shared_ptr<const std::vector<contract::AnyValue>> values;

  // Index of parameter `name`; throws std::out_of_range when the request has none.
  size_t IndexOf(std::string_view name) const;
  const contract::AnyValue& Value(std::string_view name) const;
  const std::string& Text(std::string_view name) const;
  // The value as its C++ type (std::string, std::u16string, int32_t, bool, kdx::Variant,
  // wire::Binary, std::unique_ptr<TDAStringArray>, ...); throws std::bad_variant_access
  // when the parameter has another type.
  template <typename T>
  const T& Get(std::string_view name) const {
    return std::get<T>(Value(name));
  }
};

class ScriptedServer;

// Builder of one method's script; returned by ScriptedServer::On and valid as long as the
// server. Each call appends one step and returns the builder.
class MethodScript {
 public:
  using Writer = std::function<void(const RecordedRequest&, wire::Writer&)>;

  template <typename... V>
  MethodScript& Answer(V&&... values) {
    std::vector<contract::AnyValue> list;
    list.reserve(sizeof...(V));
    (list.push_back(ToAny(std::forward<V>(values))), ...);
    return AnswerValues(std::move(list));
  }
  MethodScript& AnswerValues(std::vector<contract::AnyValue> values);
  MethodScript& AnswerWith(Writer writer);
  MethodScript& Raise(std::string class_name, std::string text);
  MethodScript& HttpError(int status, std::string body = {});
  MethodScript& Garbage(std::string bytes);
  MethodScript& Drop();
  MethodScript& Endless();
  MethodScript& After(std::chrono::milliseconds delay);
  MethodScript& Trickle(std::chrono::milliseconds interval, size_t piece = 1);

  const contract::OperationInfo& Operation() const { return op_; }

 private:
  friend class ScriptedServer;
  struct Step {
    enum Kind { kValues, kCallback, kRaise, kHttpError, kGarbage, kDrop, kEndless } kind = kValues;
    std::chrono::milliseconds delay{0};
    bool trickle = false;  // the body goes out chunked, `piece` bytes per `interval`
    std::chrono::milliseconds interval{0};
    size_t piece = 1;
    std::string bytes;  // encoded values, exception text, HTTP body or garbage
    std::string class_name;
    int status = 200;
    Writer writer;
  };

  MethodScript(ScriptedServer& server, const contract::OperationInfo& op)
      : server_(server), op_(op) {}
  MethodScript& Add(Step step);

  // Loose forms the builder accepts; Coerce fits them to the declared types.
  static contract::AnyValue ToAny(contract::AnyValue v) { return v; }
  static contract::AnyValue ToAny(int v) { return static_cast<int32_t>(v); }
  static contract::AnyValue ToAny(bool v) { return v; }
  static contract::AnyValue ToAny(const char* v) { return std::string(v); }
  static contract::AnyValue ToAny(std::string v) { return v; }
  static contract::AnyValue ToAny(std::u16string v) { return v; }
  static contract::AnyValue ToAny(kdx::Variant v) { return v; }
  static contract::AnyValue ToAny(wire::Binary v) { return v; }
  static contract::AnyValue ToAny(std::nullptr_t) { return std::monostate{}; }
  static contract::AnyValue ToAny(const std::vector<std::string>& v);
  static contract::AnyValue ToAny(const std::vector<int32_t>& v);

  ScriptedServer& server_;
  const contract::OperationInfo& op_;
  std::deque<Step> steps_;  // guarded by the server's mutex
  std::chrono::milliseconds next_delay_{0};
  bool next_trickle_ = false;
  std::chrono::milliseconds next_interval_{0};
  size_t next_piece_ = 1;
};

struct ScriptedServerOptions {
  std::string key_text = kDefaultKeyText;
  bool use_compression = true;
  size_t min_size_for_compression = 4096;
  std::string path = "/BIN";  // other paths answer 404
};

class ScriptedServer {
 public:
  // Starts listening on 127.0.0.1 at a free port. Throws std::runtime_error when it cannot.
  explicit ScriptedServer(ScriptedServerOptions options = {});
  // Stops the server (cutting scripted delays short) and waits for its threads.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // A new script for `method` (an operation name of the contract, case-sensitive).
  // Throws std::invalid_argument for a name the contract does not have.
  MethodScript& On(std::string_view method);

  std::string Url() const;  // "http://127.0.0.1:<port><path>"
  int Port() const { return port_; }

  // Requests received so far, in arrival order; all of them or those of one method.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view method) const;
  size_t RequestCount() const;
  size_t Count(std::string_view method) const;
  void ClearRequests();
  // Waits until at least `n` requests have arrived or `timeout` has passed; returns
  // whether they did (for tests whose client gives up before the server is asked).
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Stops listening (connections are refused from here on); Url() stays valid. The port
  // stays reserved by a bound socket that does not listen, so that no other server (of
  // this process or of a test running beside it) takes it before Start() or destruction.
  void Stop();
  // Listens again on the same port; throws std::runtime_error when the port is taken.
  void Start();
  bool Running() const;

 private:
  friend class MethodScript;
  void Listen(bool any_port);
  // Runs in the HTTP server's worker threads.
  void Handle(const httplib::Request& request, httplib::Response& response);
  // Seals `message` as a 200 answer.
  void SealInto(httplib::Response& res, std::string_view message);
  void Answer(const MethodScript::Step& step, const RecordedRequest& rec,
              httplib::Response& response);
  void Trickle(const MethodScript::Step& step, httplib::Response& response);
  MethodScript::Step NextStep(const contract::OperationInfo& op);

  void ReleasePort();

  ScriptedServerOptions options_;
  int port_ = 0;
  int reserved_socket_ = -1;  // bound, not listening, while stopped

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // requests recorded, or stopping
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::unique_ptr<MethodScript>, std::less<>> scripts_;

  std::mutex codec_mu_;
  std::unique_ptr<wire::EnvelopeCodec> codec_;

  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
};

}  // namespace kdx::testing

#endif  // KDX_TESTS_SUPPORT_SCRIPTED_SERVER_H_
