#include "server/http/transport.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/names.h"
#include "kdx/exception.h"
#include "server/call_cancel.h"
#include "server/calls/framed_answer.h"
#include "server/errors.h"
#include "server/log_text.h"
#include "server/spill.h"
#include "wire/frames.h"
#include "wire/message.h"

namespace kdx::server {

namespace {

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

void LogFromMhd(void*, const char* format, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, ap);
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Mostly complaints about clients (malformed requests, limits); debug keeps a noisy
  // client from flooding the log.
  spdlog::debug("http: {}", LogText(line, sizeof text));
}

}  // namespace

// The libmicrohttpd daemon (one epoll polling thread, which never runs a call), the
// worker pool that runs the calls, the sealing threads that seal the frames of streamed
// answers as their connections drain, and the monitor thread that enforces the connection
// deadlines and cancels the calls whose client went away.
//
// A request goes: headers (checked at once; refusals are answered and close the
// connection) -> body (appended as it arrives into a buffer that grows with it, each
// growth charged against the in-memory budget and the address's share; past
// body_memory_threshold_bytes, into a staging file charged against the staged-body
// limits instead) -> call (the connection is suspended and the request handed to a
// worker, which reads a staged body back; the monitor watches its socket) -> answer (the
// worker stores the answer, or leaves a streamed answer's spill to the sealing threads,
// and resumes the connection; the access handler queues it) -> completed (budget
// released; once the client has taken the answer's last bytes from the send queue, the
// connection waits for its next request).
struct HttpTransport::Impl final : CallBudget {
  enum class Phase { kHeaders, kBody, kCall, kAnswer };

  // One TCP connection (libmicrohttpd's socket context). Fields other than `fd` are
  // guarded by `mu`.
  struct Conn {
    int fd = -1;
    Phase phase = Phase::kHeaders;
    Clock::time_point phase_start;  // of kHeaders: accepted, or previous answer taken
    Clock::time_point body_start;   // the end of the headers
    Clock::time_point first_byte;   // of the body, once `received` is not 0
    uint64_t received = 0;  // body bytes so far
    bool shut = false;      // its socket has been shut down (deadline passed, or shed)
    bool idle = false;      // in kHeaders, listed in Impl::idle at `idle_at`
    std::list<Conn*>::iterator idle_at;
    // In kHeaders: the previous answer's last bytes are still in the socket's send queue
    // (`unsent` of them when it last shrank, at `unsent_since`). Its idle time starts
    // once they are all taken; until then it is not idle and libmicrohttpd's own time-out
    // is off (the monitor applies write_timeout_s).
    bool draining = false;
    int unsent = 0;
    Clock::time_point unsent_since;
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
    Impl* http;
    std::shared_ptr<FrameQueue> queue;
  };

  // One HTTP request (libmicrohttpd's request context). Owned by the connection thread
  // except while a worker runs it (from hand-off to resume).
  struct Request {
    MHD_Connection* connection = nullptr;
    Conn* conn = nullptr;
    BodyBuffer body;
    // The body instead, once it is longer than body_memory_threshold_bytes: an unlinked
    // file in the staging folder, charged against the staged-body limits (not the
    // in-memory budget) as bytes arrive; freed with the request, or once read back.
    std::unique_ptr<Spill> staged;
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
    Dispatcher::AnswerForm form;  // what the client takes: frames, the SQLSTATE
    std::unique_ptr<FramedAnswer> framed;  // the call's answer, when it goes as frames
    std::shared_ptr<FrameQueue> queue;  // its frames on their way to the connection

    uint64_t body_size() const { return staged ? staged->size() : body.size(); }
  };


  Impl(const ServerConfig& c, Dispatcher& d, const TlsFiles* t) : config(c), calls(d), tls(t) {}

  const ServerConfig& config;
  Dispatcher& calls;
  const TlsFiles* tls;  // null: plain http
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
  SpillAccount SpillAccountOf(std::string_view client) override {
    return SpillAccount{spill_limits, std::string(client)};
  }
  // Where large request bodies are staged, and what they hold there, per client address
  // and in all.
  const std::string staging_folder = StagingFolder(config);
  std::shared_ptr<SpillLimits> staged_limits = std::make_shared<SpillLimits>(
      config.max_staged_body_bytes, config.max_staged_body_bytes_per_address);
  std::unique_ptr<Spill> NewStagedBody(const std::string& client) const {
    return std::make_unique<Spill>(staging_folder, 0, SpillAccount{staged_limits, client});
  }

  // Takes `fd`, the listening socket, also when it throws.
  void Start(int fd) {
    listen_fd = fd;
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0)
      throw ServerError(std::string("Cannot start the HTTP server: ") + std::strerror(errno));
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
    // libmicrohttpd reads the certificate and key when the daemon starts (it only reads
    // them, whatever its option type says); the Server keeps both until it is destroyed.
    std::vector<MHD_OptionItem> tls_options;
    if (tls) {
      flags |= MHD_USE_TLS;
      tls_options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls->cert.c_str())});
      tls_options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls->key.c_str())});
    }
    tls_options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::OnAccess, this, MHD_OPTION_EXTERNAL_LOGGER, &LogFromMhd,
        nullptr, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(std::max(0, config.max_connections_per_ip)),
        MHD_OPTION_CONNECTION_LIMIT, connection_limit,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(std::max(0, config.read_timeout_s)),
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, this, MHD_OPTION_NOTIFY_COMPLETED,
        &Impl::OnCompleted, this, MHD_OPTION_ARRAY, tls_options.data(), MHD_OPTION_END);
    if (!daemon && tls)
      throw ServerError(
          "Cannot start the HTTPS server on " + config.host + ":" + std::to_string(config.port) +
          ": the certificate or its private key was refused (the debug log says why)");
    if (!daemon)
      throw ServerError("Cannot start the HTTP server on " + config.host + ":" +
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
  // Whether n bytes would fit in the budget and an address's share were they empty.
  bool EverFits(uint64_t n) const {
    return n <= config.max_inflight_request_bytes && n <= AddressShare();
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
  bool ChargeMessage(uint64_t n) override {
    std::lock_guard l(budget_mu);
    const uint64_t budget = config.max_inflight_request_bytes;
    if (n > budget || inflight_bytes > budget - n) return false;
    inflight_bytes += n;
    return true;
  }
  // Gives back bytes taken with ChargeMessage.
  void Uncharge(uint64_t n) override {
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
    auto* h = static_cast<Impl*>(cls);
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
                          MHD_RequestTerminationCode how) {
    auto* h = static_cast<Impl*>(cls);
    auto* r = static_cast<Request*>(*req_cls);
    *req_cls = nullptr;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* k = info ? static_cast<Conn*>(info->socket_context) : nullptr;
    // libmicrohttpd is done with an answer once the socket took its last bytes; a client
    // that pauses may not have them yet. The connection is not idle until it has.
    int unsent = 0;
    if (k && how == MHD_REQUEST_TERMINATED_COMPLETED_OK && k->fd >= 0 &&
        ::ioctl(k->fd, SIOCOUTQ, &unsent) != 0)
      unsent = 0;
    if (k)
      MHD_set_connection_option(
          c, MHD_CONNECTION_OPTION_TIMEOUT,
          unsent > 0 ? 0u : static_cast<unsigned>(std::max(0, h->config.read_timeout_s)));
    std::lock_guard l(h->mu);
    if (k) {
      const auto now = Clock::now();
      k->phase = Phase::kHeaders;
      k->phase_start = now;
      k->draining = unsent > 0;
      k->unsent = unsent;
      k->unsent_since = now;
      if (!k->draining) h->MarkIdle(k);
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
    auto* h = static_cast<Impl*>(cls);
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
    bool was_draining;
    {
      std::lock_guard l(mu);
      MarkBusy(k);
      k->phase = Phase::kBody;
      k->body_start = Clock::now();
      k->received = 0;
      was_draining = std::exchange(k->draining, false);
      ++active;
      stopping_now = stopping;
    }
    if (was_draining)
      MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT,
                                static_cast<unsigned>(std::max(0, config.read_timeout_s)));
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
      req.form.frames = std::strstr(accept, wire::kFramesContentType) != nullptr;
    if (const char* features =
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, wire::kKdxFeaturesHeader))
      req.form.sql_state = wire::NamesFeature(features, wire::kSqlStateFeature);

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
    // Only a body that could be held now is taken, in memory or, past the threshold, in a
    // staging file (and only one that the in-memory budget could take when its call runs);
    // it is charged as it arrives, so a client that announces a large body and sends
    // nothing holds nothing.
    const bool to_file = *length > config.body_memory_threshold_bytes;
    if (to_file ? !staged_limits->Fits(req.client, *length) || !EverFits(*length)
                : !Fits(req.client, *length))
      return Refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, "The service is busy; try again\n");
    if (to_file) req.staged = NewStagedBody(req.client);
    req.limit = *length;
    return MHD_YES;
  }

  // A piece of the body, charged as it arrives. False closes the connection:
  // libmicrohttpd cannot answer while it reads a body, and a body passes its limits here
  // only when it is chunked, or when other bodies took the budget since its headers.
  bool Append(Request& r, const char* data, size_t n) {
    if (n > r.limit - r.body_size()) return false;
    // A chunked body that grows past the threshold goes on in a staging file (an
    // announced one past it is there from its first byte).
    if (!r.staged && r.body.size() + n > config.body_memory_threshold_bytes &&
        !StageBody(r))
      return false;
    if (r.staged) {
      if (!AppendStaged(r, data, n)) return false;
    } else {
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
    }
    const auto now = Clock::now();
    std::lock_guard l(mu);
    if (!r.conn->received) r.conn->first_byte = now;
    r.conn->received = r.body_size();
    return true;
  }

  // Moves the bytes of `r`'s body held in memory to a staging file; the memory and its
  // charge are given back. False (the connection is then closed) when they do not fit
  // in the staged-body limits or cannot be written.
  bool StageBody(Request& r) {
    r.staged = NewStagedBody(r.client);
    if (!AppendStaged(r, std::string_view(r.body).data(), r.body.size())) return false;
    r.body.Free();
    Release(r);
    return true;
  }
  // Appends n bytes at `data` to `r`'s staging file. False, logged, when they do not fit
  // in the staged-body limits or cannot be written.
  bool AppendStaged(Request& r, const char* data, size_t n) {
    if (n == 0) return true;
    if (!staged_limits->Fits(r.client, n)) {
      spdlog::debug("http: closing a connection from {}: its body no longer fits in the "
                    "staged-body limits", r.client);
      return false;
    }
    try {
      r.staged->Append(std::string_view(data, n));
    } catch (const std::exception& e) {
      spdlog::warn("http: closing a connection from {}: cannot stage its body: {}", r.client,
                   LogText(e.what(), kLogErrorChars));
      return false;
    }
    return true;
  }

  // The body for `r`'s call: the one in memory as it is, or the staged one read back from
  // its file (which is then closed, and so gone), charged first against the in-memory
  // budget and the address's share like a body that arrived in memory. False when it
  // does not fit there now.
  bool TakeBody(Request& r, std::string& out) {
    if (!r.staged) {
      out = r.body.Take();
      return true;
    }
    const std::unique_ptr<Spill> staged = std::move(r.staged);
    const uint64_t size = staged->size();
    if (size > SIZE_MAX / 2 || !Charge(r, size)) return false;
    out.resize(static_cast<size_t>(size));
    for (size_t at = 0; at < out.size();) at += staged->Read(out.data() + at, out.size() - at);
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
      resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kFrameReadBlock, &Impl::ReadFrames,
                                               holder, &Impl::FramesDone);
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
        std::string body;
        if (TakeBody(r, body)) {
          CallAnswer a = calls.Serve(body, r.client, this, r.form);
          r.status = a.status;
          r.answer = std::move(a.bytes);
          r.framed = std::move(a.framed);
        } else {
          spdlog::debug("http: a staged request from {} waits for the in-memory budget (503)",
                        r.client);
          r.status = 503;
          r.answer = kBusyText;
        }
      } catch (const std::exception& e) {
        spdlog::error("http: a call failed unanswered: {}", LogText(e.what(), kLogErrorChars));
        r.status = 500;
        r.answer = "Internal server error\n";
      }
    }
    r.body.Free();
    r.staged.reset();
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
    const auto write_limit = std::chrono::seconds(std::max(1, config.write_timeout_s));
    for (Conn* k : conns) {
      if (k->shut || k->fd < 0) continue;
      bool over = false;
      if (k->phase == Phase::kHeaders && k->draining && !stopping) {
        // The previous answer's last bytes wait for the client: closed after
        // write_timeout_s in which it took none; once it has taken them all, idle.
        int unsent = 0;
        if (::ioctl(k->fd, SIOCOUTQ, &unsent) != 0) unsent = 0;
        if (unsent <= 0) {
          k->draining = false;
          k->phase_start = now;
          MarkIdle(k);
        } else if (unsent < k->unsent) {
          k->unsent = unsent;
          k->unsent_since = now;
        } else {
          over = now - k->unsent_since > write_limit;
        }
      } else if (k->phase == Phase::kHeaders) {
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

HttpTransport::HttpTransport(const ServerConfig& config, Dispatcher& calls, const TlsFiles* tls)
    : impl_(std::make_unique<Impl>(config, calls, tls && !tls->empty() ? tls : nullptr)) {}

HttpTransport::~HttpTransport() { impl_->Stop(); }

void HttpTransport::Start(int listen_fd) { impl_->Start(listen_fd); }

void HttpTransport::Stop() { impl_->Stop(); }

size_t HttpTransport::calls_in_progress() const {
  return impl_->calls_in_progress.load(std::memory_order_relaxed);
}

uint64_t HttpTransport::inflight_request_bytes() const {
  std::lock_guard l(impl_->budget_mu);
  return impl_->inflight_bytes;
}

uint64_t HttpTransport::staged_request_bytes() const { return impl_->staged_limits->held(); }

uint64_t HttpTransport::cancelled_calls() const {
  return impl_->cancelled_calls.load(std::memory_order_relaxed);
}

}  // namespace kdx::server
