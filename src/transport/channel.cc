#include "transport/channel.h"

#include <cctype>
#include <cstring>

#include "kdx/exception.h"
#include "wire/frames.h"

namespace kdx::transport {

namespace {

constexpr const char* kInvalidAnswer = "Invalid answer from the server: ";

}  // namespace

uint8_t EnvelopeVersionOf(Cipher cipher) {
  return cipher == Cipher::Aes256Gcm ? wire::kEnvelopeVersionAes : wire::kEnvelopeVersion;
}

IROTransportChannel::IROTransportChannel(std::shared_ptr<const wire::EnvelopeKeys> keys,
                                         wire::EnvelopeOptions options, uint8_t envelope_version,
                                         uint16_t key_number)
    : envelope_(std::move(keys), options),
      version_(wire::kEnvelopeVersion),
      key_number_(key_number) {
  set_envelope_version(envelope_version);
}

IROTransportChannel::~IROTransportChannel() = default;

void IROTransportChannel::set_envelope_version(uint8_t version) {
  if (version != wire::kEnvelopeVersion && version != wire::kEnvelopeVersionAes)
    throw Exception("Unknown envelope version " + std::to_string(version));
  version_ = version;
}

void IROTransportChannel::CheckCancelled() const {
  if (cancel_ && cancel_->Raised()) throw CancelledException();
}

void IROTransportChannel::Dispatch(std::string_view request_message,
                                   std::string& response_message) {
  CheckCancelled();
  wire::SealParams params;
  params.version = version_;
  params.key_number = key_number_;
  sent_ = envelope_.Seal(request_message, request_body_, params);
  if (!stream_answers_) {
    Exchange(request_body_, response_body_);
    OpenAnswer(response_body_, response_message);
    return;
  }
  response_message.clear();
  if (!ReceiveFramed([&](std::string_view bytes) { response_message.append(bytes); }))
    OpenAnswer(response_body_, response_message);
}

void IROTransportChannel::DispatchStreamed(std::string_view request_message,
                                           const MessageSink& sink) {
  CheckCancelled();
  wire::SealParams params;
  params.version = version_;
  params.key_number = key_number_;
  sent_ = envelope_.Seal(request_message, request_body_, params);
  if (ReceiveFramed(sink)) return;
  OpenAnswer(response_body_, plain_);
  sink(plain_);
  if (plain_.capacity() > (256u << 10)) std::string().swap(plain_);
}

bool IROTransportChannel::ReceiveFramed(const MessageSink& sink) {
  // An envelope adds a header, a tag, padding and, for incompressible data, zstd's framing
  // (well under 1/128) to its plaintext; a frame's plaintext is at most the answer limit
  // plus its own header.
  const uint64_t max_plain = envelope_.options().max_plain_size;
  const uint64_t max_envelope =
      max_plain > (uint64_t{1} << 62) ? UINT64_MAX : max_plain + max_plain / 128 + 1024;
  wire::FrameReader reader(
      [this](std::string_view envelope, std::string& plain) { OpenAnswer(envelope, plain); },
      {max_envelope, max_plain}, sink);
  const bool framed = ExchangeFramed(request_body_, stream_answers_, response_body_,
                                     [&](std::string_view bytes) { reader.Push(bytes); });
  if (framed) reader.Finish();
  return framed;
}

bool IROTransportChannel::ExchangeFramed(std::string_view request_body, bool,
                                         std::string& response_body,
                                         const std::function<void(std::string_view)>&) {
  Exchange(request_body, response_body);
  return false;
}

void IROTransportChannel::OpenAnswer(std::string_view body, std::string& message) {
  // An envelope in another version than the request's is refused before it is opened
  // (a version-1 answer carries no binding to the request at all).
  if (body.size() > 4 && std::memcmp(body.data(), wire::kEnvelopeMagic, 4) == 0 &&
      static_cast<uint8_t>(body[4]) != sent_.version &&
      (body[4] == wire::kEnvelopeVersion || body[4] == wire::kEnvelopeVersionAes))
    throw TransportException(std::string(kInvalidAnswer) + "the answer is an envelope of version " +
                                 std::to_string(static_cast<uint8_t>(body[4])) +
                                 ", the request was sent in version " +
                                 std::to_string(sent_.version),
                             200);
  // The key number is checked before the tag: an answer under another number is refused
  // as such even where the two numbers' key texts happen to be the same.
  if (const auto number = wire::EnvelopeCodec::KeyNumberOf(body); number && *number != sent_.key_number)
    throw TransportException(std::string(kInvalidAnswer) + "the answer carries key number " +
                                 std::to_string(*number) + ", the request was sent with key number " +
                                 std::to_string(sent_.key_number),
                             200);
  try {
    envelope_.Open(body, message,
                   sent_.version == wire::kEnvelopeVersionAes ? &sent_.salt : nullptr);
  } catch (const DecodeException& e) {
    // A 200 whose body is not a valid envelope is a transport failure.
    throw TransportException(std::string(kInvalidAnswer) + e.what(), 200);
  }
}

void IROTransportChannel::ReleaseBuffers() {
  // Keep small buffers for the next call; give large ones back.
  constexpr size_t kKeep = 256 * 1024;
  if (request_body_.capacity() > kKeep) std::string().swap(request_body_);
  if (response_body_.capacity() > kKeep) std::string().swap(response_body_);
}

bool IsValidInstanceName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-')
      return false;
  return true;
}

}  // namespace kdx::transport
