#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/names.h"
#include "contract/operations.h"
#include "contract/values.h"
#include "kdx/settings.h"
#include "server/call_cancel.h"
#include "server/errors.h"
#include "server/framed_answer.h"
#include "server/log_text.h"
#include "server/state_salts.h"
#include "wire/codec.h"
#include "wire/frames.h"
#include "wire/message.h"

namespace kdx::server {

namespace {

std::atomic<uint64_t> g_next_server_id{1};

using Clock = std::chrono::steady_clock;

// How often the monitor thread checks the connection deadlines, and the longest a
// disconnect of a client whose call runs goes unnoticed.
constexpr auto kMonitorPeriod = std::chrono::milliseconds(100);
// A request body's first byte must come this soon after the headers' end; from it on, the
// body may be this much time's worth of bytes (at min_body_bytes_per_s) behind.
constexpr auto kBodyStart = std::chrono::seconds(1);
// Open files kept for what is not an HTTP connection (database files and connections,
// spills, staging files, the log) when the open-file limit is fitted to max_connections.
constexpr rlim_t kOtherFiles = 1024;
// Bytes of a framed answer handed to libmicrohttpd per content reader call at most.
constexpr size_t kFrameReadBlock = 256 * 1024;

// A request body as its bytes arrive, in one string handed to the call as it is (Take:
// the call opens the envelope in place, so the body is never copied). What is charged
// against the budget is a capacity that doubles as bytes come, never past `max` (the
// announced length). A body announced at most kHeapBody long (or chunked) grows with the
// string; a larger one reserves its announced length at once: the allocator maps blocks
// that large (server/allocator.cc) and the system gives them pages only as bytes are
// written, so memory follows the bytes that arrived, not what was announced, and the body
// is never copied to grow.
class BodyBuffer {
 public:
  // The capacity to grow to before n more bytes are appended; 0 when they fit already.
  uint64_t CapacityFor(size_t n, uint64_t max) const {
    if (n <= capacity_ - body_.size()) return 0;
    return std::min(max, std::max<uint64_t>({uint64_t{body_.size()} + n,
                                             uint64_t{capacity_} * 2, kFirstBlock}));
  }
  // False when there is no memory (the body is kept as it was). `max` as above; `chunked`:
  // the length was not announced.
  bool Grow(uint64_t capacity, uint64_t max, bool chunked) {
    if (capacity > SIZE_MAX / 2 || max > SIZE_MAX / 2) return false;
    try {
      body_.reserve(static_cast<size_t>(!chunked && max > kHeapBody ? max : capacity));
    } catch (const std::bad_alloc&) {
      return false;
    }
    capacity_ = static_cast<size_t>(capacity);
    return true;
  }
  // Appends n bytes that fit in the capacity.
  void Append(const char* bytes, size_t n) { body_.append(bytes, n); }
  // The body, the buffer left empty.
  std::string Take() {
    std::string out;
    out.swap(body_);
    capacity_ = 0;
    return out;
  }
  void Free() {
    std::string().swap(body_);
    capacity_ = 0;
  }
  size_t size() const { return body_.size(); }
  size_t capacity() const { return capacity_; }
  operator std::string_view() const { return body_; }

 private:
  static constexpr uint64_t kFirstBlock = 16 * 1024;
  static constexpr size_t kHeapBody = 4u << 20;

  std::string body_;
  size_t capacity_ = 0;  // bytes charged for
};

// Raises the open-file soft limit to fit `connections` HTTP connections besides
// kOtherFiles; answers the number of connections that fit (fewer than asked only when the
// hard limit is too low). Logs what it changed.
unsigned FitOpenFiles(unsigned connections) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return connections;
  const rlim_t want = connections + kOtherFiles;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    const rlim_t before = lim.rlim_cur;
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    if (raised.rlim_cur > before && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      lim = raised;
      spdlog::info("open-file limit raised from {} to {} for {} connections", before,
                   lim.rlim_cur, connections);
    }
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return connections;
  const rlim_t fit = lim.rlim_cur > 2 * kOtherFiles ? lim.rlim_cur - kOtherFiles : lim.rlim_cur / 2;
  const auto fits = static_cast<unsigned>(std::max<rlim_t>(16, fit));
  spdlog::warn("the open-file limit ({}, hard {}) fits {} connections, not max_connections {}; "
               "serving at most {}", lim.rlim_cur, lim.rlim_max, fits, connections, fits);
  return fits;
}

// A Content-Length value: decimal digits only (no sign, no blanks), at most 19 of them so
// that it fits in 63 bits.
std::optional<uint64_t> ParseContentLength(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  return n;
}

// What the checks of a request's headers need, gathered in one pass over them.
struct HeaderFacts {
  std::vector<std::string> lengths;  // every Content-Length value, in order
  int hosts = 0;                     // Host headers
  int codings = 0;                   // Transfer-Encoding headers
  bool chunked = false;              // the last Transfer-Encoding is exactly "chunked"
  bool control = false;              // a CR or NUL byte in a header's name or value
};

HeaderFacts ReadHeaderFacts(MHD_Connection* c) {
  HeaderFacts facts;
  MHD_get_connection_values_n(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
         size_t value_size) -> MHD_Result {
        auto& f = *static_cast<HeaderFacts*>(cls);
        const std::string_view k(key ? key : "", key ? key_size : 0);
        const std::string_view v(value ? value : "", value ? value_size : 0);
        // libmicrohttpd ends a header line at CR LF or LF only: a lone CR stays in the
        // value, where a proxy in front might have read a line end. (libmicrohttpd 0.9.75
        // hands a value over cut at a NUL byte, so a NUL shows here only with a
        // libmicrohttpd that keeps the whole value.)
        if (k.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos ||
            v.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
          f.control = true;
        if (base::SameName(k, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
          f.lengths.emplace_back(v);
        } else if (base::SameName(k, MHD_HTTP_HEADER_HOST)) {
          ++f.hosts;
        } else if (base::SameName(k, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
          ++f.codings;
          std::string_view coding = v;
          while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
            coding.remove_prefix(1);
          while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
            coding.remove_suffix(1);
          f.chunked = base::SameName(coding, "chunked");
        }
        return MHD_YES;
      },
      &facts);
  return facts;
}

// Binds and listens on host:port without SO_REUSEPORT, so that a port held by another
// listener is refused. Answers the socket and the bound port.
int OpenListener(const std::string& host, int port, int& bound_port) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found))
    throw Exception("Cannot listen on " + where + ": " + gai_strerror(rc));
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
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    if (first_error == EADDRINUSE)
      throw Exception("Cannot listen on " + where + ": address already in use");
    throw Exception("Cannot listen on " + where + ": " + std::strerror(first_error));
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    throw Exception("Cannot listen on " + where + ": " + std::strerror(e));
  }
  bound_port = addr.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                   : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  return fd;
}

void LogFromMhd(void*, const char* format, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, ap);
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Mostly complaints about clients (malformed requests, limits); debug keeps a noisy
  // client from flooding the log.
  spdlog::debug("http: {}", LogText(line, sizeof text));
}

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

std::string AddressText(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return text;
}

// Resolves `host` as OpenListener does. On success `found` holds the addresses (the caller
// frees them); otherwise answers getaddrinfo's code.
int ResolveListen(const std::string& host, int extra_flags, addrinfo*& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | extra_flags;
  found = nullptr;
  return getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &found);
}

// Empty when the default keys may be used on `host`; otherwise why not.
std::string DefaultKeyListenRefusal(const std::string& host) {
  const std::string head = "Refusing to listen on " + host + " with the default key text: ";
  const std::string advice = "set a key (--key-file or KDX_KEY_TEXT) or listen on 127.0.0.1";
  addrinfo* found = nullptr;
  const bool numeric = ResolveListen(host, AI_NUMERICHOST, found) == 0;
  if (!numeric) {
    if (const int rc = ResolveListen(host, 0, found))
      return head + "the name does not resolve (" + gai_strerror(rc) +
             "), so it cannot be shown to be loopback; " + advice;
  }
  std::string outside;
  for (addrinfo* a = found; a && outside.empty(); a = a->ai_next)
    if (!IsLoopbackAddress(a->ai_addr)) outside = AddressText(a->ai_addr);
  freeaddrinfo(found);
  if (outside.empty()) return {};
  if (numeric) return head + advice;
  return head + "it resolves to " + outside + ", which is not loopback; " + advice;
}

// Whether two key sets are the same keys: the tags and the ciphertexts of a fixed probe
// agree (key texts that differ only in letter case give the same keys).
bool SameKeys(const wire::EnvelopeKeys& a, const wire::EnvelopeKeys& b) {
  static constexpr uint8_t kProbe[16] = {'k', 'd', 'x', ' ', 'k', 'e', 'y', ' ',
                                         'p', 'r', 'o', 'b', 'e', ' ', '0', '1'};
  uint8_t tag_a[wire::kEnvelopeTagSize], tag_b[wire::kEnvelopeTagSize];
  a.Tag(kProbe, sizeof kProbe, tag_a);
  b.Tag(kProbe, sizeof kProbe, tag_b);
  uint8_t iv_a[wire::kIvSize] = {}, iv_b[wire::kIvSize] = {};
  uint8_t out_a[sizeof kProbe], out_b[sizeof kProbe];
  a.EncryptCbc(iv_a, sizeof kProbe, out_a, kProbe);
  b.EncryptCbc(iv_b, sizeof kProbe, out_b, kProbe);
  return std::memcmp(tag_a, tag_b, sizeof tag_a) == 0 &&
         std::memcmp(out_a, out_b, sizeof out_a) == 0;
}

// The whole of a file, read straight into the string answered (no other copy of the
// bytes is left behind); `what` names it in the error, which never holds the contents.
std::string ReadWholeFile(const std::string& path, const char* what) {
  constexpr size_t kMax = 1u << 20;  // PEM files are a few kilobytes
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw Exception(std::string("Cannot read the ") + what + " " + path + ": " +
                    std::strerror(errno));
  std::string out(kMax, '\0');
  size_t got = 0;
  ssize_t n;
  while (got < kMax && (n = ::read(fd, out.data() + got, kMax - got)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      explicit_bzero(out.data(), got);
      throw Exception(std::string("Cannot read the ") + what + " " + path + ": " +
                      std::strerror(e));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == kMax) {
    explicit_bzero(out.data(), got);
    throw Exception(std::string("The ") + what + " " + path + " is larger than 1 MiB");
  }
  out.resize(got);
  return out;
}

// Longest interface or method name kept from a request (every valid one is shorter).
constexpr size_t kMaxNameBytes = 64;

// The answer to a request whose message would not fit the in-memory budget now: the same
// as to a body that would not (Begin).
constexpr const char* kBusyText = "The service is busy; try again\n";

// Thrown by the plain-size check of a request envelope when the budget cannot hold its
// message; answered 503.
struct OverBudget {};

// The data name a request names: the first In String parameter whose name is a data name,
// read while the parameters before it are Strings. Empty when there is none or the values
// do not decode (the dispatcher reports that).
std::string PeekDataName(const contract::OperationInfo& op, wire::Reader reader) {
  try {
    for (const contract::ParamInfo& p : op.params) {
      if (p.direction != contract::Dir::In || p.type != contract::CT::String) return {};
      std::string_view value = reader.StringView();
      std::string name(p.name);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      if (name.find("dataname") != std::string::npos) return LogText(value);
    }
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace

bool IsLoopbackListen(const std::string& host) { return DefaultKeyListenRefusal(host).empty(); }

// At most one warning line a second per reason (the text before any " (", so that sizes
// in the text do not make new reasons); the lines left out are counted and the count goes
// on the next line of that reason.
struct Server::RefusalLog {
  struct Entry {
    Clock::time_point last;
    uint64_t left_out = 0;
  };
  // Distinct reasons kept; further ones share one entry, so a client cannot grow the map.
  static constexpr size_t kMaxReasons = 32;

  std::mutex mu;
  std::map<std::string, Entry> by_reason;

  void Warn(std::string_view reason, std::string_view client) {
    const auto now = Clock::now();
    std::string key(reason.substr(0, reason.find(" (")));
    uint64_t left_out;
    {
      std::lock_guard l(mu);
      if (by_reason.size() >= kMaxReasons && !by_reason.count(key)) key.clear();
      auto [it, fresh] = by_reason.try_emplace(key);
      Entry& e = it->second;
      if (!fresh && now - e.last < std::chrono::seconds(1)) {
        ++e.left_out;
        return;
      }
      e.last = now;
      left_out = std::exchange(e.left_out, 0);
    }
    if (left_out)
      spdlog::warn("refused a request envelope from {}: {} ({} more left out of the log)",
                   client.empty() ? "-" : client, LogText(reason, kLogErrorChars), left_out);
    else
      spdlog::warn("refused a request envelope from {}: {}", client.empty() ? "-" : client,
                   LogText(reason, kLogErrorChars));
  }
};

// The libmicrohttpd daemon (one epoll polling thread, which never runs a call), the
// worker pool that runs the calls, the sealing threads that seal the frames of streamed
// answers as their connections drain, and the monitor thread that enforces the connection
// deadlines and cancels the calls whose client went away.
//
// A request goes: headers (checked at once; refusals are answered and close the
// connection) -> body (appended as it arrives into a buffer that grows with it, each
// growth charged against the in-memory budget and the address's share) -> call
// (the connection is suspended and the request handed to a worker; the monitor watches
// its socket) -> answer (the worker stores the answer, or leaves a streamed answer's
// spill to the sealing threads, and resumes the connection; the access handler queues it)
// -> completed (budget released, the connection waits for its next request).
struct Server::Http {
  enum class Phase { kHeaders, kBody, kCall, kAnswer };

  // One TCP connection (libmicrohttpd's socket context). Fields other than `fd` are
  // guarded by `mu`.
  struct Conn {
    int fd = -1;
    Phase phase = Phase::kHeaders;
    Clock::time_point phase_start;  // of kHeaders: accepted, or previous answer sent
    Clock::time_point body_start;   // the end of the headers
    Clock::time_point first_byte;   // of the body, once `received` is not 0
    uint64_t received = 0;  // body bytes so far
    bool shut = false;      // its socket has been shut down (deadline passed, or shed)
    bool idle = false;      // in kHeaders, listed in Http::idle at `idle_at`
    std::list<Conn*>::iterator idle_at;
  };

  // A streamed answer on its way: the worker ran the query into the answer's spill and
  // went back to the pool; from then on the frames are sealed by the sealing threads, one
  // frame per task, as the connection drains, and handed to libmicrohttpd by the content
  // reader on the polling thread. At most kMaxFrames sealed frames wait (one being sent,
  // one ready), so a client that does not read holds its spill and those frames, and no
  // thread waits for it.
  //
  // Why a small sealing pool and not the polling thread: sealing a frame is compressing
  // and encrypting up to frame_bytes (milliseconds for 1 MiB, about 7 ms with Blowfish),
  // and on the one polling thread that time would delay every other connection's reads and
  // writes, frame after frame. A sealing task never waits for anything, so a few threads
  // serve any number of answers, taking turns in the order the frames are wanted.
  //
  // Invariant (under `mu`): while more frames are to come and fewer than kMaxFrames wait,
  // `sealing` is set, i.e. a task for this answer is queued or running; so a reader that
  // finds no frame can suspend the connection and rely on the task to resume it. Shared by
  // the request, the response and the task until the last of them is done.
  struct FrameQueue {
    static constexpr size_t kMaxFrames = 2;
    FrameQueue(MHD_Connection* c, std::unique_ptr<FramedAnswer> a)
        : connection(c), answer(std::move(a)) {}
    MHD_Connection* connection;
    std::mutex mu;
    // Used by the running sealing task outside `mu` (only one runs at a time); taken away
    // under `mu` when no task runs. Freed (with its spill) when the last frame is sealed or
    // the response is over.
    std::unique_ptr<FramedAnswer> answer;
    std::deque<std::string> frames;
    size_t front_taken = 0;  // bytes of frames.front() already handed to libmicrohttpd
    bool sealing = false;    // a sealing task for this answer is queued or running
    bool done = false;       // the last frame is queued
    bool failed = false;     // no further frame can be made: end the body with an error
    bool gone = false;       // the response is over (sent, or the client went away)
    bool suspended = false;  // the reader suspended the connection for want of a frame
  };
  // What libmicrohttpd's content reader of a framed answer gets.
  struct FrameSource {
    Http* http;
    std::shared_ptr<FrameQueue> queue;
  };

  // One HTTP request (libmicrohttpd's request context). Owned by the connection thread
  // except while a worker runs it (from hand-off to resume).
  struct Request {
    MHD_Connection* connection = nullptr;
    Conn* conn = nullptr;
    BodyBuffer body;
    uint64_t limit = 0;    // bytes the body may hold
    bool chunked = false;  // the body's length is not announced
    uint64_t charged = 0;  // bytes charged against the in-memory budget and the address
    bool handed_off = false;
    bool cancelled = false;  // set by the worker: the client went away during the call
    int status = 0;
    std::string answer;
    CallCancel cancel;
    uint64_t watch_id = 0;
    std::string client;  // the peer's address, for the log
    bool accepts_frames = false;  // Accept: application/x-kdx-frames
    std::unique_ptr<FramedAnswer> framed;  // the call's answer, when it goes as frames
    std::shared_ptr<FrameQueue> queue;  // its frames on their way to the connection
  };


  Http(Server* s, const ServerConfig& c) : server(s), config(c) {}

  Server* server;
  const ServerConfig& config;
  MHD_Daemon* daemon = nullptr;
  int listen_fd = -1;

  std::mutex mu;
  std::condition_variable drained;       // `active` fell to 0
  std::unordered_set<Conn*> conns;       // open connections
  std::list<Conn*> idle;                 // those in kHeaders, not shut: oldest first
  size_t shut_open = 0;                  // of `conns`, those shut down and not yet closed
  size_t shed_above = 0;                 // open connections past which idle ones are shed
  uint64_t shed_total = 0;               // idle connections shed so far
  Clock::time_point shed_logged;
  size_t active = 0;                     // requests begun, not yet completed
  std::map<uint64_t, Request*> watched;  // calls in progress, by watch id
  uint64_t next_watch_id = 1;
  bool stopping = false;  // no new requests; idle connections close
  Clock::time_point stop_start;
  bool monitor_exit = false;

  // The in-memory budget of request bodies, and what each client address holds of it.
  std::mutex budget_mu;
  uint64_t inflight_bytes = 0;
  std::unordered_map<std::string, uint64_t> inflight_by_address;
  std::atomic<uint64_t> cancelled_calls{0};
  std::atomic<size_t> calls_in_progress{0};

  std::mutex work_mu;
  std::condition_variable work_cv;
  std::deque<Request*> work;
  bool work_exit = false;
  std::vector<std::thread> workers;

  int wake_fd = -1;  // eventfd: wakes the monitor when the watched calls change
  std::thread monitor;

  // The sealing threads and their tasks: one task seals the next frame of one answer.
  std::mutex seal_mu;
  std::condition_variable seal_cv;
  std::deque<std::shared_ptr<FrameQueue>> seal_work;
  bool seal_exit = false;
  std::vector<std::thread> sealers;
  // What the spills of streamed answers hold, per client address and in all.
  std::shared_ptr<SpillLimits> spill_limits = std::make_shared<SpillLimits>(
      config.max_spill_bytes, config.max_spill_bytes_per_address);

  // Takes `fd`, the listening socket, also when it throws.
  void Start(int fd) {
    listen_fd = fd;
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0)
      throw Exception(std::string("Cannot start the HTTP server: ") + std::strerror(errno));
    const unsigned connection_limit =
        FitOpenFiles(static_cast<unsigned>(std::max(16, config.max_connections)));
    // Idle connections are shed a sixteenth below the limit, so that there is always room
    // for the connections that arrive before the shed ones have closed.
    shed_above = connection_limit - std::max(2u, connection_limit / 16);
    spdlog::info("at most {} connections ({} from one address); idle ones are closed from {} on",
                 connection_limit, config.max_connections_per_ip, shed_above);
    const int n = std::max(1, config.workers);
    for (int i = 0; i < n; ++i) workers.emplace_back([this] { WorkerLoop(); });
    for (int i = 0; i < std::max(1, config.seal_workers); ++i)
      sealers.emplace_back([this] { SealerLoop(); });
    monitor = std::thread([this] { MonitorLoop(); });
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    // libmicrohttpd reads the certificate and key when the daemon starts; the Server keeps
    // both until it is destroyed.
    std::vector<MHD_OptionItem> tls_options;
    if (server->tls()) {
      flags |= MHD_USE_TLS;
      tls_options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, server->tls_cert_.data()});
      tls_options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, server->tls_key_.data()});
    }
    tls_options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Http::OnAccess, this, MHD_OPTION_EXTERNAL_LOGGER, &LogFromMhd,
        nullptr, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(std::max(0, config.max_connections_per_ip)),
        MHD_OPTION_CONNECTION_LIMIT, connection_limit,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(std::max(0, config.read_timeout_s)),
        MHD_OPTION_NOTIFY_CONNECTION, &Http::OnConnection, this, MHD_OPTION_NOTIFY_COMPLETED,
        &Http::OnCompleted, this, MHD_OPTION_ARRAY, tls_options.data(), MHD_OPTION_END);
    if (!daemon && server->tls())
      throw Exception("Cannot start the HTTPS server on " + config.host + ":" +
                      std::to_string(config.port) +
                      ": the certificate or its private key was refused (the debug log says why)");
    if (!daemon)
      throw Exception("Cannot start the HTTP server on " + config.host + ":" +
                      std::to_string(config.port));
  }

  // Stops accepting, closes idle connections, waits for the requests in progress to be
  // answered, then stops the daemon and the threads.
  void Stop() {
    if (daemon) {
      {
        std::lock_guard l(mu);
        stopping = true;
        stop_start = Clock::now();
      }
      MHD_quiesce_daemon(daemon);
      Wake();
      {
        std::unique_lock l(mu);
        drained.wait(l, [this] { return active == 0; });
      }
      // No connection is suspended now: a suspended one has a request in progress.
      MHD_stop_daemon(daemon);
      daemon = nullptr;
    }
    if (listen_fd >= 0) ::close(listen_fd), listen_fd = -1;
    if (monitor.joinable()) {
      {
        std::lock_guard l(mu);
        monitor_exit = true;
      }
      Wake();
      monitor.join();
    }
    {
      std::lock_guard l(work_mu);
      work_exit = true;
    }
    work_cv.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
    // Last: the workers queue sealing tasks. The daemon is stopped, so every response is
    // over and the tasks left only free their answers.
    {
      std::lock_guard l(seal_mu);
      seal_exit = true;
    }
    seal_cv.notify_all();
    for (auto& t : sealers) t.join();
    sealers.clear();
    if (wake_fd >= 0) ::close(wake_fd), wake_fd = -1;
  }

  void Wake() {
    if (wake_fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // What one address's connections may hold of the budget together.
  uint64_t AddressShare() const {
    if (config.max_inflight_request_bytes_per_address)
      return config.max_inflight_request_bytes_per_address;
    return std::max(config.max_inflight_request_bytes / 4, config.max_request_bytes);
  }

  // Whether n more bytes from `client` fit in the budget and in its address's share now.
  // Caller holds budget_mu.
  bool FitsHeld(const std::string& client, uint64_t n) const {
    const uint64_t budget = config.max_inflight_request_bytes;
    if (n > budget || inflight_bytes > budget - n) return false;
    const auto it = inflight_by_address.find(client);
    const uint64_t held = it == inflight_by_address.end() ? 0 : it->second;
    const uint64_t share = AddressShare();
    return n <= share && held <= share - n;
  }
  bool Fits(const std::string& client, uint64_t n) {
    std::lock_guard l(budget_mu);
    return FitsHeld(client, n);
  }

  // Charges n bytes that arrived for `r`; false when they do not fit.
  bool Charge(Request& r, uint64_t n) {
    std::lock_guard l(budget_mu);
    if (!FitsHeld(r.client, n)) return false;
    inflight_bytes += n;
    inflight_by_address[r.client] += n;
    r.charged += n;
    return true;
  }
  // Charges n bytes of an authenticated request's message against the whole budget (not
  // an address's share: the body's bytes were held to that already); false when they do
  // not fit now.
  bool ChargeMessage(uint64_t n) {
    std::lock_guard l(budget_mu);
    const uint64_t budget = config.max_inflight_request_bytes;
    if (n > budget || inflight_bytes > budget - n) return false;
    inflight_bytes += n;
    return true;
  }
  // Gives back bytes taken with ChargeMessage.
  void Uncharge(uint64_t n) {
    std::lock_guard l(budget_mu);
    inflight_bytes -= n;
  }
  void Release(Request& r) {
    if (!r.charged) return;
    std::lock_guard l(budget_mu);
    inflight_bytes -= r.charged;
    const auto it = inflight_by_address.find(r.client);
    if (it != inflight_by_address.end() && (it->second -= r.charged) == 0)
      inflight_by_address.erase(it);
    r.charged = 0;
  }

  // ---- connections (caller holds `mu`) ----

  void MarkIdle(Conn* k) {
    if (k->idle || k->shut) return;
    k->idle_at = idle.insert(idle.end(), k);
    k->idle = true;
  }
  void MarkBusy(Conn* k) {
    if (!k->idle) return;
    idle.erase(k->idle_at);
    k->idle = false;
  }
  // Shuts the socket down; libmicrohttpd then sees the end of the stream and closes it.
  void Shut(Conn* k) {
    MarkBusy(k);
    if (k->shut || k->fd < 0) return;
    ::shutdown(k->fd, SHUT_RDWR);
    k->shut = true;
    ++shut_open;
  }
  // Past `shed_above` open connections, closes idle ones, oldest first, never `fresh` (the
  // connection that just came): a new client gets in while others only wait for a
  // request of theirs.
  void ShedIdle(Conn* fresh) {
    uint64_t shed = 0;
    while (conns.size() - shut_open > shed_above && !idle.empty() && idle.front() != fresh) {
      Shut(idle.front());
      ++shed;
    }
    if (!shed) return;
    shed_total += shed;
    const auto now = Clock::now();
    if (now - shed_logged >= std::chrono::seconds(10)) {
      shed_logged = now;
      spdlog::warn("{} connections open: closed idle ones to make room ({} so far)",
                   conns.size() - shut_open + shed, shed_total);
    }
  }

  // ---- libmicrohttpd callbacks (all on the polling thread) ----

  static void OnConnection(void* cls, MHD_Connection* c, void** socket_context,
                           MHD_ConnectionNotificationCode code) {
    auto* h = static_cast<Http*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      auto* k = new Conn;
      k->fd = info ? info->connect_fd : -1;
      k->phase_start = Clock::now();
      if (k->fd >= 0) {
        const int one = 1;
        setsockopt(k->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      *socket_context = k;
      std::lock_guard l(h->mu);
      h->conns.insert(k);
      h->MarkIdle(k);
      h->ShedIdle(k);
    } else if (auto* k = static_cast<Conn*>(*socket_context)) {
      // Called before libmicrohttpd closes the socket, so the monitor never shuts down a
      // descriptor that has been reused.
      {
        std::lock_guard l(h->mu);
        h->MarkBusy(k);
        if (k->shut) --h->shut_open;
        h->conns.erase(k);
      }
      delete k;
      *socket_context = nullptr;
    }
  }

  static void OnCompleted(void* cls, MHD_Connection* c, void** req_cls,
                          MHD_RequestTerminationCode) {
    auto* h = static_cast<Http*>(cls);
    auto* r = static_cast<Request*>(*req_cls);
    *req_cls = nullptr;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* k = info ? static_cast<Conn*>(info->socket_context) : nullptr;
    if (k)
      MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT,
                                static_cast<unsigned>(std::max(0, h->config.read_timeout_s)));
    std::lock_guard l(h->mu);
    if (k) {
      k->phase = Phase::kHeaders;
      k->phase_start = Clock::now();
      h->MarkIdle(k);
    }
    if (r) {
      if (r->queue) EndFrames(*r->queue);
      h->Release(*r);
      delete r;
      if (--h->active == 0) h->drained.notify_all();
    }
  }

  static MHD_Result OnAccess(void* cls, MHD_Connection* c, const char* url, const char* method,
                             const char* version, const char* upload_data, size_t* upload_size,
                             void** req_cls) {
    auto* h = static_cast<Http*>(cls);
    try {
      if (!*req_cls) return h->Begin(c, url, method, version, req_cls);
      auto& r = *static_cast<Request*>(*req_cls);
      if (r.handed_off) return h->Answer(r);
      if (*upload_size) {
        const size_t n = *upload_size;
        *upload_size = 0;
        return h->Append(r, upload_data, n) ? MHD_YES : MHD_NO;
      }
      return h->HandOff(r);
    } catch (const std::exception& e) {
      // Out of memory while taking a request: drop the connection rather than the service.
      spdlog::warn("http: dropping a connection: {}", LogText(e.what(), kLogErrorChars));
      return MHD_NO;
    }
  }

  // Queues a short plain-text answer that closes the connection.
  static MHD_Result Refuse(MHD_Connection* c, unsigned status, const char* text,
                           const char* allow = nullptr) {
    MHD_Response* resp = MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text),
                                                         MHD_RESPMEM_PERSISTENT);
    if (!resp) return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    if (allow) MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result rc = MHD_queue_response(c, status, resp);
    MHD_destroy_response(resp);
    return rc;
  }

  // The headers are in: check them, route, check the length against the limit and what is
  // left of the budget (nothing is reserved: bytes are charged as they arrive).
  MHD_Result Begin(MHD_Connection* c, const char* url, const char* method, const char* version,
                   void** req_cls) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    Conn* k = info ? static_cast<Conn*>(info->socket_context) : nullptr;
    if (!k) return MHD_NO;
    auto r = std::make_unique<Request>();
    r->connection = c;
    r->conn = k;
    bool stopping_now;
    {
      std::lock_guard l(mu);
      MarkBusy(k);
      k->phase = Phase::kBody;
      k->body_start = Clock::now();
      k->received = 0;
      ++active;
      stopping_now = stopping;
    }
    if (const MHD_ConnectionInfo* peer =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        peer && peer->client_addr)
      r->client = AddressText(peer->client_addr);
    Request& req = *r;
    *req_cls = r.release();  // OnCompleted deletes it

    if (stopping_now) return Refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, "The service is stopping\n");
    // Requests that a proxy in front of the service might read otherwise than it does.
    const HeaderFacts facts = ReadHeaderFacts(c);
    if (facts.control)
      return Refuse(c, MHD_HTTP_BAD_REQUEST, "A header holds a CR or NUL byte\n");
    if (facts.hosts > 1) return Refuse(c, MHD_HTTP_BAD_REQUEST, "More than one Host header\n");
    if (facts.hosts == 0 && version && std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0)
      return Refuse(c, MHD_HTTP_BAD_REQUEST, "Host header required\n");
    if (config.path != url) return Refuse(c, MHD_HTTP_NOT_FOUND, "Not found\n");
    if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0)
      return Refuse(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n", "POST");
    if (const char* accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT))
      req.accepts_frames = std::strstr(accept, wire::kFramesContentType) != nullptr;

    // A request whose length can be read two ways is refused: a proxy in front of the
    // service might read it the other way (request smuggling).
    const std::vector<std::string>& lengths = facts.lengths;
    if (facts.codings) {
      if (!lengths.empty())
        return Refuse(c, MHD_HTTP_BAD_REQUEST,
                      "Content-Length and Transfer-Encoding together\n");
      if (facts.codings > 1 || !facts.chunked)
        return Refuse(c, MHD_HTTP_NOT_IMPLEMENTED, "Only Transfer-Encoding: chunked is served\n");
      if (!Fits(req.client, 1))
        return Refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, "The service is busy; try again\n");
      req.limit = config.max_request_bytes;
      req.chunked = true;
      return MHD_YES;
    }
    for (const std::string& v : lengths)
      if (v != lengths.front())
        return Refuse(c, MHD_HTTP_BAD_REQUEST, "Content-Length headers that differ\n");
    const char* cl =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!cl) return Refuse(c, MHD_HTTP_LENGTH_REQUIRED, "Content-Length required\n");
    const std::optional<uint64_t> length = ParseContentLength(cl);
    if (!length) return Refuse(c, MHD_HTTP_BAD_REQUEST, "Malformed Content-Length\n");
    if (*length > config.max_request_bytes)
      return Refuse(c, MHD_HTTP_CONTENT_TOO_LARGE, "Request body over the size limit\n");
    // Only a body that could be held now is taken; it is charged as it arrives, so a
    // client that announces a large body and sends nothing holds nothing.
    if (!Fits(req.client, *length))
      return Refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, "The service is busy; try again\n");
    req.limit = *length;
    return MHD_YES;
  }

  // A piece of the body, charged as it arrives. False closes the connection:
  // libmicrohttpd cannot answer while it reads a body, and a body passes its limits here
  // only when it is chunked, or when other bodies took the budget since its headers.
  bool Append(Request& r, const char* data, size_t n) {
    if (n > r.limit - r.body.size()) return false;
    // What is charged is the buffer's capacity: at most twice the bytes received (it
    // doubles), never more than the announced length.
    if (const uint64_t capacity = r.body.CapacityFor(n, r.limit)) {
      if (!Charge(r, capacity - r.body.capacity())) {
        spdlog::debug("http: closing a connection from {}: its body no longer fits in the "
                      "request memory budget", r.client);
        return false;
      }
      if (!r.body.Grow(capacity, r.limit, r.chunked)) return false;
    }
    r.body.Append(data, n);
    const auto now = Clock::now();
    std::lock_guard l(mu);
    if (!r.conn->received) r.conn->first_byte = now;
    r.conn->received = r.body.size();
    return true;
  }

  // The body is complete: suspend the connection and give the call to a worker.
  MHD_Result HandOff(Request& r) {
    r.handed_off = true;
    MHD_suspend_connection(r.connection);
    {
      std::lock_guard l(mu);
      r.conn->phase = Phase::kCall;
      r.watch_id = next_watch_id++;
      watched.emplace(r.watch_id, &r);
    }
    calls_in_progress.fetch_add(1, std::memory_order_relaxed);
    Wake();
    {
      std::lock_guard l(work_mu);
      work.push_back(&r);
    }
    work_cv.notify_one();
    return MHD_YES;
  }

  // Called again after the worker resumed the connection: queue its answer, or close the
  // connection of a cancelled call.
  MHD_Result Answer(Request& r) {
    if (r.cancelled) return MHD_NO;
    MHD_Response* resp = nullptr;
    if (r.queue) {
      // Unknown length: HTTP/1.1 sends it chunked.
      auto* holder = new FrameSource{this, r.queue};
      resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kFrameReadBlock, &Http::ReadFrames,
                                               holder, &Http::FramesDone);
      if (!resp) {
        delete holder;
        return MHD_NO;  // OnCompleted ends the producer
      }
      MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, wire::kFramesContentType);
    } else {
      auto* body = new std::string(std::move(r.answer));
      resp = MHD_create_response_from_buffer_with_free_callback_cls(
          body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
      if (!resp) {
        delete body;
        return MHD_NO;
      }
      MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE,
                              r.status == 200 ? "application/octet-stream" : "text/plain");
    }
    bool stopping_now;
    {
      std::lock_guard l(mu);
      stopping_now = stopping;
      r.conn->phase = Phase::kAnswer;
    }
    if (stopping_now) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_set_connection_option(r.connection, MHD_CONNECTION_OPTION_TIMEOUT,
                              static_cast<unsigned>(std::max(0, config.write_timeout_s)));
    const MHD_Result rc = MHD_queue_response(r.connection, static_cast<unsigned>(r.status), resp);
    MHD_destroy_response(resp);
    return rc;
  }

  // ---- workers ----

  void WorkerLoop() {
    for (;;) {
      Request* r;
      {
        std::unique_lock l(work_mu);
        work_cv.wait(l, [this] { return work_exit || !work.empty(); });
        if (work.empty()) return;
        r = work.front();
        work.pop_front();
      }
      Run(*r);
    }
  }

  void Run(Request& r) {
    {
      CallCancel::Scope scope(&r.cancel);
      CallAddress::Scope address(r.client);
      try {
        std::string body = r.body.Take();
        r.status = Serve(*server, body, r.answer, r.client, r.accepts_frames ? &r.framed : nullptr);
      } catch (const std::exception& e) {
        spdlog::error("http: a call failed unanswered: {}", LogText(e.what(), kLogErrorChars));
        r.status = 500;
        r.answer = "Internal server error\n";
      }
    }
    r.body.Free();
    {
      std::lock_guard l(mu);
      watched.erase(r.watch_id);  // the monitor touches `r` no more
      Release(r);
    }
    r.cancelled = r.cancel.cancelled();
    if (r.cancelled) {
      std::string().swap(r.answer);
      r.framed.reset();  // frees its spill
    }
    // After the resume `r` belongs to the polling thread: what the frames need is taken out
    // first. The first frame is being sealed while the headers go out.
    std::shared_ptr<FrameQueue> queue;
    if (r.framed) {
      r.queue = queue = std::make_shared<FrameQueue>(r.connection, std::move(r.framed));
      queue->sealing = true;
      QueueSeal(queue);
    }
    calls_in_progress.fetch_sub(1, std::memory_order_relaxed);
    MHD_resume_connection(r.connection);
  }

  // ---- sealing threads ----

  // Queues a sealing task for `q` (whose `sealing` the caller has set). Out of memory for
  // the task, the answer ends with an error instead (the reader is told so).
  void QueueSeal(const std::shared_ptr<FrameQueue>& q) noexcept {
    try {
      {
        std::lock_guard l(seal_mu);
        seal_work.push_back(q);
      }
      seal_cv.notify_one();
      return;
    } catch (const std::exception&) {
    }
    bool resume;
    {
      std::lock_guard l(q->mu);
      q->sealing = false;
      q->failed = true;
      resume = std::exchange(q->suspended, false);
    }
    if (resume) MHD_resume_connection(q->connection);
  }

  void SealerLoop() {
    for (;;) {
      std::shared_ptr<FrameQueue> q;
      {
        std::unique_lock l(seal_mu);
        seal_cv.wait(l, [this] { return seal_exit || !seal_work.empty(); });
        if (seal_work.empty()) return;
        q = std::move(seal_work.front());
        seal_work.pop_front();
      }
      SealNext(q);
    }
  }

  // One sealing task: seals the next frame of `q`'s answer and queues it, then queues the
  // task again while there is room for another frame. The answer is freed (its spill with
  // it) when its last frame is queued or its response is over.
  void SealNext(const std::shared_ptr<FrameQueue>& q) {
    std::unique_ptr<FramedAnswer> finished;  // freed after `mu` is released
    {
      std::lock_guard l(q->mu);
      if (q->gone) {
        q->sealing = false;
        finished = std::move(q->answer);
        return;
      }
    }
    std::string frame;
    bool more = false;
    bool failed = false;
    try {
      more = q->answer->Next(frame);
    } catch (const std::exception& e) {
      // Not even an abort frame can be sealed: the body ends with an error, which the
      // client reads as an answer cut short.
      spdlog::error("http: a streamed answer failed: {}", LogText(e.what(), kLogErrorChars));
      failed = true;
    }
    bool resume = false;
    bool again = false;
    {
      std::lock_guard l(q->mu);
      if (q->gone) {
        q->sealing = false;
        finished = std::move(q->answer);
        return;
      }
      if (more) q->frames.push_back(std::move(frame));
      const bool last = !more || q->answer->finished();
      if (failed) q->failed = true;
      else if (last) q->done = true;
      if (last || failed) finished = std::move(q->answer);
      again = !last && !failed && q->frames.size() < FrameQueue::kMaxFrames;
      q->sealing = again;
      resume = std::exchange(q->suspended, false);
    }
    // Outside the lock: the connection stays suspended (so it stays) until this call.
    if (resume) MHD_resume_connection(q->connection);
    if (again) QueueSeal(q);
  }

  // libmicrohttpd's content reader of a framed answer (polling thread): hands over queued
  // frame bytes, and has the next frame sealed when a frame has gone; with none at hand,
  // suspends the connection until the sealing task resumes it.
  static ssize_t ReadFrames(void* cls, uint64_t, char* buf, size_t max) {
    auto& source = *static_cast<FrameSource*>(cls);
    FrameQueue& q = *source.queue;
    bool seal = false;
    size_t n = 0;
    {
      std::lock_guard l(q.mu);
      if (q.frames.empty()) {
        if (q.failed) return MHD_CONTENT_READER_END_WITH_ERROR;
        if (q.done) return MHD_CONTENT_READER_END_OF_STREAM;
        q.suspended = true;  // a sealing task runs (the invariant) and will resume it
        MHD_suspend_connection(q.connection);
        return 0;
      }
      while (n < max && !q.frames.empty()) {
        const std::string& f = q.frames.front();
        const size_t take = std::min(max - n, f.size() - q.front_taken);
        std::memcpy(buf + n, f.data() + q.front_taken, take);
        n += take;
        q.front_taken += take;
        if (q.front_taken == f.size()) {
          q.frames.pop_front();
          q.front_taken = 0;
        }
      }
      if (!q.sealing && !q.done && !q.failed && q.frames.size() < FrameQueue::kMaxFrames)
        seal = q.sealing = true;
    }
    if (seal) source.http->QueueSeal(source.queue);
    return static_cast<ssize_t>(n);
  }

  // The framed response is over (all sent, or the connection closed).
  static void FramesDone(void* cls) {
    auto* source = static_cast<FrameSource*>(cls);
    EndFrames(*source->queue);
    delete source;
  }
  // No frame is wanted any more: the frames and, unless a sealing task has it (which then
  // frees it), the answer and its spill are freed now.
  static void EndFrames(FrameQueue& q) {
    std::unique_ptr<FramedAnswer> answer;
    std::deque<std::string> frames;
    {
      std::lock_guard l(q.mu);
      q.gone = true;
      q.suspended = false;
      frames.swap(q.frames);
      if (!q.sealing) answer = std::move(q.answer);
    }
  }

  // Turns one request body into its answer (Server::Handle). With `framed` (the client
  // takes frames), a fetch goes through a spill and any answer larger than a frame is
  // left in *framed, to be sent as frames, with `answer` empty. `body` is consumed: it is
  // freed once the message is out of it, before the call runs. A message that the
  // in-memory budget cannot hold besides the others is answered 503.
  static int Serve(Server& s, std::string& body, std::string& answer, std::string_view client,
                   std::unique_ptr<FramedAnswer>* framed);
  static std::unique_ptr<FramedAnswer> FetchFramed(Server& s, const contract::OperationInfo& op,
                                                   const std::string& interface_name,
                                                   wire::Reader& reader, std::string& plain,
                                                   const wire::FrameSeal& seal_frame,
                                                   std::string_view client);

  // ---- monitor ----

  void MonitorLoop() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    auto last_sweep = Clock::now();
    for (;;) {
      fds.assign(1, pollfd{wake_fd, POLLIN, 0});
      ids.assign(1, 0);
      {
        std::lock_guard l(mu);
        if (monitor_exit) return;
        for (const auto& [id, r] : watched) {
          fds.push_back(pollfd{r->conn->fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(kMonitorPeriod.count()));
      if (n > 0 && (fds[0].revents & POLLIN)) {
        uint64_t v;
        [[maybe_unused]] ssize_t got = ::read(wake_fd, &v, sizeof v);
      }
      std::lock_guard l(mu);
      if (monitor_exit) return;
      for (size_t i = 1; n > 0 && i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        // Only a call still watched: its connection is suspended, so its socket is open
        // and is the one polled.
        auto it = watched.find(ids[i]);
        if (it == watched.end()) continue;
        Request* r = it->second;
        watched.erase(it);
        r->cancel.Cancel();
        cancelled_calls.fetch_add(1, std::memory_order_relaxed);
        spdlog::debug("http: the client went away; its call is cancelled");
      }
      const auto now = Clock::now();
      if (now - last_sweep >= kMonitorPeriod || stopping) {
        Sweep(now);
        last_sweep = now;
      }
    }
  }

  // Shuts down the sockets of connections over their deadline (libmicrohttpd then sees
  // the end of the stream and closes them). Caller holds `mu`.
  void Sweep(Clock::time_point now) {
    const auto grace = std::chrono::seconds(std::max(1, config.header_timeout_s));
    const auto rate = static_cast<double>(config.min_body_bytes_per_s);
    for (Conn* k : conns) {
      if (k->shut || k->fd < 0) continue;
      bool over = false;
      if (k->phase == Phase::kHeaders) {
        over = stopping || now - k->phase_start > grace;
      } else if (k->phase == Phase::kBody) {
        // The first byte within kBodyStart of the headers' end; from it on, the average
        // rate, at most kBodyStart's worth of bytes behind. A client that announces more
        // than it sends falls behind and is closed, whatever it announced.
        if (rate > 0) {
          const auto from = k->received ? k->first_byte : k->body_start;
          const double seconds = std::chrono::duration<double>(now - from - kBodyStart).count();
          over = seconds > 0 && static_cast<double>(k->received) < rate * seconds;
        }
        // A stop waits one grace period for bodies on their way.
        if (stopping && now - stop_start > grace) over = true;
      }
      if (over) Shut(k);
    }
  }
};

Server::Server(ServerConfig config)
    : config_(std::move(config)),
      id_(g_next_server_id++),
      refusals_(std::make_unique<RefusalLog>()),
      replay_(std::make_unique<ReplayGuard>(
          config_.replay_window_s,
          std::make_unique<InMemorySaltStore>(static_cast<size_t>(config_.replay_max_salts)))) {
  if (!config_.accept_envelope_v1 && !config_.accept_envelope_v2)
    throw Exception("The service must accept envelope version 1, 2 or both");
  if (config_.key_text.empty()) config_.key_text = kDefaultKeyText;
  if (!wire::EnvelopeKeys::IsValidKeyText(config_.key_text))
    throw Exception("The key text must be 8 to 112 hexadecimal characters, an even number of them");
  keys_ = std::make_shared<const wire::EnvelopeKeys>(config_.key_text);
  // The key text is needed no longer.
  explicit_bzero(config_.key_text.data(), config_.key_text.size());
  config_.key_text.clear();
  if (SameKeys(*keys_, wire::EnvelopeKeys(kDefaultKeyText)))
    if (std::string refusal = DefaultKeyListenRefusal(config_.host); !refusal.empty())
      throw Exception(refusal);
  if (config_.tls_cert_file.empty() != config_.tls_key_file.empty())
    throw Exception("https needs both a certificate and its private key (tls_cert_file and "
                    "tls_key_file, or --tls-cert and --tls-key)");
  if (!config_.tls_cert_file.empty()) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
      throw Exception("https is not available: this libmicrohttpd is built without TLS");
    tls_cert_ = ReadWholeFile(config_.tls_cert_file, "TLS certificate file");
    if (tls_cert_.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      throw Exception("The TLS certificate file " + config_.tls_cert_file +
                      " holds no PEM certificate");
    tls_key_ = ReadWholeFile(config_.tls_key_file, "TLS key file");
    if (tls_key_.find("PRIVATE KEY-----") == std::string::npos) {
      explicit_bzero(tls_key_.data(), tls_key_.size());
      tls_cert_.clear();
      tls_key_.clear();
      throw Exception("The TLS key file " + config_.tls_key_file + " holds no PEM private key");
    }
  }
  try {
    service_ = std::make_unique<KDXDataservice>(config_);
    // Instances that share a state database share the salts they accepted; a single
    // service keeps them in files too, so that they outlive a restart.
    if (service_->state()) {
      replay_->set_store(std::make_unique<StateSaltStore>(*service_->state()));
    } else if (config_.accept_envelope_v2) {
      auto store = std::make_unique<InMemorySaltStore>(
          static_cast<size_t>(config_.replay_max_salts),
          std::make_unique<SaltJournal>(config_.data_dir + "/kdx-salts"));
      if (store->loaded())
        spdlog::info("replay: {} salt(s) accepted before the start are remembered",
                     store->loaded());
      replay_->set_store(std::move(store));
    }
  } catch (...) {
    explicit_bzero(tls_key_.data(), tls_key_.size());
    throw;
  }
}

Server::~Server() {
  Stop();
  explicit_bzero(tls_key_.data(), tls_key_.size());
}

std::string Server::url() const {
  return (tls() ? "https://" : "http://") + config_.host + ":" + std::to_string(port_) +
         config_.path;
}

int Server::Start() {
  if (http_) throw Exception("The server is started already");
  int bound = 0;
  const int fd = OpenListener(config_.host, config_.port, bound);
  http_ = std::make_unique<Http>(this, config_);
  try {
    http_->Start(fd);
  } catch (...) {
    http_->Stop();
    http_.reset();
    throw;
  }
  port_ = bound;
  spdlog::info("serving {} data name(s) on {}", service_->sources().Names().size(), url());
  return port_;
}

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  if (http_) http_->Stop();
  if (service_) service_->Stop();
  spdlog::info("stopped");
}

size_t Server::calls_in_progress() const {
  return http_ ? http_->calls_in_progress.load(std::memory_order_relaxed) : 0;
}

uint64_t Server::inflight_request_bytes() const {
  if (!http_) return 0;
  std::lock_guard l(http_->budget_mu);
  return http_->inflight_bytes;
}

uint64_t Server::cancelled_calls() const {
  return http_ ? http_->cancelled_calls.load(std::memory_order_relaxed) : 0;
}

wire::EnvelopeCodec& Server::Codec() {
  // One codec per worker thread and server (tests run several servers in one process).
  thread_local std::unordered_map<uint64_t, std::unique_ptr<wire::EnvelopeCodec>> codecs;
  auto& slot = codecs[id_];
  if (!slot) {
    wire::EnvelopeOptions opts;
    opts.max_plain_size = config_.max_plain_size;
    opts.accept_version1 = config_.accept_envelope_v1;
    opts.accept_version2 = config_.accept_envelope_v2;
    slot = std::make_unique<wire::EnvelopeCodec>(keys_, opts);
  }
  return *slot;
}

int Server::Handle(std::string_view body, std::string& answer, std::string_view client) {
  std::string owned(body);
  return Http::Serve(*this, owned, answer, client, nullptr);
}

int Server::Http::Serve(Server& s, std::string& body, std::string& answer,
                        std::string_view client, std::unique_ptr<FramedAnswer>* framed) {
  const auto start = Clock::now();
  const uint64_t body_bytes = body.size();
  wire::EnvelopeCodec& codec = s.Codec();
  // The message's plain size, held against the in-memory budget from before its buffer is
  // allocated (the envelope has authenticated by then, so a client without the key holds
  // none of it) until the call has answered. The body's own bytes are held by its request.
  struct PlainCharge {
    Http* http = nullptr;
    uint64_t bytes = 0;
    ~PlainCharge() {
      if (http && bytes) http->Uncharge(bytes);
    }
    void LowerTo(uint64_t to) {
      if (http && to < bytes) http->Uncharge(bytes - to), bytes = to;
    }
  } charge;
  Http* const http = s.http_.get();  // null for Handle without Start
  const wire::PlainSizeCheck reserve = [&charge, http](uint32_t plain_size, bool new_buffer) {
    if (!http || !new_buffer) return;
    if (!http->ChargeMessage(plain_size)) throw OverBudget{};
    charge.http = http;
    charge.bytes = plain_size;
  };
  std::string plain;
  // What the request was sealed as: the answer goes back in its version, bound to its salt.
  wire::EnvelopeInfo request;
  try {
    request = codec.OpenOwned(body, plain, nullptr, reserve);
  } catch (const OverBudget&) {
    spdlog::debug("http: a request from {} waits for the in-memory budget (503)",
                  client.empty() ? "-" : client);
    answer = kBusyText;
    return 503;
  } catch (const std::exception& e) {
    s.refusals_->Warn(e.what(), client);
    answer = kBadEnvelopeText;
    return 400;
  }
  // The body is spent: its memory goes now, and the message's charge need cover only what
  // the body's (held until the call ends) does not.
  std::string().swap(body);
  charge.LowerTo(charge.bytes - std::min(charge.bytes, body_bytes));
  if (request.version == wire::kEnvelopeVersionAes) {
    // Only after the tag verified: a forged envelope cannot fill the store of salts.
    std::string refusal;
    try {
      const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
      refusal = s.replay_->Check(request.salt, request.time_us, now_us);
    } catch (const std::exception& e) {
      // Not the client's fault: the request may be sent again once the store answers.
      s.refusals_->Warn(std::string("the store of accepted salts failed (") + e.what() + ")",
                        client);
      answer = dynamic_cast<const StateUnavailable*>(&e) ? kStateUnavailableText
                                                        : kSaltStoreFailedText;
      return 503;
    }
    if (!refusal.empty()) {
      s.refusals_->Warn(refusal, client);
      answer = kBadEnvelopeText;
      return 400;
    }
  }
  wire::SealParams seal;
  seal.version = request.version;
  seal.answer_to = &request.salt;
  // A framed answer's frames are sealed later, each as an answer to this request, by the
  // sealing threads: each with its own codec (a codec is not thread-safe).
  const size_t frame_bytes = static_cast<size_t>(s.config_.frame_bytes);
  const wire::FrameSeal seal_frame = [&s, version = request.version, salt = request.salt](
                                         std::string_view frame, std::string& out) {
    wire::SealParams p;
    p.version = version;
    p.answer_to = &salt;
    s.Codec().Seal(frame, out, p);
  };
  // The request's names, cut to kMaxNameBytes as soon as they are read: nothing after this
  // copies, answers or logs more of a name (a valid one is shorter). Logs show them through
  // LogText.
  std::string interface_name, method_name, message, data_name;
  std::string outcome = "ok";
  try {
    wire::Reader reader(plain);
    const wire::MessageHeaderView h = wire::ReadMessageHeaderView(reader);
    interface_name = h.interface_name.substr(0, kMaxNameBytes);
    method_name = h.method_name.substr(0, kMaxNameBytes);
    if (h.kind != wire::MessageKind::Request)
      throw ServiceError(kMessageErrorClass, std::string("Expected a request message, got a ") +
                                                 wire::MessageKindName(h.kind) + " message");
    // The 28 operations, or the transaction interface beside them (server/transactions.h).
    const bool tx = h.interface_name == contract::kTransactionServiceName;
    if (!tx && h.interface_name != contract::kServiceName)
      throw ServiceError(kMessageErrorClass,
                         "Unknown interface \"" + LogText(h.interface_name) + "\"");
    const contract::OperationInfo* op = tx ? contract::FindTransactionOperation(h.method_name)
                                           : contract::FindOperation(h.method_name);
    if (!op)
      throw ServiceError(kMessageErrorClass, "Unknown method \"" + LogText(h.method_name) +
                                                 "\" of interface " + interface_name);
    data_name = PeekDataName(*op, reader);
    const bool fetch = op->name == "GetDataAndSchema" || op->name == "GetDataAndSchemaEx" ||
                       op->name == "TxGetDataAndSchema";
    if (framed && fetch) {
      *framed = FetchFramed(s, *op, interface_name, reader, plain, seal_frame, client);
    } else if (tx) {
      contract::DispatchTransactionOperation(s.service_->transactions(), *op, interface_name,
                                             reader, message, &plain);
      if (message.size() > s.config_.max_answer_bytes)
        throw LimitError("The answer is larger than the answer limit of " +
                         std::to_string(s.config_.max_answer_bytes) + " bytes");
      if (framed && message.size() > frame_bytes) {
        *framed = std::make_unique<FramedAnswer>(std::move(message), nullptr, frame_bytes,
                                                 seal_frame, interface_name, method_name);
        message.clear();
      }
    } else {
      // The values take the message's buffer over: the largest of them is not copied.
      contract::DispatchOperation(*s.service_, *op, interface_name, reader, message, &plain);
      if (message.size() > s.config_.max_answer_bytes)
        throw LimitError("The answer is larger than the answer limit of " +
                         std::to_string(s.config_.max_answer_bytes) + " bytes");
      if (framed && message.size() > frame_bytes) {
        *framed = std::make_unique<FramedAnswer>(std::move(message), nullptr, frame_bytes,
                                                 seal_frame, interface_name, method_name);
        message.clear();
      }
    }
  } catch (const ServiceError& e) {
    outcome = e.class_name();
    if (e.class_name() != kArgumentErrorClass && e.class_name() != kDatabaseErrorClass)
      spdlog::warn("{}: {}: {}", LogText(method_name), e.class_name(),
                   LogText(e.what(), kLogErrorChars));
    message = wire::EncodeExceptionMessage(interface_name, method_name, e.class_name(), e.what());
  } catch (const DecodeException& e) {
    outcome = kMessageErrorClass;
    message = wire::EncodeExceptionMessage(interface_name, method_name, kMessageErrorClass,
                                           std::string("Malformed request: ") + e.what());
  } catch (const std::bad_alloc&) {
    outcome = kServerErrorClass;
    spdlog::error("{}: out of memory", LogText(method_name));
    message = wire::EncodeExceptionMessage(interface_name, method_name, kServerErrorClass,
                                           "The service ran out of memory for this request");
  } catch (const std::exception& e) {
    outcome = kServerErrorClass;
    spdlog::error("{}: {}", LogText(method_name), LogText(e.what(), kLogErrorChars));
    message = wire::EncodeExceptionMessage(interface_name, method_name, kServerErrorClass, e.what());
  }
  // Whatever the call left of the message goes before the answer is sealed.
  std::string().swap(plain);
  uint64_t out_bytes = 0;
  if (framed && *framed) {
    answer.clear();
    out_bytes = (*framed)->message_size();
  } else {
    try {
      codec.Seal(message, answer, seal);
    } catch (const std::exception& e) {
      message = wire::EncodeExceptionMessage(interface_name, method_name, kServerErrorClass, e.what());
      codec.Seal(message, answer, seal);
    }
    out_bytes = answer.size();
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  spdlog::info("call {}{}{} from {}: {} in {:.1f} ms, {} bytes in, {} bytes out{}",
               method_name.empty() ? "-" : LogText(method_name), data_name.empty() ? "" : " on ",
               data_name, client.empty() ? "-" : client, outcome, ms, body_bytes, out_bytes,
               framed && *framed ? " (in frames)" : "");
  return 200;
}

// GetDataAndSchema or GetDataAndSchemaEx answered in frames: the request's values read as
// the dispatcher reads them, the rows stepped into a spill, the answer's head (header, the
// Binary's presence and count) made once the count is known.
std::unique_ptr<FramedAnswer> Server::Http::FetchFramed(Server& s, const contract::OperationInfo& op,
                                                        const std::string& interface_name,
                                                        wire::Reader& reader, std::string& plain,
                                                        const wire::FrameSeal& seal_frame,
                                                        std::string_view client) {
  using contract::CT;
  using contract::Traits;
  const bool extended = op.name == "GetDataAndSchemaEx";
  const bool in_transaction = op.name == "TxGetDataAndSchema";
  // The data name, or the transaction id.
  std::string data_name = Traits<CT::String>::Read(reader, op.params[0].name.data());
  const std::string_view sql_view = reader.StringView(op.params[1].name.data());
  const int32_t max_rows = Traits<CT::Integer>::Read(reader, op.params[2].name.data());
  std::unique_ptr<contract::kdxQueryFuncs> query_funcs;
  if (extended) query_funcs = Traits<CT::kdxQueryFuncs>::Read(reader, op.params[3].name.data());
  reader.ExpectEnd("request");
  // The SQL text takes the message's buffer over (as DispatchOperation does): its bytes
  // move to the front and the rest is cut off, so a long text is never held twice.
  std::string sql;
  {
    const auto at = static_cast<size_t>(sql_view.data() - plain.data());
    const size_t size = sql_view.size();
    plain.erase(0, at);
    plain.resize(size);
    sql.swap(plain);
  }
  // The spill counts against the limits of the client's address until it is freed.
  SpillAccount account{s.http_->spill_limits, std::string(client)};
  std::unique_ptr<Spill> spill =
      in_transaction
          ? s.service_->transactions().FetchToSpill(data_name, sql, max_rows, std::move(account))
          : s.service_->FetchDatasetToSpill(data_name, sql, max_rows, query_funcs.get(),
                                            extended, std::move(account));
  std::string head;
  wire::Writer w(head);
  wire::WriteMessageHeader(w, wire::MessageKind::Response, interface_name, op.name);
  w.Presence(true);
  if (spill->size() > static_cast<uint64_t>(INT32_MAX) ||
      head.size() + 4 + spill->size() > s.config_.max_answer_bytes)
    throw LimitError("The answer is larger than the answer limit of " +
                     std::to_string(s.config_.max_answer_bytes) + " bytes");
  w.Count(static_cast<size_t>(spill->size()));
  return std::make_unique<FramedAnswer>(std::move(head), std::move(spill),
                                        static_cast<size_t>(s.config_.frame_bytes),
                                        seal_frame, interface_name, std::string(op.name));
}

}  // namespace kdx::server
