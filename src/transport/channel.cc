#include "transport/channel.h"

#include "kdx/exception.h"

namespace kdx::transport {

IROTransportChannel::IROTransportChannel(std::shared_ptr<const wire::EnvelopeKeys> keys,
                                         wire::EnvelopeOptions options)
    : envelope_(std::move(keys), options) {}

IROTransportChannel::~IROTransportChannel() = default;

void IROTransportChannel::Dispatch(std::string_view request_message,
                                   std::string& response_message) {
  envelope_.Seal(request_message, request_body_);
  Exchange(request_body_, response_body_);
  try {
    envelope_.Open(response_body_, response_message);
  } catch (const DecodeException& e) {
    // A 200 whose body is not a valid envelope is a transport failure.
    throw TransportException(std::string("Invalid answer from the server: ") + e.what(), 200);
  }
}

void IROTransportChannel::ReleaseBuffers() {
  // Keep small buffers for the next call; give large ones back.
  constexpr size_t kKeep = 256 * 1024;
  if (request_body_.capacity() > kKeep) std::string().swap(request_body_);
  if (response_body_.capacity() > kKeep) std::string().swap(response_body_);
}

}  // namespace kdx::transport
