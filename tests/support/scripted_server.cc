/*
 * Runs an HTTP server on the loopback address that decodes what a client posts, keeps a record of
 * it and replies with the next prepared step for that operation. On() hands out a builder whose
 * calls queue steps. A worker thread then opens the envelope, reads the header and input
 * parameters, records the request, copies a step, waits out its delay and fills the response,
 * which may finally be re-sent in small pieces. One mutex guards scripts, records and the stopping
 * flag, and its condition variable signals both new records and shutdown. A second mutex guards
 * the envelope codec.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/utf.h"
#include "contract/types.h"
#include "kdx/exception.h"
#include "wire/envelope.h"
#include "wire/message.h"

namespace kdx::testing {

namespace {

using contract::AnyValue;
using contract::CT;

constexpr const char* kScriptClass = "EScriptedServer";

std::string Join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

// Gives the text kept in RecordedRequest::texts. Null and empty stay distinct for Binary and the
// arrays: a null Binary prints as <null>, an empty one as an empty string, and an empty array as
// [].
std::string Printable(const AnyValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::u16string>) {
          return base::Utf16ToUtf8(x);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, kdx::Variant>) {
          // IsNull is tested first so that a null Variant shows as <null> and not as whatever
          // ToString gives for it.
          return x.IsNull() ? "<null>" : x.ToString();
        } else if constexpr (std::is_same_v<T, wire::Binary>) {
          return x ? *x : "<null>";
        } else if constexpr (std::is_same_v<T, std::unique_ptr<contract::TDAStringArray>>) {
          return x ? Join(x->ToVector()) : "<null>";
        } else if constexpr (std::is_same_v<T, std::unique_ptr<contract::BlobPointerArray>>) {
          if (!x) return "<null>";
          std::vector<std::string> items;
          for (int32_t i : x->ToVector()) items.push_back(std::to_string(i));
          return Join(items);
        } else if constexpr (std::is_same_v<T, std::vector<kdx::Variant>>) {
          std::vector<std::string> items;
          for (const kdx::Variant& i : x) items.push_back(i.IsNull() ? "<null>" : i.ToString());
          return Join(items);
        } else {
          // Reached only by the one remaining alternative. A type newly added to AnyValue stops
          // the build here until it gets a branch of its own.
          static_assert(std::is_same_v<T, std::unique_ptr<contract::kdxQueryFuncs>>);
          if (!x) return "<null>";
          return "{AuthorityID=" + std::to_string(x->AuthorityID) +
                 ", AuthorityName=" + x->AuthorityName + ", Definitions=" +
                 (x->HasDefinitions() ? Join(x->Definitions().ToVector()) : "<null>") +
                 ", IntDBType=" + std::to_string(x->IntDBType) + "}";
        }
      },
      v);
}

// Fits a loosely typed scripted value to the declared type, or throws.
AnyValue Coerce(AnyValue v, CT type, std::string_view what) {
  // The variant's index is compared with the enum value directly, so the order of the alternatives
  // in AnyValue must match the numbering of CT. A value already of the declared type passes
  // through untouched.
  if (v.index() == static_cast<size_t>(type)) return v;
  const bool is_null = std::holds_alternative<std::monostate>(v);
  switch (type) {
    case CT::Variant:
      // A scripted nullptr arrives as monostate and becomes a null Variant. The Binary and object
      // types below likewise turn it into their own empty form.
      if (is_null) return kdx::Variant::Null();
      if (auto* i = std::get_if<int32_t>(&v)) return kdx::Variant(*i);
      if (auto* b = std::get_if<bool>(&v)) return kdx::Variant(*b);
      if (auto* s = std::get_if<std::string>(&v)) return kdx::Variant(std::move(*s));
      if (auto* w = std::get_if<std::u16string>(&v)) return kdx::Variant(std::move(*w));
      break;
    case CT::Binary:
      if (is_null) return wire::Binary();
      if (auto* s = std::get_if<std::string>(&v)) return wire::Binary(std::move(*s));
      break;
    case CT::WideString:
      // There is no null case here: nullptr for a WideString falls through to the throw below.
      if (auto* s = std::get_if<std::string>(&v)) return base::Utf8ToUtf16(*s);
      break;
    case CT::TDAStringArray:
      if (is_null) return std::unique_ptr<contract::TDAStringArray>();
      break;
    case CT::BlobPointerArray:
      if (is_null) return std::unique_ptr<contract::BlobPointerArray>();
      break;
    case CT::kdxQueryFuncs:
      if (is_null) return std::unique_ptr<contract::kdxQueryFuncs>();
      break;
    // The other declared types take an exact match only, so an int scripted where a bool is
    // declared is refused and not converted.
    default:
      break;
  }
  throw std::invalid_argument(std::string(what) + " is declared " + contract::TypeName(type) +
                              "; the scripted value does not fit");
}


// What the request being answered on this thread was sealed as: the answer goes back in its
// envelope version, bound to its salt (a handler opens and answers on one thread).
thread_local wire::EnvelopeInfo t_request;

}  // namespace

// ---- RecordedRequest ----

size_t RecordedRequest::IndexOf(std::string_view name) const {
  // The first match wins. The comparison is exact, so a difference in case counts as a missing
  // parameter.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  throw std::out_of_range(method + " request has no parameter " + std::string(name));
}

const AnyValue& RecordedRequest::Value(std::string_view name) const {
  // names, texts and values are filled side by side in Handle(), so one index serves all three.
  // When decoding stopped early, only the parameters read before the failure can be found.
  return values->at(IndexOf(name));
}

const std::string& RecordedRequest::Text(std::string_view name) const {
  return texts.at(IndexOf(name));
}

// ---- MethodScript ----

AnyValue MethodScript::ToAny(const std::vector<std::string>& v) {
  return contract::TDAStringArray::From(v);
}

// Builds the object form that AnyValue holds. Coerce() then accepts it only where the contract
// declares this very array type; for a Variant, say, it throws.
AnyValue MethodScript::ToAny(const std::vector<int32_t>& v) {
  auto a = std::make_unique<contract::BlobPointerArray>();
  for (int32_t i : v) a->Add(i);
  return a;
}

// Checks and encodes the values while the test is being set up, so a mismatch throws in the test's
// own thread and not during a request. A function with one output parameter needs two values,
// Result first; a procedure with the same parameter needs one.
MethodScript& MethodScript::AnswerValues(std::vector<AnyValue> values) {
  // The declared answer: Result (for a function), then the output parameters.
  std::vector<std::pair<CT, std::string>> declared;
  if (!op_.IsProcedure()) declared.emplace_back(op_.result, "Result");
  for (const contract::ParamInfo& p : op_.params)
    if (p.direction == contract::Dir::Out) declared.emplace_back(p.type, std::string(p.name));
  if (values.size() != declared.size())
    throw std::invalid_argument("The answer of " + std::string(op_.name) + " takes " +
                                std::to_string(declared.size()) + " value(s), not " +
                                std::to_string(values.size()));
  Step step;
  step.kind = Step::kValues;
  // The writer puts its output into step.bytes. Keeping bytes and not the values also keeps Step
  // copyable, which NextStep() relies on: AnyValue holds unique_ptrs and cannot be copied.
  wire::Writer w(step.bytes);
  for (size_t i = 0; i < values.size(); ++i) {
    // A throw here leaves the script as it was, because the step is added only after the last
    // value is encoded. The operation and parameter name go into the message.
    AnyValue v = Coerce(std::move(values[i]), declared[i].first,
                        std::string(op_.name) + "." + declared[i].second);
    contract::WriteAny(w, declared[i].first, v);
  }
  return Add(std::move(step));
}

// The callback runs on a worker thread for each request that meets this step, possibly for several
// at once. NextStep() copies the step, so changes to state captured by value are lost between
// calls; state that must last has to be captured by reference or shared pointer, with its own
// locking.
MethodScript& MethodScript::AnswerWith(Writer writer) {
  Step step;
  step.kind = Step::kCallback;
  step.writer = std::move(writer);
  return Add(std::move(step));
}

MethodScript& MethodScript::Raise(std::string class_name, std::string text) {
  Step step;
  step.kind = Step::kRaise;
  step.class_name = std::move(class_name);
  // The bytes field carries the exception text for this kind of step; Answer() encodes it with the
  // names from the request.
  step.bytes = std::move(text);
  return Add(std::move(step));
}

MethodScript& MethodScript::HttpError(int status, std::string body) {
  Step step;
  step.kind = Step::kHttpError;
  step.status = status;
  step.bytes = std::move(body);
  return Add(std::move(step));
}

MethodScript& MethodScript::Garbage(std::string bytes) {
  Step step;
  step.kind = Step::kGarbage;
  step.bytes = std::move(bytes);
  return Add(std::move(step));
}

MethodScript& MethodScript::Drop() {
  Step step;
  step.kind = Step::kDrop;
  return Add(std::move(step));
}

MethodScript& MethodScript::Endless() {
  Step step;
  step.kind = Step::kEndless;
  return Add(std::move(step));
}

// Appends no step; the delay is held until Add() takes it. In After(500ms).Raise(...).Answer(1)
// only the exception is delayed.
MethodScript& MethodScript::After(std::chrono::milliseconds delay) {
  std::lock_guard lock(server_.mu_);
  next_delay_ = delay;
  return *this;
}

MethodScript& MethodScript::Trickle(std::chrono::milliseconds interval, size_t piece) {
  // With a piece of 0 a body that is not empty would never advance, and the response would never
  // end.
  if (piece == 0) throw std::invalid_argument("Trickle: a piece of 0 bytes");
  std::lock_guard lock(server_.mu_);
  next_trickle_ = true;
  next_interval_ = interval;
  next_piece_ = piece;
  return *this;
}

// Every builder call that appends a step ends here. The server's mutex is taken because worker
// threads may be reading the same queue, so callers must not already hold it.
MethodScript& MethodScript::Add(Step step) {
  std::lock_guard lock(server_.mu_);
  step.delay = next_delay_;
  step.trickle = next_trickle_;
  step.interval = next_interval_;
  step.piece = next_piece_;
  // The pending delay and trickle flag are used up by this step. The interval and piece size may
  // stay behind, since they are ignored while the flag is false.
  next_delay_ = std::chrono::milliseconds(0);
  next_trickle_ = false;
  steps_.push_back(std::move(step));
  return *this;
}

// ---- ScriptedServer ----

ScriptedServer::ScriptedServer(ScriptedServerOptions options) : options_(std::move(options)) {
  // The codec must exist before Listen(), because a request can reach Handle() as soon as the port
  // accepts connections.
  wire::EnvelopeOptions envelope_options;
  envelope_options.use_compression = options_.use_compression;
  envelope_options.min_size_for_compression = options_.min_size_for_compression;
  codec_ = std::make_unique<wire::EnvelopeCodec>(
      std::make_shared<const wire::EnvelopeKeys>(options_.key_text), envelope_options);
  Listen(/*any_port=*/true);
}

ScriptedServer::~ScriptedServer() {
  // Stop() ends the threads but also reserves the port again, so the reservation is released after
  // it.
  Stop();
  ReleasePort();
}

// The new server stays in a local variable until the bind succeeds. When this throws, http_ is
// still null and Running() returns false.
void ScriptedServer::Listen(bool any_port) {
  auto http = std::make_unique<httplib::Server>();
  http->set_tcp_nodelay(true);
  // Many calls per kept connection; an idle kept connection is closed after a second so
  // that Stop() does not wait long for it.
  http->set_keep_alive_max_count(1000000);
  http->set_keep_alive_timeout(1);
  // The shift gives 2147483648 bytes, which is 2 GiB, as the limit for a request body.
  http->set_payload_max_length(size_t{1} << 31);
  // The pattern takes every path, so that Handle() can record a request for a wrong path before
  // answering 404. Only POST requests are routed to it.
  http->Post(".*",
             [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
  if (any_port) {
    // The port is chosen once, here. A restart binds the stored number again, which keeps a URL
    // given out earlier usable.
    port_ = http->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("ScriptedServer: cannot bind 127.0.0.1");
  } else if (!http->bind_to_port("127.0.0.1", port_)) {
    throw std::runtime_error("ScriptedServer: port " + std::to_string(port_) + " is taken");
  }
  {
    std::lock_guard lock(mu_);
    // Must be cleared before the accept loop starts; after a restart, a flag left set would cut
    // delays short and end trickled and endless bodies at once.
    stopping_ = false;
  }
  httplib::Server* raw = http.get();
  http_ = std::move(http);
  // The thread uses the raw pointer and does not touch http_. The object outlives it because
  // Stop() joins the thread before resetting http_.
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void ScriptedServer::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a waiting thread cannot check the flag, miss the change and then
    // sleep through the notification. This wakes scripted delays and trickled bodies, which the
    // shutdown below would otherwise wait for.
    stopping_ = true;
  }
  cv_.notify_all();
  // A second call, such as the destructor's after an explicit Stop(), ends here and does not try
  // to reserve the port twice.
  if (!http_) return;
  http_->stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();  // waits for the worker threads
  // SO_REUSEADDR: the closed connections' TIME_WAIT entries do not block this bind. A port
  // another socket took meanwhile stays unreserved; the tests then see what it does.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Can succeed only now that the HTTP server has given up the port. When it fails,
  // reserved_socket_ keeps the value -1.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    reserved_socket_ = fd;
  else
    close(fd);
}

void ScriptedServer::ReleasePort() {
  if (reserved_socket_ >= 0) close(reserved_socket_);
  // Resetting to -1 makes repeated calls harmless: the system may hand the same descriptor number
  // to something else after the close.
  reserved_socket_ = -1;
}

void ScriptedServer::Start() {
  if (http_) return;
  // The reservation has to go first, or the server's own idle socket would hold the port that
  // Listen() needs.
  ReleasePort();
  Listen(/*any_port=*/false);
}

bool ScriptedServer::Running() const { return http_ != nullptr; }

std::string ScriptedServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + options_.path;
}

MethodScript& ScriptedServer::On(std::string_view method) {
  const contract::OperationInfo* op = contract::FindOperation(method);
  if (!op) throw std::invalid_argument("ScriptedServer: no operation named " + std::string(method));
  std::lock_guard lock(mu_);
  auto& slot = scripts_[std::string(method)];
  // The builder object is created once per method and reused, so references from earlier On()
  // calls stay valid and act on the new script. Plain new is used because the constructor is
  // private and make_unique is not a friend.
  if (!slot) slot.reset(new MethodScript(*this, *op));
  slot->steps_.clear();
  slot->next_delay_ = std::chrono::milliseconds(0);
  slot->next_trickle_ = false;
  return *slot;
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> ScriptedServer::Requests(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  // Requests that failed after their header was read are included, since the method name is
  // already set by then.
  for (const RecordedRequest& r : requests_)
    if (r.method == method) out.push_back(r);
  return out;
}

size_t ScriptedServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

size_t ScriptedServer::Count(std::string_view method) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const auto& r) { return r.method == method; }));
}

void ScriptedServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool ScriptedServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The wait releases the mutex, which lets Handle() add records. A wake-up caused by Stop() only
  // repeats the check. The count is of records held now, so ClearRequests() starts it again from
  // zero.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Returns a copy, so the answer can be delayed and sent without the lock while the test replaces
// the script.
MethodScript::Step ScriptedServer::NextStep(const contract::OperationInfo& op) {
  std::lock_guard lock(mu_);
  auto it = scripts_.find(op.name);
  // A script that On() has started but that has no steps yet is treated like no script at all.
  if (it == scripts_.end() || it->second->steps_.empty()) {
    MethodScript::Step step;
    if (op.name == "CheckConnection") {
      // The step keeps its default kind, kValues, so these bytes go out as a normal encoded
      // result.
      wire::Writer(step.bytes).Int32(1);
    } else {
      step.kind = MethodScript::Step::kRaise;
      step.class_name = kScriptClass;
      step.bytes = "No answer scripted for " + std::string(op.name);
    }
    return step;
  }
  std::deque<MethodScript::Step>& steps = it->second->steps_;
  MethodScript::Step step = steps.front();
  // The last step is kept. With Answer(0).Answer(1) the first call copies 0 and removes it; the
  // second copies 1, finds a single step and leaves it for all later calls.
  if (steps.size() > 1) steps.pop_front();
  return step;
}

void ScriptedServer::Handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.http_method = req.method;
  rec.path = req.path;
  rec.user_agent = req.get_header_value("User-Agent");
  rec.content_type = req.get_header_value("Content-Type");
  rec.remote_port = req.remote_port;
  auto values = std::make_shared<std::vector<AnyValue>>();
  // The record sees the vector as const while the decoding loop below fills it through the other
  // pointer. Copies of the record share it, so nothing may be added once record() has run.
  rec.values = values;

  auto record = [&] {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(rec);
    }
    cv_.notify_all();
  };
  auto seal = [&](std::string_view message) { SealInto(res, message); };
  auto raise = [&](std::string_view class_name, std::string_view text) {
    seal(wire::EncodeExceptionMessage(rec.interface_name, rec.method, class_name, text));
  };

  if (req.path != options_.path) {
    rec.error = "path " + req.path + " is not served";
    record();
    res.status = 404;
    res.set_content("Not Found", "text/plain");
    return;
  }

  std::string message;
  try {
    std::lock_guard lock(codec_mu_);
    // The codec is shared by the worker threads, hence the lock. On success the envelope details
    // are kept for SealInto(); on failure there are none to answer with, so the reply is plain
    // text.
    t_request = codec_->Open(req.body, message);
  } catch (const std::exception& e) {
    rec.error = std::string("envelope: ") + e.what();
    record();
    res.status = 400;
    res.set_content("Invalid request envelope", "text/plain");
    return;
  }

  const contract::OperationInfo* op = nullptr;
  try {
    wire::Reader r(message);
    wire::MessageHeader h = wire::ReadMessageHeader(r);
    // The names are stored before the checks that follow, so a rejected request still shows what
    // it asked for and the exception answer can carry them.
    rec.interface_name = h.interface_name;
    rec.method = h.method_name;
    if (h.kind != wire::MessageKind::Request)
      throw DecodeException(std::string("the ") + wire::MessageKindName(h.kind) +
                            " message is not a request");
    op = contract::FindOperation(h.method_name);
    if (!op) throw DecodeException("Unknown method " + h.method_name);
    for (const contract::ParamInfo& p : op->params) {
      // Output parameters are not part of a request. Reading one would shift every value after it.
      if (p.direction != contract::Dir::In) continue;
      std::string name(p.name);
      values->push_back(contract::ReadAny(r, p.type, name.c_str()));
      rec.names.push_back(name);
      rec.texts.push_back(Printable(values->back()));
    }
    // Bytes left over after the last declared parameter make the request an error too.
    r.ExpectEnd("request");
  } catch (const std::exception& e) {
    rec.error = e.what();
    record();
    raise("EROException", e.what());
    return;
  }
  // Recording comes before the delay and the answer, so a client that holds its answer, or gave up
  // waiting for it, can rely on the request being counted.
  record();

  MethodScript::Step step = NextStep(*op);
  if (step.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // New records notify the same condition variable, but the predicate sends this thread back to
    // waiting until the delay is over or the server stops. The answer is then produced in both
    // cases.
    cv_.wait_for(lock, step.delay, [&] { return stopping_; });
  }
  Answer(step, rec, res);
  // Runs after Answer() because it repackages the finished body, keeping status and content type.
  // Drop is left out: it has its own provider and no stored body.
  if (step.trickle && step.kind != MethodScript::Step::kDrop) Trickle(step, res);
}

void ScriptedServer::Trickle(const MethodScript::Step& step, httplib::Response& res) {
  // The body as the step made it goes out a piece per interval; an endless body sends a
  // piece of filler per interval for ever.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  const bool endless = step.kind == MethodScript::Step::kEndless;
  std::string content_type = res.get_header_value("Content-Type");
  if (content_type.empty()) content_type = "application/octet-stream";
  // Response headers can hold the same name twice and the provider call adds the type again, so
  // the old entry is removed first.
  res.headers.erase("Content-Type");
  auto sent = std::make_shared<size_t>(0);
  res.set_chunked_content_provider(
      content_type, [this, body, sent, endless, interval = step.interval, piece = step.piece](
                        size_t, httplib::DataSink& sink) {
        {
          std::unique_lock lock(mu_);
          // The wait comes before each piece, the first included. Returning false during shutdown
          // aborts the response, so Stop() is not held up by a slow body.
          if (cv_.wait_for(lock, interval, [&] { return stopping_; })) return false;
        }
        if (endless) {
          const std::string filler(piece, 'x');
          return sink.write(filler.data(), filler.size());
        }
        // A body of 10 bytes with pieces of 4 goes out as 4, 4 and 2, and the last call also ends
        // the response. An empty body sends nothing and ends after one interval.
        const size_t n = std::min(piece, body->size() - *sent);
        if (n > 0 && !sink.write(body->data() + *sent, n)) return false;
        *sent += n;
        if (*sent == body->size()) sink.done();
        return true;
      });
}

// Must run on the thread whose Handle() call opened the request, since the version, key number and
// salt come from that thread's t_request. Exception messages pass through here too and so also
// carry status 200.
void ScriptedServer::SealInto(httplib::Response& res, std::string_view message) {
  std::string body;
  {
    std::lock_guard lock(codec_mu_);
    wire::SealParams seal;
    seal.version = t_request.version;
    seal.key_number = t_request.key_number;  // whatever number the key text came under
    seal.answer_to = &t_request.salt;
    codec_->Seal(message, body, seal);
  }
  res.status = 200;
  res.set_content(std::move(body), "application/octet-stream");
}

void ScriptedServer::Answer(const MethodScript::Step& step, const RecordedRequest& rec,
                            httplib::Response& res) {
  auto seal = [&](std::string_view message) { SealInto(res, message); };
  auto raise = [&](std::string_view class_name, std::string_view text) {
    seal(wire::EncodeExceptionMessage(rec.interface_name, rec.method, class_name, text));
  };

  switch (step.kind) {
    case MethodScript::Step::kValues:
    case MethodScript::Step::kCallback: {
      std::string answer;
      wire::Writer w(answer);
      wire::WriteMessageHeader(w, wire::MessageKind::Response, rec.interface_name, rec.method);
      if (step.kind == MethodScript::Step::kValues) {
        // The values were encoded by AnswerValues(), so they only need to follow a header naming
        // this request's interface and method.
        w.Raw(step.bytes);
      } else {
        try {
          // No lock is held here, so the callback may call the server, for example Count(). If it
          // throws kdx::Exception, the partly written answer is discarded and an exception message
          // is sealed in its place.
          step.writer(rec, w);
        } catch (const kdx::Exception& e) {
          raise(kScriptClass, e.what());
          return;
        }
      }
      seal(answer);
      return;
    }
    case MethodScript::Step::kRaise:
      raise(step.class_name, step.bytes);
      return;
    case MethodScript::Step::kHttpError:
      // This and the garbage answer below skip SealInto(), so the client receives the scripted
      // bytes as they are, with no envelope.
      res.status = step.status;
      res.set_content(step.bytes, "text/plain");
      return;
    case MethodScript::Step::kGarbage:
      res.status = 200;
      res.set_content(step.bytes, "application/octet-stream");
      return;
    case MethodScript::Step::kDrop:
      // Headers announcing 1024 bytes go out; the provider's refusal closes the connection.
      res.status = 200;
      res.set_content_provider(1024, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    case MethodScript::Step::kEndless: {
      res.status = 200;
      // The body and content type are left empty on purpose; Trickle() supplies both and paces the
      // filler.
      if (step.trickle) return;  // Trickle() sends it
      // One block of 65536 bytes is shared by all chunks and kept alive by the provider's capture
      // after this function returns.
      auto filler = std::make_shared<const std::string>(64 * 1024, 'x');
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, filler](size_t, httplib::DataSink& sink) {
                                         {
                                           std::lock_guard lock(mu_);
                                           // Checked before each chunk, so a client that keeps
                                           // reading cannot keep the worker thread, and with it
                                           // Stop(), waiting for ever.
                                           if (stopping_) return false;
                                         }
                                         return sink.write(filler->data(), filler->size());
                                       });
      return;
    }
  }
}

}  // namespace kdx::testing
