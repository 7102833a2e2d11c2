// Fuzzes the decoding of every operation's request and answer. Input byte 0 picks the
// operation (low 7 bits, modulo 28) and the direction (bit 7 set: answer); the rest is a
// whole message, header included.
//   request: the service-side dispatcher reads it into a recording service;
//   answer:  the values are read with ReadAny in the contract's order, and the same bytes
//            are fed to the proxy as the answer of a real call (through a channel that
//            seals them), which must fail cleanly, release the message's stream and leave
//            its output parameters empty.
// Anything but kdx::DecodeException (and kdx::ServerException for an exception answer)
// escaping is a finding.
#include <string>
#include <vector>

#include "contract/KDXDataServerLib_Intf.h"
#include "contract/op_helpers.h"
#include "kdx/exception.h"

namespace kc = kdx::contract;
using kc::testing::Empty;
using kc::testing::Encode;
using kc::testing::Sample;

namespace {

constexpr char kKey[] = "00112233445566778899aabbccddeeff";

// Answers every call with the bytes it was given, sealed as the service would.
class FixedAnswerChannel : public kdx::transport::IROTransportChannel {
 public:
  FixedAnswerChannel()
      : IROTransportChannel(std::make_shared<const kdx::wire::EnvelopeKeys>(kKey),
                            kdx::wire::EnvelopeOptions{}),
        server_(std::make_shared<const kdx::wire::EnvelopeKeys>(kKey),
                kdx::wire::EnvelopeOptions{}) {}
  std::string_view answer;

 protected:
  void Exchange(std::string_view, std::string& response_body) override {
    server_.Seal(answer, response_body);
  }

 private:
  kdx::wire::EnvelopeCodec server_;
};

void Request(const kc::OperationInfo& op, std::string_view message) {
  kc::testing::RecordingService service;
  service.result = Sample(op.result, 1);
  for (const kc::ParamInfo& p : op.params)
    service.outputs.push_back(p.direction == kc::Dir::Out ? Sample(p.type, 2) : kc::AnyValue());
  std::string answer;
  try {
    kdx::wire::Reader r(message);
    kdx::wire::MessageHeader h = kdx::wire::ReadMessageHeader(r);
    kc::DispatchOperation(service, op, h.interface_name, r, answer);
  } catch (const kdx::DecodeException&) {
    if (service.calls != 0 || !answer.empty()) __builtin_trap();  // called on bad input
  }
}

void Answer(const kc::OperationInfo& op, std::string_view message) {
  try {
    kdx::wire::Reader r(message);
    kdx::wire::ReadMessageHeader(r);
    if (!op.IsProcedure()) kc::ReadAny(r, op.result, "Result");
    for (const kc::ParamInfo& p : op.params)
      if (p.direction == kc::Dir::Out) kc::ReadAny(r, p.type, p.name.data());
    r.ExpectEnd("answer");
  } catch (const kdx::DecodeException&) {
  }

  static FixedAnswerChannel channel;
  static kc::TROBinMessage bin;
  static auto proxy = kc::CoKDXDataservice::Create(bin, channel);
  channel.answer = message;
  std::vector<kc::AnyValue> args;
  for (size_t i = 0; i < op.params.size(); ++i) args.push_back(Sample(op.params[i].type, 3));
  try {
    kc::testing::Invoke(*proxy, op, args);
  } catch (const kdx::DecodeException&) {
    for (size_t i = 0; i < op.params.size(); ++i) {
      const kc::ParamInfo& p = op.params[i];
      if (p.direction == kc::Dir::Out && Encode(p.type, args[i]) != Encode(p.type, Empty(p.type)))
        __builtin_trap();  // an output kept a value after a failed call
    }
  } catch (const kdx::ServerException&) {
  }
  if (bin.request_size() != 0) __builtin_trap();  // stream not released
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const kc::OperationInfo& op = kc::kOperations[(data[0] & 0x7F) % kc::kOperationCount];
  std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80)
    Answer(op, message);
  else
    Request(op, message);
  return 0;
}
