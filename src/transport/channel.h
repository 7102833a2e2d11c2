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
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kdx/settings.h"
#include "transport/cancel_switch.h"
#include "wire/envelope.h"

namespace kdx::transport {

// The envelope version that seals the requests of a client configured with `cipher`.
uint8_t EnvelopeVersionOf(Cipher cipher);

// The HTTP header that names the service instance a transaction's calls must reach.
inline constexpr const char* kInstanceHeader = "KDX-Instance";
// 1 to 64 letters, digits, '.', '_' or '-': what an instance name may be, and so all that
// is ever written into kInstanceHeader.
bool IsValidInstanceName(std::string_view name);

class IROTransportChannel {
 public:
  IROTransportChannel(std::shared_ptr<const wire::EnvelopeKeys> keys,
                      wire::EnvelopeOptions options,
                      uint8_t envelope_version = wire::kEnvelopeVersion,
                      uint16_t key_number = 0);
  virtual ~IROTransportChannel();

  // Seals `request_message`, exchanges it and opens the answer into `response_message`.
  // Transport failures and answers that are not valid envelopes raise
  // kdx::TransportException; nothing else is thrown by the channel itself.
  void Dispatch(std::string_view request_message, std::string& response_message);

  // Opens `body`, one answer envelope to the request last sealed by Dispatch, into
  // `message`. Refuses, with kdx::TransportException (status 200) "Invalid answer from the
  // server: ...", an envelope that does not open, one in another version or of another
  // key number than the request's, and in version 2 one that is not the answer to that request (a request
  // envelope sent back, or the answer to another request: its tag does not verify).
  // Dispatch opens every answer through here; a reader of an answer that comes in several
  // envelopes opens each of them through here too.
  void OpenAnswer(std::string_view body, std::string& message);

  // Receives an answer message's bytes, in order, as they are opened.
  using MessageSink = std::function<void(std::string_view bytes)>;

  // Like Dispatch, but the answer message goes to `sink` as it arrives: frame by frame
  // when the service answers in frames (docs/wire-format.md, "Streamed answers"), whole
  // in one call otherwise. Besides Dispatch's failures: a framing fault is a
  // kdx::TransportException (status 200; "The answer was cut short: ...", "Invalid
  // streamed answer: ...", "The answer exceeds N bytes"), an abort frame raises the
  // kdx::ServerException it carries, and what the sink throws passes through. After a
  // failure the caller discards whatever the sink received.
  void DispatchStreamed(std::string_view request_message, const MessageSink& sink);

  // Whether requests ask for framed answers (TransportSettings::stream_answers; off unless
  // set). Dispatch joins the frames of a framed answer into one message.
  bool stream_answers() const { return stream_answers_; }
  void set_stream_answers(bool on) { stream_answers_ = on; }

  // The instance a call must reach (a transaction's): while set, every request carries
  // it in the HTTP header kInstanceHeader, for a balancer to route on; empty: no header.
  // The caller checks the name (IsValidInstanceName) before setting it.
  void set_route(std::string instance) { route_ = std::move(instance); }
  const std::string& route() const { return route_; }

  // The session's cancel switch (may be null: nothing cancels). A call that starts with the
  // switch raised fails at once with kdx::CancelledException, sending nothing; the HTTP
  // channel also abandons a transfer under way when the switch is raised.
  void set_cancel_switch(std::shared_ptr<CancelSwitch> s) { cancel_ = std::move(s); }
  CancelSwitch* cancel_switch() const { return cancel_.get(); }

  // Drops buffers held between calls (called when a message releases its stream).
  virtual void ReleaseBuffers();

  wire::EnvelopeCodec& envelope() { return envelope_; }
  uint8_t envelope_version() const { return version_; }
  // 1 or 2; applies from the next call. Throws kdx::Exception for another value.
  void set_envelope_version(uint8_t version);
  // The number every request carries for its key (TransportSettings::key_number).
  uint16_t key_number() const { return key_number_; }
  // What the last request was sealed as (its version 2 salt binds the answer).
  const wire::EnvelopeInfo& last_request() const { return sent_; }

 protected:
  // One raw exchange: post `request_body`, fill `response_body` with a 200 answer's body.
  // Throws kdx::TransportException for anything else.
  virtual void Exchange(std::string_view request_body, std::string& response_body) = 0;
  // A raw exchange that may bring a framed answer. With `accept_frames` the request says
  // it takes one (Accept: application/x-kdx-frames); a 200 answer of that Content-Type
  // then goes to `frames` piece by piece as it arrives (whatever `frames` throws ends the
  // exchange and passes on), `response_body` stays empty and the call answers true. Any
  // other answer is handled as Exchange handles it, answering false. The default takes
  // no frames: it calls Exchange.
  virtual bool ExchangeFramed(std::string_view request_body, bool accept_frames,
                              std::string& response_body,
                              const std::function<void(std::string_view)>& frames);

 private:
  wire::EnvelopeCodec envelope_;
  uint8_t version_;
  uint16_t key_number_;
  wire::EnvelopeInfo sent_;
  // Feeds a framed answer's body to a frame reader whose frames go to `sink`; false when
  // the answer came whole in response_body_ instead.
  bool ReceiveFramed(const MessageSink& sink);

  std::string route_;
  // Raises kdx::CancelledException when the switch is raised.
  void CheckCancelled() const;

  std::shared_ptr<CancelSwitch> cancel_;
  bool stream_answers_ = false;
  std::string request_body_;
  std::string response_body_;
  std::string plain_;  // a whole answer opened for DispatchStreamed
};

}  // namespace kdx::transport

#endif  // KDX_TRANSPORT_CHANNEL_H_
