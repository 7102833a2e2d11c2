// The service contract KDXDataServerLib: the interface IKDXDataservice with its 28
// operations, the client proxy TKDXDataservice_Proxy and its factory CoKDXDataservice, the
// binary message object the proxy writes into, the event sink NewEventSink (no events), and
// the registrations the contract makes when the library loads.
//
// A proxy and its message serve one call at a time; proxies on distinct messages and
// channels are independent.
#ifndef KDX_CONTRACT_KDXDATASERVERLIB_INTF_H_
#define KDX_CONTRACT_KDXDATASERVERLIB_INTF_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contract/operations.h"
#include "contract/registry.h"
#include "contract/types.h"
#include "contract/values.h"
#include "transport/channel.h"
#include "wire/codec.h"
#include "wire/message.h"

namespace kdx::contract {

#define KDX_PARAM_DECL(d, t, n) Arg<Dir::d, CT::t> n

// The service interface. Object parameters are borrowed (null allowed); objects returned
// belong to the caller, and a null result stays null. Out parameters are emptied when a
// call begins and filled from the answer.
class IKDXDataservice {
 public:
  virtual ~IKDXDataservice();
#define KDX_OP_PURE(no, name, r, ...) \
  virtual Result<CT::r> name(KDX_MAP(KDX_PARAM_DECL, __VA_ARGS__)) = 0;
  KDX_DATASERVICE_OPERATIONS(KDX_OP_PURE)
#undef KDX_OP_PURE
};

// The one message object of a client module: serialises a request into its stream and
// reads the answer from it. The stream is released by FreeStream after every call.
class TROBinMessage {
 public:
  TROBinMessage();
  // The writer refers to this object's own buffer: a copy would write into the original.
  TROBinMessage(const TROBinMessage&) = delete;
  TROBinMessage& operator=(const TROBinMessage&) = delete;

  // Starts a request: empties the stream and writes the message header.
  void InitializeRequest(std::string_view library_name, std::string_view interface_name,
                         std::string_view method_name);
  wire::Writer& Writer() { return writer_; }
  void Finalize() {}
  // Sends the request through `channel` and loads the answer. An exception answer raises
  // kdx::ServerException; an answer that is not a response to this request raises
  // kdx::DecodeException; transport failures pass through.
  void Dispatch(transport::IROTransportChannel& channel);
  // The answer's values, after Dispatch.
  wire::Reader& Reader();
  // Releases the request and answer buffers (and the channel's).
  void FreeStream(transport::IROTransportChannel* channel = nullptr);

  size_t request_size() const { return request_.size(); }

 private:
  std::string request_;
  std::string response_;
  wire::Writer writer_;
  std::optional<wire::Reader> reader_;
  std::string interface_name_;
  std::string method_name_;
};

// One argument of a proxy call, tagged with its direction and contract type.
template <Dir D, CT T>
struct ArgRef {
  Arg<D, T> value;
};

// Client proxy: each operation is one request/response exchange on the given message and
// channel, which the proxy borrows (they must outlive it). Catches nothing; the message's
// stream is released on every way out.
class TKDXDataservice_Proxy : public IKDXDataservice {
 public:
  TKDXDataservice_Proxy(TROBinMessage& message, transport::IROTransportChannel& channel,
                        std::string interface_name = {});
  ~TKDXDataservice_Proxy() override;

#define KDX_OP_OVERRIDE(no, name, r, ...) \
  Result<CT::r> name(KDX_MAP(KDX_PARAM_DECL, __VA_ARGS__)) override;
  KDX_DATASERVICE_OPERATIONS(KDX_OP_OVERRIDE)
#undef KDX_OP_OVERRIDE

  // The interface name sent with every request: the one given at creation, else this.
  virtual std::string DefaultInterfaceName() const { return kServiceName; }
  std::string InterfaceName() const;

 private:
  template <CT R, Dir... D, CT... T>
  Result<R> Call(const OperationInfo& op, ArgRef<D, T>... args);

  TROBinMessage& message_;
  transport::IROTransportChannel& channel_;
  std::string interface_name_;
};

// Factory of the proxy; holds no state.
class CoKDXDataservice {
 public:
  CoKDXDataservice() = delete;
  static std::shared_ptr<IKDXDataservice> Create(TROBinMessage& message,
                                                 transport::IROTransportChannel& channel);
};

// The interfaces beside the 28 operations, each declared from its table and proxied as the
// service interface is: IKDXTransactions (KDX_TRANSACTION_OPERATIONS, interface name
// kTransactionServiceName) and IKDXParams (KDX_PARAM_OPERATIONS, kParamServiceName).
#define KDX_OP_PURE(no, name, r, ...) \
  virtual Result<CT::r> name(KDX_MAP(KDX_PARAM_DECL, __VA_ARGS__)) = 0;
#define KDX_OP_OVERRIDE(no, name, r, ...) \
  Result<CT::r> name(KDX_MAP(KDX_PARAM_DECL, __VA_ARGS__)) override;
#define KDX_DECLARE_INTERFACE(Interface, Proxy, OPERATIONS)                               \
  class Interface {                                                                       \
   public:                                                                                \
    virtual ~Interface();                                                                 \
    OPERATIONS(KDX_OP_PURE)                                                               \
  };                                                                                      \
  class Proxy : public Interface {                                                        \
   public:                                                                                \
    Proxy(TROBinMessage& message, transport::IROTransportChannel& channel);               \
    ~Proxy() override;                                                                    \
    OPERATIONS(KDX_OP_OVERRIDE)                                                           \
                                                                                          \
   private:                                                                               \
    TROBinMessage& message_;                                                              \
    transport::IROTransportChannel& channel_;                                             \
  };
KDX_DECLARE_INTERFACE(IKDXTransactions, TKDXTransactions_Proxy, KDX_TRANSACTION_OPERATIONS)
KDX_DECLARE_INTERFACE(IKDXParams, TKDXParams_Proxy, KDX_PARAM_OPERATIONS)
#undef KDX_DECLARE_INTERFACE
#undef KDX_OP_OVERRIDE
#undef KDX_OP_PURE

// The event sink NewEventSink: declares no event.
inline constexpr const char* kNewEventSinkName = "NewEventSink";
inline constexpr const char* kNewEventSinkWriterId = "{548F35E8-987A-4618-B1DA-9F7D186A9F34}";
class TNewEventSink_Writer : public TROEventWriter {};
class TNewEventSink_Invoker : public TROEventInvoker {};

// Module start-up and shut-down: the five registrations, made once per load in this order
// (kdxQueryFuncs, BlobPointerArray, the proxy class, the sink's writer, the sink's invoker)
// and removed in the same order. Run automatically when the library loads and unloads;
// calling either again is harmless.
void InitializeContractModule();
void FinalizeContractModule();

// Service side: decodes the request values of `op` from `request`, calls the operation on
// `impl`, and replaces `answer` with the response message (kind 2) headed by
// `interface_name` and the operation's name. A malformed request raises
// kdx::DecodeException before `impl` is called; exceptions of `impl` pass through for the
// caller to turn into an exception answer.
//
// With `request_buffer` (the bytes `request` reads, which the caller needs no more), the
// largest String or Binary value is taken out of that buffer rather than copied (its bytes
// are moved to the front and the buffer becomes the value), the other values are copied,
// and the buffer is emptied before `impl` is called: a request's values then take the
// request's own memory once, not twice. `request` must not be read afterwards.
void DispatchOperation(IKDXDataservice& impl, const OperationInfo& op,
                       std::string_view interface_name, wire::Reader& request,
                       std::string& answer, std::string* request_buffer = nullptr);

// DispatchOperation for an operation of the transaction interface, and of the parameter
// interface.
void DispatchOperation(IKDXTransactions& impl, const OperationInfo& op,
                       std::string_view interface_name, wire::Reader& request,
                       std::string& answer, std::string* request_buffer = nullptr);
void DispatchOperation(IKDXParams& impl, const OperationInfo& op,
                       std::string_view interface_name, wire::Reader& request,
                       std::string& answer, std::string* request_buffer = nullptr);

}  // namespace kdx::contract

#endif  // KDX_CONTRACT_KDXDATASERVERLIB_INTF_H_
