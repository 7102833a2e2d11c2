// The kdx-dataservice process, assembled in one place: the settings' checks, the data
// sources and the state database, the upload and job stores, the service's operations,
// the replay guard and its store of accepted salts, the dispatcher (calls/) and the HTTP
// transport (http/). With a certificate and key in the settings it serves https
// (libmicrohttpd on GnuTLS). What a call is answered is described in
// server/calls/dispatcher.h, how requests are taken in server/http/transport.h.
#ifndef KDX_SERVER_SERVER_H_
#define KDX_SERVER_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/calls/dispatcher.h"
#include "server/calls/replay_guard.h"
#include "server/config.h"
#include "server/http/listener.h"
#include "server/http/transport.h"
#include "server/service/service.h"
#include "wire/envelope.h"

namespace kdx::server {

// The service's operations with their parts: checks the data names (URI, folder, a first
// connection, a PostgreSQL role that could reach beyond its database), then builds the
// state database when one is set, the upload and job stores that go with it, and the
// service on them. Throws kdx::Exception with a clear text when a data name is refused.
std::unique_ptr<KDXDataservice> AssembleService(const ServerConfig& config);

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
  bool tls() const { return !tls_.empty(); }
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
  // Request body bytes held in staging files now (max_staged_body_bytes).
  uint64_t staged_request_bytes() const;

  // Takes the keys, grants and read_only_data of `fresh` (its other settings are ignored;
  // its data names must be this service's): calls in flight finish under the keys they
  // opened with; from now on a removed key's envelopes are refused, and its transactions
  // are rolled back, its jobs cancelled and its uploads dropped (logged). A data name whose
  // read_only_data changes lends connections opened the new way from now on (DataSource::
  // SetReadOnly); one newly read-only whose connection cannot be opened so (a PostgreSQL
  // role that may write) refuses the whole reload. Throws
  // kdx::Exception ("FILE:LINE: KEY: PROBLEM") and keeps the old keys when `fresh` is
  // refused.
  void ReloadKeys(const ServerConfig& fresh);

  // The version-2 replay check (window and store of accepted salts); a service that shares
  // its clients with other instances gives it a shared store before Start().
  ReplayGuard& replay_guard() { return *replay_; }

 private:
  ServerConfig config_;
  std::shared_ptr<const wire::EnvelopeKeys> keys_;
  TlsFiles tls_;  // empty: plain http
  std::unique_ptr<KDXDataservice> service_;
  std::unique_ptr<ReplayGuard> replay_;
  std::unique_ptr<Dispatcher> calls_;
  std::unique_ptr<HttpTransport> http_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace kdx::server

#endif  // KDX_SERVER_SERVER_H_
