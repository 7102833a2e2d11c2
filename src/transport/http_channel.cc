#include "transport/http_channel.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "kdx/exception.h"
#include "wire/frames.h"
#include "wire/message.h"

namespace kdx::transport {

namespace {

void GlobalInit() {
  // curl_global_init is not safe to race with other libcurl calls; run it once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* Easy(void* p) { return static_cast<CURL*>(p); }
CURLM* Multi(void* p) { return static_cast<CURLM*>(p); }

// An answer body quoted in an error text: at most 256 bytes, control characters as
// blanks, surrounding blanks trimmed.
std::string QuoteBody(std::string_view body) {
  std::string out(body.substr(0, 256));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  const size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

// Replaces `body`'s buffer by one of exactly `capacity` bytes holding the same bytes.
// std::string::reserve would round a request between the capacity and twice it up to
// twice the capacity, which near the answer limit would double the limit.
void ReserveExactly(std::string& body, size_t capacity) {
  if (capacity <= body.capacity()) return;
  std::string grown;
  grown.reserve(capacity);  // from an empty string: exactly `capacity` (above 30 bytes)
  grown.append(body);
  body.swap(grown);
}

}  // namespace

bool IsValidTargetURL(std::string_view url) {
  GlobalInit();
  CURLU* u = curl_url();
  if (!u) return false;
  std::string text(url);
  bool ok = false;
  if (text.find('\0') == std::string::npos &&
      curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string_view s(scheme);
      ok = (s == "http" || s == "https") && host[0] != '\0';
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

TROHTTPChannel::TROHTTPChannel(const TransportSettings& settings,
                               std::shared_ptr<const wire::EnvelopeKeys> keys)
    : IROTransportChannel(std::move(keys), wire::EnvelopeOptions{settings.use_compression,
                                                                 settings.min_size_for_compression,
                                                                 settings.max_answer_size},
                          EnvelopeVersionOf(settings.cipher), settings.key_number),
      timeout_(std::max<int64_t>(settings.timeout_ms, 1)) {
  if (!IsValidTargetURL(settings.target_url)) throw Exception(kInvalidURLMessage);
  target_url_ = settings.target_url;

  // The envelope adds a header, a tag, padding and, for incompressible data, zstd's own
  // framing (well under 1/128 of the size) to the plain message.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t limit = settings.max_answer_size;
  body_limit_ = limit > kMax / 2 ? kMax : limit + limit / 128 + 1024;

  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) {
    if (easy_) curl_easy_cleanup(Easy(easy_));
    if (multi_) curl_multi_cleanup(Multi(multi_));
    throw TransportException("Cannot create the HTTP client");
  }
  CURL* e = Easy(easy_);
  // Every request says that its exception answers may carry the SQLSTATE; a service of
  // before it does not read the header and answers as it always has.
  const std::string features = std::string(wire::kKdxFeaturesHeader) + ": " +
                                std::string(wire::kSqlStateFeature);
  curl_slist* h = nullptr;
  h = curl_slist_append(h, "Content-Type: application/octet-stream");
  h = curl_slist_append(h, "Expect:");  // no 100-continue round trip for larger bodies
  h = curl_slist_append(h, features.c_str());
  headers_ = h;
  curl_slist* f = nullptr;
  f = curl_slist_append(f, "Content-Type: application/octet-stream");
  f = curl_slist_append(f, "Expect:");
  f = curl_slist_append(f, features.c_str());
  f = curl_slist_append(f, (std::string("Accept: ") + wire::kFramesContentType).c_str());
  frame_headers_ = f;
  set_stream_answers(settings.stream_answers);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy from the environment
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  const long fresh = settings.keep_connection ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, fresh);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, fresh);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, settings.verify_tls ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, settings.verify_tls ? 2L : 0L);
  if (!settings.tls_ca_file.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO, settings.tls_ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TROHTTPChannel::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &TROHTTPChannel::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  // The progress callback runs on every pass of the transfer loop and notes activity.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &TROHTTPChannel::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  // The settings are copied by libcurl; the user agent string need not outlive this call.
}

TROHTTPChannel::~TROHTTPChannel() {
  curl_multi_cleanup(Multi(multi_));  // closes a kept connection
  curl_easy_cleanup(Easy(easy_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
  curl_slist_free_all(static_cast<curl_slist*>(frame_headers_));
}

void TROHTTPChannel::SetTargetURL(const std::string& url) {
  if (!IsValidTargetURL(url)) throw Exception(kInvalidURLMessage);
  target_url_ = url;
}

size_t TROHTTPChannel::OnWrite(char* data, size_t size, size_t count, void* self) {
  auto* c = static_cast<TROHTTPChannel*>(self);
  const size_t n = size * count;
  c->last_activity_ = Clock::now();
  if (c->framed_) {
    // No exception may cross libcurl: it is kept, the transfer ends, Exchange rethrows.
    try {
      (*c->frames_)(std::string_view(data, n));
    } catch (...) {
      c->frames_error_ = std::current_exception();
      return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    return n;
  }
  if (n > c->body_limit_ - std::min<uint64_t>(c->body_limit_, c->body_->size())) {
    c->too_large_ = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  std::string& body = *c->body_;
  if (body.size() + n > body.capacity()) {
    // A body of unknown length (chunked, or ended by closing): grow by doubling while
    // that stays within half the limit, then straight to the limit, so that the buffer
    // never holds more than the limit and a copy never needs more than 1.5 times it.
    constexpr size_t kFirst = 64 * 1024;
    const uint64_t limit = c->body_limit_;
    uint64_t grown = std::max<uint64_t>(kFirst, uint64_t{body.capacity()} * 2);
    if (grown > limit / 2) grown = limit;
    ReserveExactly(body, static_cast<size_t>(std::max<uint64_t>(grown, body.size() + n)));
  }
  body.append(data, n);
  c->last_activity_ = Clock::now();
  return n;
}

size_t TROHTTPChannel::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* c = static_cast<TROHTTPChannel*>(self);
  const size_t n = size * count;
  std::string_view line(data, n);
  // "HTTP/1.1 400 Bad Request\r\n": keep the reason phrase of the latest status line.
  if (line.starts_with("HTTP/")) {
    size_t p = line.find(' ');
    p = p == std::string_view::npos ? p : line.find(' ', p + 1);
    std::string_view reason = p == std::string_view::npos ? "" : line.substr(p + 1);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n'))
      reason.remove_suffix(1);
    c->reason_ = QuoteBody(reason);
    c->frames_type_ = false;
  } else if (line.size() > 13 && (line[0] == 'C' || line[0] == 'c') &&
             curl_strnequal(line.data(), "Content-Type:", 13)) {
    std::string_view v = line.substr(13);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    const std::string_view type = wire::kFramesContentType;
    c->frames_type_ = v.size() >= type.size() && curl_strnequal(v.data(), type.data(), type.size());
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(Easy(c->easy_), CURLINFO_RESPONSE_CODE, &status);
    c->framed_ = c->frames_ && c->frames_type_ && status == 200;
    if (c->framed_) {
      c->last_activity_ = Clock::now();
      return n;
    }
    // End of a header block: take the whole body in one allocation when its length is
    // announced, instead of growing (and copying) it as the bytes arrive. A length over
    // the limit ends the transfer here, before any of the body is read.
    curl_off_t length = -1;
    if (curl_easy_getinfo(Easy(c->easy_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length > 0) {
      if (static_cast<uint64_t>(length) > c->body_limit_) {
        c->too_large_ = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
      }
      ReserveExactly(*c->body_, static_cast<size_t>(length));
    }
  }
  c->last_activity_ = Clock::now();
  return n;
}

int TROHTTPChannel::OnProgress(void* self, int64_t, int64_t dlnow, int64_t, int64_t ulnow) {
  auto* c = static_cast<TROHTTPChannel*>(self);
  // A raised cancel switch ends the transfer (CURLE_ABORTED_BY_CALLBACK); Fail names it.
  if (c->cancel_switch() && c->cancel_switch()->Raised()) return 1;
  if (dlnow != c->last_dlnow_ || ulnow != c->last_ulnow_) {
    c->last_dlnow_ = dlnow;
    c->last_ulnow_ = ulnow;
    c->last_activity_ = Clock::now();
  }
  return 0;
}

void TROHTTPChannel::Fail(int curl_code) {
  if (cancel_switch() && cancel_switch()->Raised()) throw CancelledException();
  if (too_large_)
    throw TransportException("The answer exceeds " + std::to_string(body_limit_) + " bytes");
  std::string text =
      error_buffer_[0] ? error_buffer_ : curl_easy_strerror(static_cast<CURLcode>(curl_code));
  throw TransportException(std::move(text));
}

void TROHTTPChannel::Exchange(std::string_view request_body, std::string& response_body) {
  ExchangeFramed(request_body, false, response_body, {});
}

bool TROHTTPChannel::ExchangeFramed(std::string_view request_body, bool accept_frames,
                                    std::string& response_body,
                                    const std::function<void(std::string_view)>& frames) {
  CURL* e = Easy(easy_);
  CURLM* m = Multi(multi_);
  response_body.clear();
  body_ = &response_body;
  frames_ = accept_frames && frames ? &frames : nullptr;
  frames_type_ = false;
  framed_ = false;
  frames_error_ = nullptr;
  // A transaction's call names its instance: the call's headers then are the usual ones
  // and that one (freed when the call ends).
  curl_slist* headers = static_cast<curl_slist*>(frames_ ? frame_headers_ : headers_);
  struct RouteHeaders {
    curl_slist* list = nullptr;
    ~RouteHeaders() { curl_slist_free_all(list); }
  } routed;
  if (!route().empty()) {
    for (curl_slist* h = headers; h; h = h->next) routed.list = curl_slist_append(routed.list, h->data);
    routed.list = curl_slist_append(routed.list,
                                    (std::string(kInstanceHeader) + ": " + route()).c_str());
    if (!routed.list) throw TransportException("Cannot start the HTTP request");
    headers = routed.list;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  too_large_ = false;
  reason_.clear();
  error_buffer_[0] = '\0';
  last_dlnow_ = last_ulnow_ = 0;
  if (applied_url_ != target_url_) {
    curl_easy_setopt(e, CURLOPT_URL, target_url_.c_str());
    applied_url_ = target_url_;
  }
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));

  // A cancel from another thread wakes the wait below at once (curl_multi_wakeup is safe
  // to call from any thread); the loop then sees the raised switch.
  CancelSwitch* cancel = cancel_switch();
  if (cancel && cancel->Raised()) throw CancelledException();
  if (curl_multi_add_handle(m, e) != CURLM_OK)
    throw TransportException("Cannot start the HTTP request");
  struct Detach {
    CURLM* m;
    CURL* e;
    CancelSwitch* cancel;
    ~Detach() {
      if (cancel) cancel->Detach();
      curl_multi_remove_handle(m, e);
    }
  } detach{m, e, cancel};
  if (cancel) cancel->Attach([](void* multi) { curl_multi_wakeup(Multi(multi)); }, m);

  // libcurl has only a total time limit and a bytes-per-second floor measured in whole
  // seconds; both limits in milliseconds are kept here, around libcurl's multi
  // interface: the inactivity limit (no byte moved for the time-out) and the transfer
  // limit (request and answer not through within the time-out, however steadily bytes
  // trickle in). Both clocks start once the connection is open.
  last_activity_ = Clock::now();
  Clock::time_point deadline;
  bool opened = false;  // connection open and the request under way
  int running = 1;
  for (;;) {
    if (cancel && cancel->Raised()) throw CancelledException();
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) throw TransportException(curl_multi_strerror(mc));
    if (running == 0) break;
    // While the connection is being opened, libcurl's own connect limit applies.
    if (!opened) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0) {
        opened = true;
        last_activity_ = Clock::now();
        deadline = last_activity_ + timeout_;
      }
    }
    int64_t wait = 1000;
    if (opened) {
      const auto now = Clock::now();
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_activity_);
      if (idle >= timeout_)
        throw TransportException("Operation timed out: nothing sent or received for " +
                                 std::to_string(timeout_.count()) + " ms");
      if (now >= deadline)
        throw TransportException("Operation timed out: the transfer did not end within " +
                                 std::to_string(timeout_.count()) + " ms");
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      wait = std::clamp<int64_t>(std::min(timeout_ - idle, left).count(), 1, 1000);
    }
    mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(wait), nullptr);
    if (mc != CURLM_OK) throw TransportException(curl_multi_strerror(mc));
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  if (frames_error_) std::rethrow_exception(std::exchange(frames_error_, nullptr));
  if (result != CURLE_OK) Fail(result);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    std::string text = "HTTP " + std::to_string(status);
    if (!reason_.empty()) text += " " + reason_;
    std::string body = QuoteBody(response_body);
    if (!body.empty()) text += ": " + body;
    response_body.clear();
    throw TransportException(std::move(text), static_cast<int>(status));
  }
  return framed_;
}

}  // namespace kdx::transport
