// Where and how kdx-dataservice listens: the listening socket, the rule that the default
// keys serve loopback only, and the TLS certificate and key (read once, wiped when done).
#ifndef KDX_SERVER_HTTP_LISTENER_H_
#define KDX_SERVER_HTTP_LISTENER_H_

#include <string>

#include "server/config.h"
#include "wire/envelope.h"

struct sockaddr;

namespace kdx::server {

// The listen queue length asked of the system (it may cap it at net.core.somaxconn).
inline constexpr int kListenBacklog = 1024;

// Binds and listens on host:port without SO_REUSEPORT, so that a port held by another
// listener is refused ("Cannot listen on HOST:PORT: address already in use"). Answers the
// socket and the bound port (the system's choice for port 0). Throws kdx::Exception.
int OpenListener(const std::string& host, int port, int& bound_port);

// Whether every address `host` resolves to (as the listener resolves it) is loopback:
// 127.0.0.0/8, ::1 or ::ffff:127.x.y.z. A name that does not resolve is not.
bool IsLoopbackListen(const std::string& host);

// Empty when a service sealing with `keys` may listen on `host`; otherwise why not. Keys
// that are the default keys (whatever the spelling of their key text) may listen only on
// a host every address of which is loopback.
std::string DefaultKeyListenRefusal(const wire::EnvelopeKeys& keys, const std::string& host);

// The text of a peer's address, as the log shows it.
std::string AddressText(const sockaddr* a);

// The PEM certificate and private key of an https listener, read from the files the
// settings name; both empty for plain http. The key's bytes are wiped on destruction.
struct TlsFiles {
  std::string cert;
  std::string key;

  TlsFiles() = default;
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;
  ~TlsFiles();
  bool empty() const { return cert.empty(); }
};

// Reads tls_cert_file and tls_key_file of `config` into `out` (nothing when neither is
// set). Throws kdx::Exception with a clear text when only one is set, when this
// libmicrohttpd has no TLS, or when a file cannot be read or holds no PEM certificate or
// key; the texts never hold the files' contents.
void LoadTlsFiles(const ServerConfig& config, TlsFiles& out);

}  // namespace kdx::server

#endif  // KDX_SERVER_HTTP_LISTENER_H_
