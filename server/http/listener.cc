/*
 * Opens the service's listening TCP socket, decides whether the default key text may be used on a
 * host, and loads the PEM files for https. The socket opening and the loopback check resolve a
 * host with the same family, socket type and passive flag, so the check judges the kind of
 * addresses the bind would try. The check reports a refusal as text, with empty meaning allowed,
 * while the socket and file failures are thrown as ServerError.
 */
#include "server/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kdx/exception.h"
#include "kdx/settings.h"
#include "server/errors.h"

namespace kdx::server {

// Tries the resolved addresses in order and keeps the first that both binds and listens. The
// caller owns the returned descriptor, which is non-blocking.
int OpenListener(const std::string& host, int port, int& bound_port) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found))
    throw ServerError("Cannot listen on " + where + ": " + gai_strerror(rc));
  // Keeps the first address's failure, so that a later address failing for another reason does not
  // hide it.
  int first_error = 0;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      if (!first_error) first_error = errno;
      continue;
    }
    // SO_REUSEADDR only lets a restart bind over connections in TIME_WAIT; on Linux it
    // never shares a port with a socket that listens on it.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
      if (!first_error) first_error = errno;
      ::close(fd);
      // Without this reset the closed descriptor's number would end the loop as if it were a
      // listening socket.
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    if (first_error == EADDRINUSE)
      throw ServerError("Cannot listen on " + where + ": address already in use");
    throw ServerError("Cannot listen on " + where + ": " + std::strerror(first_error));
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may overwrite errno, so it is saved first.
    const int e = errno;
    ::close(fd);
    throw ServerError("Cannot listen on " + where + ": " + std::strerror(e));
  }
  // Read back from the socket because with port 0 the system picks the number.
  bound_port = addr.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                   : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  return fd;
}

namespace {

bool IsLoopbackAddress(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace

std::string AddressText(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return text;
}

namespace {

// Resolves `host` as OpenListener does. On success `found` holds the addresses (the caller
// frees them); otherwise answers getaddrinfo's code.
int ResolveListen(const std::string& host, int extra_flags, addrinfo*& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | extra_flags;
  found = nullptr;
  // The port plays no part in the loopback check, hence "0". An empty host becomes a null node,
  // which with AI_PASSIVE yields the wildcard addresses.
  return getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &found);
}

// Empty when the default keys may be used on `host`; otherwise why not.
std::string HostRefusal(const std::string& host) {
  const std::string head = "Refusing to listen on " + host + " with the default key text: ";
  const std::string advice = "set a key (--key-file or KDX_KEY_TEXT) or listen on 127.0.0.1";
  addrinfo* found = nullptr;
  // A literal address is tried first, without any name lookup; only a name goes on to the second
  // call.
  const bool numeric = ResolveListen(host, AI_NUMERICHOST, found) == 0;
  if (!numeric) {
    if (const int rc = ResolveListen(host, 0, found))
      return head + "the name does not resolve (" + gai_strerror(rc) +
             "), so it cannot be shown to be loopback; " + advice;
  }
  // One address outside loopback is enough to refuse, since OpenListener could bind that one. Its
  // text is copied before the list is freed.
  std::string outside;
  for (addrinfo* a = found; a && outside.empty(); a = a->ai_next)
    if (!IsLoopbackAddress(a->ai_addr)) outside = AddressText(a->ai_addr);
  freeaddrinfo(found);
  if (outside.empty()) return {};
  if (numeric) return head + advice;
  return head + "it resolves to " + outside + ", which is not loopback; " + advice;
}


// Whether two key sets are the same keys (wire::EnvelopeKeys::SameKeys).
bool SameKeys(const wire::EnvelopeKeys& a, const wire::EnvelopeKeys& b) { return a.SameKeys(b); }

// The whole of a file, read straight into the string answered (no other copy of the
// bytes is left behind); `what` names it in the error, which never holds the contents.
std::string ReadWholeFile(const std::string& path, const char* what) {
  constexpr size_t kMax = 1u << 20;  // PEM files are a few kilobytes
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw ServerError(std::string("Cannot read the ") + what + " " + path + ": " +
                      std::strerror(errno));
  std::string out(kMax, '\0');
  size_t got = 0;
  ssize_t n;
  // read may return fewer bytes than asked for, so the loop goes on until it returns 0 at the end
  // of the file or the buffer is full.
  while (got < kMax && (n = ::read(fd, out.data() + got, kMax - got)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      // The bytes read so far may be part of a private key; explicit_bzero is not optimized away
      // as a plain memset could be.
      explicit_bzero(out.data(), got);
      throw ServerError(std::string("Cannot read the ") + what + " " + path + ": " +
                        std::strerror(e));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A full buffer means the loop stopped before seeing the end of the file, so the contents could
  // be cut short.
  if (got == kMax) {
    explicit_bzero(out.data(), got);
    throw ServerError(std::string("The ") + what + " " + path + " is larger than 1 MiB");
  }
  out.resize(got);
  return out;
}
}  // namespace

// Also false for a name that does not resolve.
bool IsLoopbackListen(const std::string& host) { return HostRefusal(host).empty(); }

std::string DefaultKeyListenRefusal(const wire::EnvelopeKeys& keys, const std::string& host) {
  // Any other key returns here, before the host is looked up.
  if (!SameKeys(keys, wire::EnvelopeKeys(kDefaultKeyText))) return {};
  return HostRefusal(host);
}

TlsFiles::~TlsFiles() { explicit_bzero(key.data(), key.size()); }

void LoadTlsFiles(const ServerConfig& config, TlsFiles& out) {
  // True when exactly one of the two paths is set; with neither, the function returns below and
  // leaves `out` untouched.
  if (config.tls_cert_file.empty() != config.tls_key_file.empty())
    throw ServerError(
        "https needs both a certificate and its private key (tls_cert_file and "
        "tls_key_file, or --tls-cert and --tls-key)");
  if (config.tls_cert_file.empty()) return;
  if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
    throw ServerError("https is not available: this libmicrohttpd is built without TLS");
  out.cert = ReadWholeFile(config.tls_cert_file, "TLS certificate file");
  if (out.cert.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw ServerError("The TLS certificate file " + config.tls_cert_file +
                      " holds no PEM certificate");
  out.key = ReadWholeFile(config.tls_key_file, "TLS key file");
  // This ending is shared by several PEM headers, such as "BEGIN PRIVATE KEY" and "BEGIN RSA
  // PRIVATE KEY".
  if (out.key.find("PRIVATE KEY-----") == std::string::npos) {
    // Wiped before clear(), which sets the size to 0 and would leave the destructor nothing to
    // wipe.
    explicit_bzero(out.key.data(), out.key.size());
    out.cert.clear();
    out.key.clear();
    throw ServerError("The TLS key file " + config.tls_key_file + " holds no PEM private key");
  }
}

}  // namespace kdx::server
