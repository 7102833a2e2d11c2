// The HTTP side of kdx-dataservice: one POST path, a bounded worker pool, request size
// and time-out limits, and the dispatcher that opens each request envelope, calls the
// contract operation it names on the service and seals the answer.
//
// Answers: 200 with a response or exception envelope; 400 with a short plain text when the
// request envelope does not open (the same text whatever check failed).
#ifndef KDX_SERVER_SERVER_H_
#define KDX_SERVER_SERVER_H_

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "server/config.h"
#include "server/service.h"
#include "wire/envelope.h"

namespace kdx::server {

inline constexpr const char* kBadEnvelopeText = "Bad request envelope\n";

class Server {
 public:
  // Checks the settings (key text, loopback rule) and builds the service. Throws
  // kdx::Exception with a clear text when the settings are refused.
  explicit Server(ServerConfig config);
  ~Server();

  // Binds and starts serving on a thread of its own; answers the bound port.
  int Start();
  // Stops accepting, lets calls in progress finish, then writes pending uploads and stops
  // the jobs. Safe to call twice.
  void Stop();

  int port() const { return port_; }
  std::string url() const;
  KDXDataservice& service() { return *service_; }

  // Turns one request body into the answer body; the status is 200 or 400. Public for the
  // tests of the dispatcher.
  int Handle(std::string_view body, std::string& answer);

 private:
  wire::EnvelopeCodec& Codec();

  ServerConfig config_;
  uint64_t id_;
  std::shared_ptr<const wire::EnvelopeKeys> keys_;
  std::unique_ptr<KDXDataservice> service_;
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

// Whether `host` is a loopback address or name.
bool IsLoopbackListen(std::string_view host);

}  // namespace kdx::server

#endif  // KDX_SERVER_SERVER_H_
