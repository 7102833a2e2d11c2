// The HTTP side of kdx-dataservice: one POST path served by libmicrohttpd on an epoll
// polling thread, a bounded worker pool for the calls, request size, memory and time
// limits, and the dispatcher that opens each request envelope, calls the contract
// operation it names on the service and seals the answer.
//
// With a certificate and key in the settings it serves https (libmicrohttpd on GnuTLS).
//
// Logs: one info line per call (method, data name, client, outcome, time, bytes in and
// out); a refused envelope at warning, at most one line a second per reason with the
// count of those left out. Request values, SQL text and keys never reach the log; names
// and error texts from a request reach it escaped and cut (server/log_text.h).
//
// Answers: 200 with a response or exception envelope, in the version of the request's
// envelope (version 2: bound to the request's salt); 400 with a short plain text when the
// request envelope does not open, is in a version the settings do not accept, or is a
// version-2 request refused by the replay check (sealed too far from the service's clock,
// or sent before) — the same text whatever check failed; 503 when the in-memory budget
// cannot hold the request's message (its plain size) now, and 503 with kStateUnavailableText
// (or kSaltStoreFailedText) when the salt of a version-2 request cannot be checked now.
// Requests refused before their body is read (404, 405, 411, 400, 413, 501, 503) are
// answered at once and their connection is closed.
#ifndef KDX_SERVER_SERVER_H_
#define KDX_SERVER_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/config.h"
#include "server/replay_guard.h"
#include "server/service.h"
#include "wire/envelope.h"

namespace kdx::server {

inline constexpr const char* kBadEnvelopeText = "Bad request envelope\n";
// 503 answers to a version-2 request whose salt cannot be checked now.
inline constexpr const char* kStateUnavailableText =
    "Service unavailable: the state database does not answer\n";
inline constexpr const char* kSaltStoreFailedText =
    "Service unavailable: the store of accepted salts failed\n";
// The listen queue length asked of the system (it may cap it at net.core.somaxconn).
inline constexpr int kListenBacklog = 1024;

class Server {
 public:
  // Checks the settings (key text, loopback rule, TLS files) and builds the service.
  // Throws kdx::Exception with a clear text when the settings are refused. With the
  // default keys (whatever the spelling of the key text) every address the listen host
  // resolves to must be loopback.
  explicit Server(ServerConfig config);
  ~Server();

  // Binds (exclusively: a port in use fails with "Cannot listen on HOST:PORT: address
  // already in use") and starts serving; answers the bound port (the system's choice for
  // port 0). Throws kdx::Exception when it cannot listen or start.
  int Start();
  // Stops accepting, closes idle connections, lets calls in progress answer, then writes
  // pending uploads and stops the jobs. Safe to call twice, and without Start().
  void Stop();

  int port() const { return port_; }
  // "http://HOST:PORT/PATH", or https:// when serving TLS.
  std::string url() const;
  bool tls() const { return !tls_cert_.empty(); }
  KDXDataservice& service() { return *service_; }

  // Turns one request body into the answer body; the status is 200, 400 or 503. `client`, the
  // peer's address, is for the log only. Public for the tests of the dispatcher.
  int Handle(std::string_view body, std::string& answer, std::string_view client = {});

  // Observers for the tests: calls handed to a worker and not yet finished; calls whose
  // client went away while they ran (their CallCancel was cancelled).
  size_t calls_in_progress() const;
  uint64_t cancelled_calls() const;
  // Request body bytes held against max_inflight_request_bytes now.
  uint64_t inflight_request_bytes() const;

  // The version-2 replay check (window and store of accepted salts); a service that shares
  // its clients with other instances gives it a shared store before Start().
  ReplayGuard& replay_guard() { return *replay_; }

 private:
  struct Http;  // the libmicrohttpd daemon and everything around it (server.cc)
  struct RefusalLog;  // rate limit of the refused-envelope warnings (server.cc)

  wire::EnvelopeCodec& Codec();

  ServerConfig config_;
  uint64_t id_;
  std::shared_ptr<const wire::EnvelopeKeys> keys_;
  std::unique_ptr<KDXDataservice> service_;
  std::string tls_cert_;  // PEM contents; empty: plain http
  std::string tls_key_;   // PEM contents, wiped on destruction
  std::unique_ptr<RefusalLog> refusals_;
  std::unique_ptr<ReplayGuard> replay_;
  std::unique_ptr<Http> http_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

// Whether every address `host` resolves to (as the listener resolves it) is loopback:
// 127.0.0.0/8, ::1 or ::ffff:127.x.y.z. A name that does not resolve is not.
bool IsLoopbackListen(const std::string& host);

}  // namespace kdx::server

#endif  // KDX_SERVER_SERVER_H_
