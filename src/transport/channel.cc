#include "transport/channel.h"

#include <cstring>

#include "kdx/exception.h"

namespace kdx::transport {

namespace {

constexpr const char* kInvalidAnswer = "Invalid answer from the server: ";

}  // namespace

uint8_t EnvelopeVersionOf(Cipher cipher) {
  return cipher == Cipher::Aes256Gcm ? wire::kEnvelopeVersionAes : wire::kEnvelopeVersion;
}

IROTransportChannel::IROTransportChannel(std::shared_ptr<const wire::EnvelopeKeys> keys,
                                         wire::EnvelopeOptions options, uint8_t envelope_version)
    : envelope_(std::move(keys), options), version_(wire::kEnvelopeVersion) {
  set_envelope_version(envelope_version);
}

IROTransportChannel::~IROTransportChannel() = default;

void IROTransportChannel::set_envelope_version(uint8_t version) {
  if (version != wire::kEnvelopeVersion && version != wire::kEnvelopeVersionAes)
    throw Exception("Unknown envelope version " + std::to_string(version));
  version_ = version;
}

void IROTransportChannel::Dispatch(std::string_view request_message,
                                   std::string& response_message) {
  wire::SealParams params;
  params.version = version_;
  sent_ = envelope_.Seal(request_message, request_body_, params);
  Exchange(request_body_, response_body_);
  OpenAnswer(response_body_, response_message);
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

}  // namespace kdx::transport
