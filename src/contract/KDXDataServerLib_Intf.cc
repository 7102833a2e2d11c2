/*
 * Carries out remote calls from both ends. A proxy method writes a header and its inputs into the
 * message, sends them over the channel and reads back the result and outputs; on the service side
 * a dispatch function picks the operation by number, reads the arguments into holders, calls the
 * implementation and writes the answer. Both ends are generated from the same operation lists,
 * which keeps the order of values equal. The message holds request, response and reader between
 * steps, so an exchange must initialise, write, finalise, dispatch, read and free in that order.
 */
#include "contract/KDXDataServerLib_Intf.h"

#include <string>
#include <tuple>
#include <vector>

#include "kdx/exception.h"

namespace kdx::contract {

IKDXDataservice::~IKDXDataservice() = default;

// ---- message ----

TROBinMessage::TROBinMessage() : writer_(request_) {}

// Remembers both names so that Dispatch can compare them with the answer's header. The library
// name is not used.
void TROBinMessage::InitializeRequest(std::string_view /*library_name*/,
                                      std::string_view interface_name,
                                      std::string_view method_name) {
  // The writer was bound to this string in the constructor, so the string is emptied in place and
  // not replaced by another object.
  request_.clear();
  reader_.reset();
  interface_name_ = interface_name;
  method_name_ = method_name;
  wire::WriteMessageHeader(writer_, wire::MessageKind::Request, interface_name, method_name);
}

// Sends the request and checks the answer's header. On success the reader stands just after the
// header, where the result begins.
void TROBinMessage::Dispatch(transport::IROTransportChannel& channel) {
  channel.Dispatch(request_, response_);
  // The reader works on response_, which must stay unchanged until the reader is reset.
  reader_.emplace(response_);
  wire::MessageHeader h = wire::ReadMessageHeader(*reader_);
  // Tested before the names are compared, so a service's error is reported as such even when its
  // header names another operation.
  if (h.kind == wire::MessageKind::Exception) {
    wire::ExceptionBody body = wire::ReadExceptionBody(*reader_);
    throw ServerException(std::move(body.class_name), body.text, std::move(body.sql_state));
  }
  if (h.kind != wire::MessageKind::Response)
    throw DecodeException(std::string("Malformed data: the answer is a ") +
                          wire::MessageKindName(h.kind) + " message, not a response");
  // An answer to another operation is refused here, before its bytes could be decoded as the wrong
  // types.
  if (h.interface_name != interface_name_ || h.method_name != method_name_)
    throw DecodeException("Malformed data: the answer is for " + h.interface_name + "." +
                          h.method_name + ", not for " + interface_name_ + "." + method_name_);
}

// The reader exists only between a Dispatch and the next FreeStream or InitializeRequest; outside
// that span this throws.
wire::Reader& TROBinMessage::Reader() {
  if (!reader_) throw Exception("The message holds no answer");
  return *reader_;
}

// Ends an exchange: drops the reader before the buffer it reads, then empties both buffers. A null
// channel is accepted and skipped.
void TROBinMessage::FreeStream(transport::IROTransportChannel* channel) {
  reader_.reset();
  constexpr size_t kKeep = 64 * 1024;
  // clear() would keep the memory, so a buffer whose capacity is above 65,536 bytes is swapped
  // with an empty string to release it. Smaller buffers keep their capacity for the next call.
  if (request_.capacity() > kKeep) std::string().swap(request_);
  else request_.clear();
  if (response_.capacity() > kKeep) std::string().swap(response_);
  else response_.clear();
  if (channel) channel->ReleaseBuffers();
}

// ---- proxy ----

namespace {

// The overloads of WriteIn, ClearOut and ReadOut are chosen by direction at compile time. One fold
// over all arguments therefore writes just the inputs, or clears or reads just the outputs, in
// parameter order.
template <CT T>
void WriteIn(wire::Writer& w, ArgRef<Dir::In, T> a) {
  Traits<T>::Write(w, a.value);
}
template <CT T>
void WriteIn(wire::Writer&, ArgRef<Dir::Out, T>) {}

template <CT T>
void ClearOut(ArgRef<Dir::In, T>) {}
template <CT T>
void ClearOut(ArgRef<Dir::Out, T> a) {
  a.value = Result<T>{};
}

template <CT T>
void ReadOut(wire::Reader&, ArgRef<Dir::In, T>) {}
template <CT T>
void ReadOut(wire::Reader& r, ArgRef<Dir::Out, T> a) {
  a.value = Traits<T>::Read(r, "output parameter");
}

}  // namespace

TKDXDataservice_Proxy::TKDXDataservice_Proxy(TROBinMessage& message,
                                             transport::IROTransportChannel& channel,
                                             std::string interface_name)
    : message_(message), channel_(channel), interface_name_(std::move(interface_name)) {}

TKDXDataservice_Proxy::~TKDXDataservice_Proxy() = default;

// A name given at construction wins; an empty one falls back to the default.
std::string TKDXDataservice_Proxy::InterfaceName() const {
  return interface_name_.empty() ? DefaultInterfaceName() : interface_name_;
}

namespace {

// One request/response exchange of `op` on `message` and `channel` (both proxies).
template <CT R, Dir... D, CT... T>
Result<R> CallOperation(TROBinMessage& message, transport::IROTransportChannel& channel,
                        const std::string& interface_name, const OperationInfo& op,
                        ArgRef<D, T>... args) {
  (ClearOut(args), ...);
  // The destructor frees the message and channel buffers on success and on an exception alike. It
  // runs after the return value has been built, so decoding is finished by then.
  struct Release {
    TROBinMessage& m;
    transport::IROTransportChannel& c;
    ~Release() { m.FreeStream(&c); }
  } release{message, channel};
  try {
    message.InitializeRequest(kLibraryName, interface_name, op.name);
    (WriteIn(message.Writer(), args), ...);
    message.Finalize();
    message.Dispatch(channel);
    wire::Reader& r = message.Reader();
    // An operation without a result has its outputs directly after the header.
    if constexpr (R == CT::None) {
      (ReadOut(r, args), ...);
      // Still inside the try, so if this check throws, outputs already read are emptied again.
      r.ExpectEnd("answer");
    } else {
      // The result precedes the outputs, in the same order in which Serve writes them.
      Result<R> result = Traits<R>::Read(r, "Result");
      (ReadOut(r, args), ...);
      r.ExpectEnd("answer");
      return result;
    }
  } catch (...) {
    (ClearOut(args), ...);  // an output keeps its empty value on failure
    throw;
  }
}

}  // namespace

// Only the result type is named when calling CallOperation; directions and types are deduced from
// the wrapped arguments.
template <CT R, Dir... D, CT... T>
Result<R> TKDXDataservice_Proxy::Call(const OperationInfo& op, ArgRef<D, T>... args) {
  return CallOperation<R>(message_, channel_, InterfaceName(), op, args...);
}

#define KDX_PARAM_WRAP(d, t, n) ArgRef<Dir::d, CT::t>{n}
// Makes one proxy method from each list entry. Entries are numbered from 1 and the table is
// indexed from 0, so operation 1 takes kOperations[0]; list and table must keep the same order.
// __VA_OPT__ leaves out the comma when an operation has no parameters.
#define KDX_OP_DEFINE(no, name, r, ...)                                               \
  Result<CT::r> TKDXDataservice_Proxy::name(KDX_MAP(KDX_PARAM_DECL, __VA_ARGS__)) {   \
    return Call<CT::r>(kOperations[no - 1] __VA_OPT__(, ) KDX_MAP(KDX_PARAM_WRAP, __VA_ARGS__)); \
  }
KDX_DATASERVICE_OPERATIONS(KDX_OP_DEFINE)
#undef KDX_OP_DEFINE
#undef KDX_PARAM_WRAP

#define KDX_PARAM_WRAP(d, t, n) ArgRef<Dir::d, CT::t>{n}
#define KDX_OP_DEFINE(no, name, r, ...)                                                    \
  Result<CT::r> KDX_PROXY::name(KDX_MAP(KDX_PARAM_DECL, __VA_ARGS__)) {                    \
    static const std::string kInterface = KDX_PROXY_NAME;                                  \
    return CallOperation<CT::r>(message_, channel_, kInterface,                            \
                                KDX_PROXY_TABLE[no - 1] __VA_OPT__(, )                     \
                                    KDX_MAP(KDX_PARAM_WRAP, __VA_ARGS__));                 \
  }

// An interface beside the 28: its destructor, its proxy's constructor and destructor, and
// one proxy method per operation of its list (KDX_PROXY, KDX_PROXY_NAME and
// KDX_PROXY_TABLE set first).
#define KDX_DEFINE_PROXY(Interface, OPERATIONS)                                           \
  Interface::~Interface() = default;                                                      \
  KDX_PROXY::KDX_PROXY(TROBinMessage& message, transport::IROTransportChannel& channel)   \
      : message_(message), channel_(channel) {}                                           \
  KDX_PROXY::~KDX_PROXY() = default;                                                      \
  OPERATIONS(KDX_OP_DEFINE)

#define KDX_PROXY TKDXTransactions_Proxy
#define KDX_PROXY_NAME kTransactionServiceName
#define KDX_PROXY_TABLE kTransactionOperations
KDX_DEFINE_PROXY(IKDXTransactions, KDX_TRANSACTION_OPERATIONS)
#undef KDX_PROXY_TABLE
#undef KDX_PROXY_NAME
#undef KDX_PROXY

#define KDX_PROXY TKDXParams_Proxy
#define KDX_PROXY_NAME kParamServiceName
#define KDX_PROXY_TABLE kParamOperations
KDX_DEFINE_PROXY(IKDXParams, KDX_PARAM_OPERATIONS)
#undef KDX_PROXY_TABLE
#undef KDX_PROXY_NAME
#undef KDX_PROXY
#undef KDX_DEFINE_PROXY
#undef KDX_OP_DEFINE
#undef KDX_PARAM_WRAP

std::shared_ptr<IKDXDataservice> CoKDXDataservice::Create(TROBinMessage& message,
                                                         transport::IROTransportChannel& channel) {
  return std::make_shared<TKDXDataservice_Proxy>(message, channel);
}

// ---- service-side dispatch ----

namespace {

// A String or Binary value read as a view into the request, made its own by Settle: the
// largest such value of a request may take the request's buffer over (no copy of it).
struct Pending {
  // Points into the request, so it is usable only until Settle shifts or frees that buffer.
  std::string_view view;
  // Points into a holder, which must therefore stay in place from Collect until Settle is done.
  std::string* into = nullptr;
};

// Keeps one argument on the service side. An input holder takes its value from the request when
// constructed and writes nothing back; an output holder reads nothing and writes its value after
// the implementation has run.
template <Dir D, CT T>
struct Holder;

// General input: the value is decoded at once, so Collect has nothing to add.
template <CT T>
struct Holder<Dir::In, T> {
  Result<T> v;
  explicit Holder(wire::Reader& r, const char* what) : v(Traits<T>::Read(r, what)) {}
  Arg<Dir::In, T> get() { return Traits<T>::View(v); }
  void WriteOut(wire::Writer&) const {}
  void Collect(std::vector<Pending>&) {}
};

// String input: the constructor only notes where the bytes lie, and `v` stays empty until Settle
// fills it. Calling get() before that would give an empty string.
template <>
struct Holder<Dir::In, CT::String> {
  std::string v;
  std::string_view view;
  explicit Holder(wire::Reader& r, const char* what) : view(r.StringView(what)) {}
  const std::string& get() { return v; }
  void WriteOut(wire::Writer&) const {}
  // The address is taken now and not in the constructor, because the holder may have been moved
  // into the argument tuple in between.
  void Collect(std::vector<Pending>& p) { p.push_back({view, &v}); }
};

template <>
struct Holder<Dir::In, CT::Binary> {
  wire::Binary v;
  std::string_view view;
  explicit Holder(wire::Reader& r, const char* what) {
    // The presence mark separates an absent value from an empty one: absent leaves `v` without a
    // string, while a present value of zero bytes gets an empty string.
    if (r.Presence(what)) {
      view = r.StringView(what);
      v.emplace();
    }
  }
  const wire::Binary& get() { return v; }
  void WriteOut(wire::Writer&) const {}
  void Collect(std::vector<Pending>& p) {
    // An absent value has no string to fill, so Settle never sees it.
    if (v) p.push_back({view, &*v});
  }
};

template <CT T>
struct Holder<Dir::Out, T> {
  Result<T> v{};
  explicit Holder(wire::Reader&, const char*) {}
  Result<T>& get() { return v; }
  void WriteOut(wire::Writer& w) const { Traits<T>::Write(w, Traits<T>::View(v)); }
  void Collect(std::vector<Pending>&) {}
};

// The parameter's name is passed along to label read errors. The index advances for outputs too,
// which keeps it in step with op.params.
template <typename H>
H MakeHolder(wire::Reader& r, const OperationInfo& op, size_t& index) {
  return H(r, op.params[index++].name.data());
}

// Makes the values read as views their own. With `buffer` (what the views point into), the
// largest value takes the buffer over: the others are copied first, then its bytes are moved
// to the front and the buffer cut to them. A buffer no value took is freed.
void Settle(std::vector<Pending>& pending, std::string* buffer) {
  Pending* largest = nullptr;
  // Below this a copy costs less than moving the bytes after the value.
  constexpr size_t kTakeOver = 64 * 1024;
  // Without a buffer no value qualifies and all are copied. Among values of equal size the first
  // one wins.
  if (buffer)
    for (Pending& p : pending)
      if (p.view.size() >= kTakeOver && (!largest || p.view.size() > largest->view.size()))
        largest = &p;
  // These copies have to precede the erase below, which shifts the bytes their views point to.
  for (Pending& p : pending)
    if (&p != largest) p.into->assign(p.view);
  if (largest) {
    const size_t at = static_cast<size_t>(largest->view.data() - buffer->data());
    const size_t size = largest->view.size();
    // For a 200,000-byte value at offset 120 of a 200,300-byte request, the erase leaves 200,180
    // bytes, the resize cuts them to 200,000, and the swap hands the memory to the holder without
    // another allocation.
    buffer->erase(0, at);
    buffer->resize(size);
    largest->into->swap(*buffer);
  }
  // After a take-over this holds only the holder's former empty string; otherwise it is the whole
  // request, freed before the implementation runs.
  if (buffer) std::string().swap(*buffer);
}

// Serves one operation: reads the arguments, lets them own their bytes, calls `fn` with the
// holders and writes header, result and outputs.
template <CT R, typename... H, typename F>
void Serve(const OperationInfo& op, std::string_view interface_name, wire::Reader& in,
           std::string& out, std::string* buffer, F&& fn) {
  size_t index = 0;
  // Braced initialisation reads the values strictly left to right.
  std::tuple<H...> args{MakeHolder<H>(in, op, index)...};
  (void)index;
  // Must come before Settle, which may take away the bytes `in` reads from. Nothing may be read
  // from `in` after that.
  in.ExpectEnd("request");
  {
    std::vector<Pending> pending;
    std::apply([&](auto&... h) { (h.Collect(pending), ...); }, args);
    Settle(pending, buffer);
  }
  // The answer grows in a local string and reaches `out` by the final swap, so an exception from
  // the implementation leaves `out` as it was.
  std::string answer;
  wire::Writer w(answer);
  if constexpr (R == CT::None) {
    std::apply(fn, args);
    wire::WriteMessageHeader(w, wire::MessageKind::Response, interface_name, op.name);
  } else {
    Result<R> result = std::apply(fn, args);
    // The client compares these two names with those of its request, so they must be the ones it
    // sent.
    wire::WriteMessageHeader(w, wire::MessageKind::Response, interface_name, op.name);
    Traits<R>::Write(w, Traits<R>::View(result));
  }
  // Outputs follow the result in parameter order, as the proxy's ReadOut fold expects; input
  // holders add nothing.
  std::apply([&](auto&... h) { (h.WriteOut(w), ...); }, args);
  out.swap(answer);
}

}  // namespace

// One switch over an interface's table: the operation's values read into holders, the
// implementation called with them, the answer written.
#define KDX_PARAM_HOLDER(d, t, n) Holder<Dir::d, CT::t>
// Each entry becomes a case that returns, so only a number without an entry reaches the throw
// after the switch.
#define KDX_OP_CASE(no, name, r, ...)                                                   \
  case no:                                                                              \
    return Serve<CT::r __VA_OPT__(, ) KDX_MAP(KDX_PARAM_HOLDER, __VA_ARGS__)>(          \
        op, interface_name, request, answer, request_buffer,                             \
        [&](auto&... a) { return impl.name(a.get()...); });
#define KDX_DEFINE_DISPATCH(Interface, OPERATIONS)                                       \
  void DispatchOperation(Interface& impl, const OperationInfo& op,                       \
                         std::string_view interface_name, wire::Reader& request,         \
                         std::string& answer, std::string* request_buffer) {             \
    switch (op.number) {                                                                 \
      OPERATIONS(KDX_OP_CASE)                                                            \
      default: break;                                                                    \
    }                                                                                    \
    throw Exception("Unknown operation number " + std::to_string(op.number) + " of " +   \
                    std::string(interface_name));                                        \
  }
// The three expansions are overloads told apart by the type of the implementation.
KDX_DEFINE_DISPATCH(IKDXDataservice, KDX_DATASERVICE_OPERATIONS)
KDX_DEFINE_DISPATCH(IKDXTransactions, KDX_TRANSACTION_OPERATIONS)
KDX_DEFINE_DISPATCH(IKDXParams, KDX_PARAM_OPERATIONS)
#undef KDX_DEFINE_DISPATCH
#undef KDX_OP_CASE
#undef KDX_PARAM_HOLDER

// ---- registration ----

namespace {
// Constant-initialised, so it is already false when the constructor of g_contract_module reads it.
bool g_registered = false;
}

// Registers the classes, proxy and event handlers that can be looked up by name or identifier.
// Repeated calls do nothing until FinalizeContractModule has run.
void InitializeContractModule() {
  if (g_registered) return;
  g_registered = true;
  RegisterROClass("kdxQueryFuncs", [] { return std::make_unique<kdxQueryFuncs>(); });
  RegisterROClass("BlobPointerArray", [] { return std::make_unique<BlobPointerArray>(); });
  // Converts to the interface pointer inside the lambda, so its return type is the interface and
  // not the concrete proxy.
  RegisterProxyClass(kInterfaceId,
                     [](TROBinMessage& m, transport::IROTransportChannel& c) {
                       return std::shared_ptr<IKDXDataservice>(
                           std::make_shared<TKDXDataservice_Proxy>(m, c));
                     });
  RegisterEventWriterClass(kNewEventSinkWriterId,
                           [] { return std::make_unique<TNewEventSink_Writer>(); });
  RegisterEventInvokerClass(kNewEventSinkName,
                            [] { return std::make_unique<TNewEventSink_Invoker>(); });
}

// Undoes the registrations by the same keys, so an entry added to InitializeContractModule needs
// its counterpart here. Without a prior registration it does nothing.
void FinalizeContractModule() {
  if (!g_registered) return;
  g_registered = false;
  UnRegisterROClass("kdxQueryFuncs");
  UnRegisterROClass("BlobPointerArray");
  UnRegisterProxyClass(kInterfaceId);
  UnRegisterEventWriterClass(kNewEventSinkWriterId);
  UnRegisterEventInvokerClass(kNewEventSinkName);
}

namespace {
// Runs the module's start-up when the library (or program) loads and its shut-down when
// it unloads.
struct ContractModule {
  ContractModule() { InitializeContractModule(); }
  // Has no effect if the module was already finalised by an explicit call, because the flag is
  // then false.
  ~ContractModule() { FinalizeContractModule(); }
} g_contract_module;
}  // namespace

}  // namespace kdx::contract
