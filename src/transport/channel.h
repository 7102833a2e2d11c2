// The transport channel: carries one request envelope to the service and brings back the
// answer. IROTransportChannel seals and opens envelopes around a raw exchange that
// subclasses provide (HTTP over libcurl in production, loopback or fault injection in
// tests). A channel serves one call at a time.
#ifndef KDX_TRANSPORT_CHANNEL_H_
#define KDX_TRANSPORT_CHANNEL_H_

#include <memory>
#include <string>
#include <string_view>

#include "wire/envelope.h"

namespace kdx::transport {

class IROTransportChannel {
 public:
  IROTransportChannel(std::shared_ptr<const wire::EnvelopeKeys> keys,
                      wire::EnvelopeOptions options);
  virtual ~IROTransportChannel();

  // Seals `request_message`, exchanges it and opens the answer into `response_message`.
  // Transport failures and answers that are not valid envelopes raise
  // kdx::TransportException; nothing else is thrown by the channel itself.
  void Dispatch(std::string_view request_message, std::string& response_message);

  // Drops buffers held between calls (called when a message releases its stream).
  virtual void ReleaseBuffers();

  wire::EnvelopeCodec& envelope() { return envelope_; }

 protected:
  // One raw exchange: post `request_body`, fill `response_body` with a 200 answer's body.
  // Throws kdx::TransportException for anything else.
  virtual void Exchange(std::string_view request_body, std::string& response_body) = 0;

 private:
  wire::EnvelopeCodec envelope_;
  std::string request_body_;
  std::string response_body_;
};

}  // namespace kdx::transport

#endif  // KDX_TRANSPORT_CHANNEL_H_
