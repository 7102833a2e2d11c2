// TROHTTPChannel: the HTTP client channel (ROChannel of a client module) on libcurl.
//
// Every Exchange is one HTTP/1.1 POST of the sealed request to the target URL with
// Content-Type application/octet-stream and the configured user agent. Settings (from
// kdx::TransportSettings):
//   timeout_ms       in milliseconds, two limits once the connection is open: the call
//                    fails when no byte has been sent or received for that long, and
//                    when sending the request and receiving the answer take longer than
//                    that in all (sub-second values are honoured). Opening the
//                    connection has no limit of ours (libcurl's own connect limit
//                    applies).
//   keep_connection  false: a fresh connection per call, closed after the answer;
//                    true: the connection is kept and reused by the next call.
//   verify_tls       certificate and host name checks for https.
//   tls_ca_file      PEM file of the trusted authorities for https (empty: the system's).
//   max_answer_size  largest answer accepted; reading stops as soon as the body would
//                    pass it plus the envelope's overhead. The body buffer is sized from
//                    Content-Length when that is within the limit; otherwise it grows
//                    with the bytes received and never beyond the limit.
//   stream_answers   requests carry "Accept: application/x-kdx-frames"; a 200 answer of
//                    that Content-Type is handed on piece by piece as it arrives (see
//                    IROTransportChannel::DispatchStreamed) instead of being gathered.
// No proxy, no redirect, no authentication, no environment variable is consulted.
//
// Failures raise kdx::TransportException: "HTTP <status> <reason>: <body text>" for an
// answer other than 200 (HttpStatus() is the status), libcurl's own text for connection
// failures, "Operation timed out: nothing sent or received for <n> ms" for the inactivity
// limit, "Operation timed out: the transfer did not end within <n> ms" for the transfer
// limit, "The answer exceeds <n> bytes" for the size limit; kdx::CancelledException when the
// channel's cancel switch is raised during the transfer (the connection is dropped).
//
// One channel serves one call at a time; the libcurl handles are reused between calls.
#ifndef KDX_TRANSPORT_HTTP_CHANNEL_H_
#define KDX_TRANSPORT_HTTP_CHANNEL_H_

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kdx/settings.h"
#include "transport/channel.h"

namespace kdx::transport {

// The text of the exception that target assignment raises for a rejected URL.
inline constexpr const char* kInvalidURLMessage = "Invalid URL format";

// True for an absolute http or https URL with a host (parsed by libcurl's URL parser).
bool IsValidTargetURL(std::string_view url);

class TROHTTPChannel : public IROTransportChannel {
 public:
  // Throws kdx::Exception "Invalid URL format" when settings.target_url is rejected.
  TROHTTPChannel(const TransportSettings& settings, std::shared_ptr<const wire::EnvelopeKeys> keys);
  ~TROHTTPChannel() override;
  TROHTTPChannel(const TROHTTPChannel&) = delete;
  TROHTTPChannel& operator=(const TROHTTPChannel&) = delete;

  // Target assignment: http and https URLs only; anything else raises kdx::Exception
  // "Invalid URL format" and keeps the previous target.
  void SetTargetURL(const std::string& url);
  const std::string& TargetURL() const { return target_url_; }

 protected:
  void Exchange(std::string_view request_body, std::string& response_body) override;
  bool ExchangeFramed(std::string_view request_body, bool accept_frames,
                      std::string& response_body,
                      const std::function<void(std::string_view)>& frames) override;

 private:
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);
  [[noreturn]] void Fail(int curl_code);

  using Clock = std::chrono::steady_clock;

  std::string target_url_;
  std::string applied_url_;  // the URL last given to libcurl
  std::chrono::milliseconds timeout_;
  uint64_t body_limit_;

  void* easy_ = nullptr;     // CURL*
  void* multi_ = nullptr;    // CURLM*
  void* headers_ = nullptr;  // curl_slist*
  void* frame_headers_ = nullptr;  // curl_slist*: headers_ and the Accept of frames
  char error_buffer_[256] = {};

  // State of the call under way.
  std::string* body_ = nullptr;
  int64_t last_dlnow_ = 0;
  int64_t last_ulnow_ = 0;
  Clock::time_point last_activity_;
  bool too_large_ = false;
  std::string reason_;  // reason phrase of the last status line
  const std::function<void(std::string_view)>* frames_ = nullptr;  // takes a framed body
  bool frames_type_ = false;  // the answer's Content-Type is that of frames
  bool framed_ = false;       // the body goes to *frames_
  std::exception_ptr frames_error_;  // what *frames_ threw
};

}  // namespace kdx::transport

#endif  // KDX_TRANSPORT_HTTP_CHANNEL_H_
