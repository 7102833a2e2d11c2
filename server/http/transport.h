// The HTTP transport of kdx-dataservice: one POST path served by libmicrohttpd on an
// epoll polling thread, a bounded worker pool that hands each request body to the
// dispatcher (calls/), the sealing threads that send a framed answer's frames as its
// connection drains, and the monitor that enforces the connection deadlines and cancels
// the calls whose client went away. It holds the in-memory budget of request bodies (and
// each address's share of it), the limits of the bodies staged to files past
// body_memory_threshold_bytes, and the spill limits of framed answers.
//
// Requests refused before their body is read (404, 405, 411, 400, 413, 501, 503) are
// answered at once and their connection is closed.
#ifndef KDX_SERVER_HTTP_TRANSPORT_H_
#define KDX_SERVER_HTTP_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/calls/dispatcher.h"
#include "server/config.h"
#include "server/http/listener.h"

namespace kdx::server {

class HttpTransport {
 public:
  // `calls` and `tls` (null for plain http) outlive the transport.
  HttpTransport(const ServerConfig& config, Dispatcher& calls, const TlsFiles* tls);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Serves on `listen_fd` (from OpenListener), which it takes also when it throws.
  // Throws kdx::Exception when it cannot start.
  void Start(int listen_fd);
  // Stops accepting, closes idle connections, lets calls in progress answer, then stops
  // its threads. Safe after a failed Start.
  void Stop();

  // Calls handed to a worker and not yet finished.
  size_t calls_in_progress() const;
  // Calls whose client went away while they ran (their CallCancel was cancelled).
  uint64_t cancelled_calls() const;
  // Request body bytes held against max_inflight_request_bytes now.
  uint64_t inflight_request_bytes() const;
  // Request body bytes held in staging files now (max_staged_body_bytes).
  uint64_t staged_request_bytes() const;

 private:
  struct Impl;  // the libmicrohttpd daemon and everything around it
  std::unique_ptr<Impl> impl_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_HTTP_TRANSPORT_H_
