// The transport channel: carries one request envelope to the service and brings back the
// answer. IROTransportChannel seals and opens envelopes around a raw exchange that
// subclasses provide (HTTP over libcurl in production, loopback or fault injection in
// tests). A channel serves one call at a time.
//
// The request is sealed in the channel's envelope version (1: Blowfish-CBC with HMAC, the
// default; 2: AES-256-GCM). The answer must come back in that same version, and in
// version 2 bound to the request's salt; anything else is refused as an invalid answer.
#ifndef KDX_TRANSPORT_CHANNEL_H_
#define KDX_TRANSPORT_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kdx/settings.h"
#include "wire/envelope.h"

namespace kdx::transport {

// The envelope version that seals the requests of a client configured with `cipher`.
uint8_t EnvelopeVersionOf(Cipher cipher);

class IROTransportChannel {
 public:
  IROTransportChannel(std::shared_ptr<const wire::EnvelopeKeys> keys,
                      wire::EnvelopeOptions options,
                      uint8_t envelope_version = wire::kEnvelopeVersion);
  virtual ~IROTransportChannel();

  // Seals `request_message`, exchanges it and opens the answer into `response_message`.
  // Transport failures and answers that are not valid envelopes raise
  // kdx::TransportException; nothing else is thrown by the channel itself.
  void Dispatch(std::string_view request_message, std::string& response_message);

  // Opens `body`, one answer envelope to the request last sealed by Dispatch, into
  // `message`. Refuses, with kdx::TransportException (status 200) "Invalid answer from the
  // server: ...", an envelope that does not open, one in another version than the
  // request's, and in version 2 one that is not the answer to that request (a request
  // envelope sent back, or the answer to another request: its tag does not verify).
  // Dispatch opens every answer through here; a reader of an answer that comes in several
  // envelopes opens each of them through here too.
  void OpenAnswer(std::string_view body, std::string& message);

  // Drops buffers held between calls (called when a message releases its stream).
  virtual void ReleaseBuffers();

  wire::EnvelopeCodec& envelope() { return envelope_; }
  uint8_t envelope_version() const { return version_; }
  // 1 or 2; applies from the next call. Throws kdx::Exception for another value.
  void set_envelope_version(uint8_t version);
  // What the last request was sealed as (its version 2 salt binds the answer).
  const wire::EnvelopeInfo& last_request() const { return sent_; }

 protected:
  // One raw exchange: post `request_body`, fill `response_body` with a 200 answer's body.
  // Throws kdx::TransportException for anything else.
  virtual void Exchange(std::string_view request_body, std::string& response_body) = 0;

 private:
  wire::EnvelopeCodec envelope_;
  uint8_t version_;
  wire::EnvelopeInfo sent_;
  std::string request_body_;
  std::string response_body_;
};

}  // namespace kdx::transport

#endif  // KDX_TRANSPORT_CHANNEL_H_
