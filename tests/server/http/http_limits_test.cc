// The HTTP front of the service on raw sockets: requests refused from their headers, the
// header and body deadlines, the in-memory request budget and its per-address share, the
// shedding of idle connections near the connection limit, exclusive listening, and the
// cancellation of a call whose client goes away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "contract/KDXDataServerLib_Intf.h"
#include "kdx/exception.h"
#include "support/http_test_channel.h"
#include "server/server.h"
#include "support/wait.h"

namespace kdx::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest any read of these tests waits: a fault shows as a failure, never a hang.
constexpr int kReadGuardSeconds = 20;

// One TCP connection to 127.0.0.1 that writes and reads raw HTTP, from 127.0.0.1 or from
// the loopback address `from` (another client address to the service).
class RawClient {
 public:
  explicit RawClient(int port, const char* from = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw Exception("socket failed");
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw Exception("bind failed");
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw Exception("connect failed");
    timeval tv{kReadGuardSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { Close(); }

  void Send(std::string_view bytes) {
    if (!TrySend(bytes)) throw Exception("send failed");
  }
  // False when the connection was closed or reset before every byte was sent.
  bool TrySend(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the connection is open with nothing to read (not closed by the server).
  bool StillOpen() {
    char ch;
    const ssize_t n = ::recv(fd_, &ch, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Reads one answer (status line, headers and the Content-Length bytes of its body);
  // answers the status, 0 at the end of the stream, -1 when nothing came within the guard
  // time.
  int ReadStatus() {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      const int got = Fill();
      if (got <= 0) return got;
    }
    std::string head = in_.substr(0, end + 2);
    in_.erase(0, end + 4);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t length = 0;
    if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 17));
    while (in_.size() < length)
      if (Fill() <= 0) return -1;
    in_.erase(0, length);
    return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
  }

  // Reads until the server closes the connection: true at the end of the stream (or a
  // reset), false when the connection stayed open for the guard time.
  bool ReadsToEnd() {
    for (;;) {
      const int got = Fill();
      if (got == 0) return true;
      if (got < 0) return errno == ECONNRESET;
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // 1 when bytes came, 0 at the end of the stream, -1 on an error or the guard time.
  int Fill() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) in_.append(buf, static_cast<size_t>(n));
    return n > 0 ? 1 : static_cast<int>(n);
  }

  int fd_;
  std::string in_;
};

std::string PostHeaders(const std::string& extra) {
  return "POST /BIN HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// A channel that keeps the sealed request instead of sending it.
class CaptureChannel : public transport::IROTransportChannel {
 public:
  CaptureChannel()
      : IROTransportChannel(std::make_shared<const wire::EnvelopeKeys>(kDefaultKeyText),
                            wire::EnvelopeOptions{}) {}
  std::string body;

 protected:
  void Exchange(std::string_view request_body, std::string&) override {
    body = std::string(request_body);
    throw TransportException("captured");
  }
};

class HttpLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kdx-http-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Start(const std::function<void(server::ServerConfig&)>& configure = {}) {
    server::ServerConfig c;
    c.port = 0;
    c.data_dir = dir_.string();
    c.workers = 2;
    c.job_workers = 1;
    c.data = {{"main", "sqlite:" + (dir_ / "main.db").string()}};
    if (configure) configure(c);
    server_ = std::make_unique<server::Server>(c);
    port_ = server_->Start();
  }

  // A call on a connection of its own, through the proxy.
  int Probe() {
    HttpTestChannel channel(port_);
    contract::TROBinMessage message;
    contract::TKDXDataservice_Proxy proxy(message, channel);
    return proxy.CheckConnection();
  }

  std::filesystem::path dir_;
  std::unique_ptr<server::Server> server_;
  int port_ = 0;
  static inline int counter_ = 0;
};

TEST_F(HttpLimits, RequestsRefusedFromTheirHeadersAreAnsweredAtOnceAndClosed) {
  Start([](server::ServerConfig& c) { c.max_request_bytes = 1000; });
  struct Case {
    const char* name;
    std::string request;  // headers only: no body is ever sent
    int status;
  };
  const std::vector<Case> cases = {
      {"no length, not chunked", PostHeaders(""), 411},
      {"length not a number", PostHeaders("Content-Length: 12abc\r\n"), 400},
      {"negative length", PostHeaders("Content-Length: -5\r\n"), 400},
      {"length over the limit", PostHeaders("Content-Length: 1001\r\n"), 413},
      {"length over 64 bits", PostHeaders("Content-Length: 99999999999999999999999\r\n"), 413},
      {"two lengths that differ",
       PostHeaders("Content-Length: 10\r\nContent-Length: 99999999\r\n"), 400},
      {"length and chunked", PostHeaders("Content-Length: 10\r\nTransfer-Encoding: chunked\r\n"),
       400},
      {"other path", "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 404},
      {"other method", "GET /BIN HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      // Transfer codings other than exactly "chunked" (the body's end is unknown).
      {"xchunked", PostHeaders("Transfer-Encoding: xchunked\r\n"), 501},
      {"identity, chunked", PostHeaders("Transfer-Encoding: identity, chunked\r\n"), 501},
      {"chunked twice",
       PostHeaders("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 501},
      {"gzip", PostHeaders("Transfer-Encoding: gzip\r\n"), 501},
      // Headers a proxy in front might read otherwise.
      {"no Host on HTTP/1.1", "POST /BIN HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 400},
      {"two Hosts", PostHeaders("Host: y\r\nContent-Length: 10\r\n"), 400},
      {"CR inside a value", PostHeaders("X-Note: a\rb\r\nContent-Length: 10\r\n"), 400},
      {"CR hiding a header", PostHeaders("X-Note: a\rContent-Length: 10\r\n"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.Send(c.request);
    EXPECT_EQ(client.ReadStatus(), c.status);
    EXPECT_TRUE(client.ReadsToEnd());
  }
  // Chunked in any letter case is served; so is HTTP/1.0 without Host.
  for (const std::string& request :
       {PostHeaders("Transfer-Encoding: Chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
        std::string("POST /BIN HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello")}) {
    SCOPED_TRACE(request);
    RawClient client(port_);
    client.Send(request);
    EXPECT_EQ(client.ReadStatus(), 400);  // read, and refused by the dispatcher
  }
  // A body of the limit's size is read and reaches the dispatcher, also in chunks.
  RawClient client(port_);
  client.Send(PostHeaders("Content-Length: 1000\r\n") + std::string(1000, 'x'));
  EXPECT_EQ(client.ReadStatus(), 400);
  const std::string chunk = "3e8\r\n" + std::string(1000, 'x') + "\r\n";
  client.Send(PostHeaders("Transfer-Encoding: chunked\r\n") + chunk + "0\r\n\r\n");
  EXPECT_EQ(client.ReadStatus(), 400);
  // A chunked body that grows past the limit cannot be answered: its connection closes.
  RawClient chunked(port_);
  chunked.Send(PostHeaders("Transfer-Encoding: chunked\r\n") + chunk + chunk);
  EXPECT_TRUE(chunked.ReadsToEnd());
}

TEST_F(HttpLimits, SlowHeadersAndStalledBodiesAreClosedAfterTheirDeadline) {
  Start([](server::ServerConfig& c) { c.header_timeout_s = 1; });
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"one byte of headers", "P"},
      {"idle after connecting", ""},
      {"body stops", PostHeaders("Content-Length: 100000\r\n") + "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient slow(port_);
    const auto start = Clock::now();
    slow.Send(c.sent);
    // Other connections are served meanwhile, well inside the deadline.
    EXPECT_EQ(Probe(), 1);
    EXPECT_LT(Clock::now() - start, milliseconds(900));
    EXPECT_TRUE(slow.ReadsToEnd());
    const auto lived = Clock::now() - start;
    EXPECT_GE(lived, milliseconds(950));
    EXPECT_LT(lived, milliseconds(5000));
  }
}

// Budget 5 MiB, bodies up to 3 MiB: one address may hold 3 MiB (its share is at least the
// largest body).
TEST_F(HttpLimits, BodyBytesAreChargedAsTheyArriveWithinTheBudgetAndTheAddressShare) {
  Start([](server::ServerConfig& c) {
    c.max_request_bytes = 3u << 20;
    c.max_inflight_request_bytes = 5u << 20;
    c.body_memory_threshold_bytes = c.max_request_bytes;  // every body in memory
  });
  const std::string three_mib = PostHeaders("Content-Length: 3145728\r\nExpect: 100-continue\r\n");
  const std::string body(3u << 20, 'x');
  const std::string five = PostHeaders("Content-Length: 5\r\n") + "hello";

  // Headers alone hold nothing: every announced body is taken ("100 Continue").
  std::vector<std::unique_ptr<RawClient>> announced;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    announced.push_back(std::make_unique<RawClient>(port_, from));
    announced.back()->Send(three_mib);
    EXPECT_EQ(announced.back()->ReadStatus(), 100);
  }
  EXPECT_EQ(server_->inflight_request_bytes(), 0u);

  // The bytes of a body are charged as they come (its buffer's capacity: at most twice
  // what arrived, never past the announced length).
  RawClient holder(port_, "127.0.0.5");
  holder.Send(three_mib);
  ASSERT_EQ(holder.ReadStatus(), 100);
  holder.Send(std::string_view(body).substr(0, 100000));
  ASSERT_TRUE(WaitUntil([&] { return server_->inflight_request_bytes() >= 100000; }));
  EXPECT_LE(server_->inflight_request_bytes(), 200000u);
  holder.Send(std::string_view(body).substr(100000, body.size() - 100001));
  ASSERT_TRUE(WaitUntil([&] { return server_->inflight_request_bytes() == body.size(); }));

  struct Case {
    const char* name;
    const char* from;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"the holder's address has no share left", "127.0.0.5", five, 503},
      {"what is left of the budget is too small", "127.0.0.6", three_mib, 503},
      {"a body that fits beside the held one", "127.0.0.6", five, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_, c.from);
    client.Send(c.request);
    EXPECT_EQ(client.ReadStatus(), c.status);
  }

  // The holder ends its body and is answered; then the budget is all free again.
  holder.Send(std::string_view(body).substr(body.size() - 1));
  EXPECT_EQ(holder.ReadStatus(), 400);
  ASSERT_TRUE(WaitUntil([&] { return server_->inflight_request_bytes() == 0; }));
  // Two bodies taken at their headers while the budget was free: the bytes of the second
  // no longer fit once the first has arrived, and its connection is closed.
  RawClient first(port_, "127.0.0.8"), second(port_, "127.0.0.9");
  first.Send(three_mib);
  second.Send(three_mib);
  ASSERT_EQ(first.ReadStatus(), 100);
  ASSERT_EQ(second.ReadStatus(), 100);
  first.Send(std::string_view(body).substr(1));
  ASSERT_TRUE(WaitUntil([&] { return server_->inflight_request_bytes() == body.size(); }));
  second.TrySend(body);  // the server closes it once 2 MiB more do not fit
  EXPECT_TRUE(second.ReadsToEnd());
  first.Send(std::string_view(body).substr(0, 1));
  EXPECT_EQ(first.ReadStatus(), 400);
  EXPECT_TRUE(WaitUntil([&] { return server_->inflight_request_bytes() == 0; }));
  EXPECT_EQ(Probe(), 1);
}

// The body deadline runs from the end of the headers, whatever header_timeout_s is: the
// first byte within a second, then min_body_bytes_per_s on average from that byte.
TEST_F(HttpLimits, BodiesThatFallBehindTheirRateAreClosedWhateverTheyAnnounced) {
  Start([](server::ServerConfig& c) {
    c.header_timeout_s = 30;
    c.min_body_bytes_per_s = 64u << 10;
  });
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"no body byte after the headers", PostHeaders("Content-Length: 268435456\r\n")},
      {"a few bytes, then nothing", PostHeaders("Content-Length: 268435456\r\n") + "0123456789"},
      {"chunked, nothing", PostHeaders("Transfer-Encoding: chunked\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient slow(port_, "127.0.0.2");
    const auto start = Clock::now();
    slow.Send(c.sent);
    EXPECT_EQ(Probe(), 1);
    EXPECT_TRUE(slow.ReadsToEnd());
    const auto lived = Clock::now() - start;
    EXPECT_GE(lived, milliseconds(950));
    EXPECT_LT(lived, milliseconds(3000));  // not header_timeout_s
  }
  EXPECT_EQ(server_->inflight_request_bytes(), 0u);
}

// A request body of megabytes (about 7.5 MiB) that the service answers 200: a
// GetIntegerFromSQL whose SQL holds a comment of random letters, which the envelope's
// compression leaves large.
std::string LargeRequestBody() {
  CaptureChannel capture;
  contract::TROBinMessage message;
  contract::TKDXDataservice_Proxy proxy(message, capture);
  std::mt19937 random(7);
  std::string comment(15u << 19, ' ');
  for (char& ch : comment) ch = static_cast<char>('a' + random() % 26);
  EXPECT_THROW(proxy.GetIntegerFromSQL("main", "SELECT 42 -- " + comment), TransportException);
  return capture.body;
}

// `body` in chunks of `piece` bytes, with the chunked body's end.
std::string Chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Large bodies pass the body buffer's growth intact: the envelope's tag covers every
// byte, so a call answered 200 arrived whole, in pieces of any size. Announced, a body
// over 4 MiB grows as a mapping from its first byte; chunked, it grows on the heap up to
// 4 MiB and then moves into a mapping.
TEST_F(HttpLimits, LargeBodiesArriveIntactInPiecesOfAnySize) {
  Start([](server::ServerConfig& c) { c.body_memory_threshold_bytes = c.max_request_bytes; });
  const std::string body = LargeRequestBody();
  ASSERT_GT(body.size(), 4u << 20);
  for (const size_t piece : {size_t{1} << 20, size_t{4093}}) {
    SCOPED_TRACE(piece);
    RawClient plain(port_);
    plain.Send(PostHeaders("Content-Length: " + std::to_string(body.size()) + "\r\n"));
    for (size_t at = 0; at < body.size(); at += piece)
      plain.Send(std::string_view(body).substr(at, piece));
    EXPECT_EQ(plain.ReadStatus(), 200);
    RawClient chunked(port_);
    chunked.Send(PostHeaders("Transfer-Encoding: chunked\r\n"));
    chunked.Send(Chunked(body, piece));
    EXPECT_EQ(chunked.ReadStatus(), 200);
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->inflight_request_bytes() == 0; }));
}

// Bodies past body_memory_threshold_bytes are written to an unlinked file in the staging
// folder as they arrive: they hold none of the in-memory budget meanwhile, count against
// the staged-body limits instead (per address and in all), and their file goes when the
// call ends or the connection closes. A body that grows past the threshold in chunks
// moves there; one announced past it starts there, if the in-memory budget could take it
// when its call runs.
TEST_F(HttpLimits, BodiesPastTheThresholdAreStagedToAFileThatGoesWithTheCall) {
  const std::string body = LargeRequestBody();
  ASSERT_GT(body.size(), 4u << 20);
  const std::string staging = (dir_ / "kdx-staging").string() + "/";
  Start([&](server::ServerConfig& c) {
    c.body_memory_threshold_bytes = 1u << 20;
    c.max_staged_body_bytes_per_address = body.size() + (1u << 20);
    c.max_staged_body_bytes = 2 * body.size() + (1u << 20);
    c.max_inflight_request_bytes_per_address = body.size() + (64u << 10);
  });
  // Files of the staging folder open in this process (the service runs in it).
  auto staged_files = [&] {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec).string().rfind(staging, 0) == 0) ++n;
    }
    return n;
  };
  const std::string announced =
      PostHeaders("Content-Length: " + std::to_string(body.size()) + "\r\n");
  const size_t half = body.size() / 2;

  RawClient holder(port_, "127.0.0.2");
  holder.Send(announced + body.substr(0, half));
  ASSERT_TRUE(WaitUntil([&] { return server_->staged_request_bytes() == half; }));
  EXPECT_EQ(server_->inflight_request_bytes(), 0u);
  EXPECT_EQ(staged_files(), 1);

  struct Case {
    const char* name;
    const char* from;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"the holder's address has no staged share left", "127.0.0.2", announced, 503},
      {"a small body of that address is held in memory", "127.0.0.2",
       PostHeaders("Content-Length: 5\r\n") + "hello", 400},
      {"a body the address's in-memory share could never take", "127.0.0.3",
       PostHeaders("Content-Length: " + std::to_string(body.size() + (128u << 10)) + "\r\n"),
       503},
      {"another address's large body is staged beside it", "127.0.0.3", announced + body, 200},
      {"a chunked body moves to a file past the threshold", "127.0.0.3",
       PostHeaders("Transfer-Encoding: chunked\r\n") + Chunked(body, 64u << 10), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_, c.from);
    client.Send(c.request);
    EXPECT_EQ(client.ReadStatus(), c.status);
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->staged_request_bytes() == half; }));

  // The holder's body ends: it is read back for its call, its file gone.
  holder.Send(std::string_view(body).substr(half));
  EXPECT_EQ(holder.ReadStatus(), 200);
  EXPECT_TRUE(WaitUntil([&] { return server_->staged_request_bytes() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return staged_files() == 0; }));

  // A client that goes away mid-body leaves no file behind.
  {
    RawClient quitter(port_, "127.0.0.4");
    quitter.Send(announced + body.substr(0, half));
    ASSERT_TRUE(WaitUntil([&] { return server_->staged_request_bytes() == half; }));
    EXPECT_EQ(staged_files(), 1);
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->staged_request_bytes() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return staged_files() == 0; }));
  EXPECT_EQ(server_->inflight_request_bytes(), 0u);
}

// Near max_connections the oldest idle connections are closed, so that a new client gets
// in; connections with a request under way and the newer idle ones stay.
TEST_F(HttpLimits, NearTheConnectionLimitTheOldestIdleConnectionsAreClosed) {
  // 32 connections at most: idle ones are shed past 30 open.
  Start([](server::ServerConfig& c) {
    c.max_connections = 32;
    c.header_timeout_s = 30;
    c.min_body_bytes_per_s = 0;
  });
  // A request under way: its body comes later.
  RawClient busy(port_, "127.0.0.2");
  busy.Send(PostHeaders("Content-Length: 5\r\nExpect: 100-continue\r\n"));
  ASSERT_EQ(busy.ReadStatus(), 100);
  std::vector<std::unique_ptr<RawClient>> idle;
  const char* from[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_, from[i % 3]));
    // One at a time, so that their age is their order.
    if (i % 8 == 7) {
      ASSERT_TRUE(WaitUntil([&] { return Probe() == 1; }));
    }
  }
  // Every probe got in, each while the idle connections stayed open.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Probe(), 1);
  // The oldest were closed, the newest stay, and so does the request under way.
  EXPECT_TRUE(idle.front()->ReadsToEnd());
  EXPECT_TRUE(idle[5]->ReadsToEnd());
  EXPECT_TRUE(idle.back()->StillOpen());
  EXPECT_TRUE(idle[idle.size() - 10]->StillOpen());
  EXPECT_TRUE(busy.StillOpen());
  busy.Send("hello");
  EXPECT_EQ(busy.ReadStatus(), 400);
}

// The request body of ExecuteSQL("main", sql), sealed with the default keys (compressed).
std::string SealedExecuteSql(const std::string& sql) {
  CaptureChannel capture;
  contract::TROBinMessage message;
  contract::TKDXDataservice_Proxy proxy(message, capture);
  EXPECT_THROW(proxy.ExecuteSQL("main", sql), TransportException);
  return capture.body;
}

TEST_F(HttpLimits, AMessageIsHeldToTheBudgetByItsPlainSizeUntilItsCallEnds) {
  Start([](server::ServerConfig& c) {
    c.max_inflight_request_bytes = 8u << 20;
    c.max_plain_size = 12u << 20;
  });
  // A few kilobytes on the wire each, megabytes once opened.
  auto comment = [](size_t mib) {
    return SealedExecuteSql("select 1; /*" + std::string(mib << 20, 'x') + "*/");
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"plain size over the budget: busy", comment(10), 503},
      {"plain size within the budget", comment(5), 200},
      {"the same again: the first gave its share back", comment(5), 200},
      {"plain size over max_plain_size", comment(13), 400},
  };
  // One connection: a 503 given after the body was read leaves it open for the next.
  RawClient client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.body.size(), 64u * 1024);
    client.Send(PostHeaders("Content-Length: " + std::to_string(c.body.size()) + "\r\n") + c.body);
    EXPECT_EQ(client.ReadStatus(), c.status);
  }
  EXPECT_EQ(Probe(), 1);
}

TEST_F(HttpLimits, APortInUseIsRefusedWithItsAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int taken = ntohs(a.sin_port);

  try {
    Start([&](server::ServerConfig& c) { c.port = taken; });
    FAIL() << "started on a port in use";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot listen on 127.0.0.1:" + std::to_string(taken) + ": address already in use");
  }
  ::close(fd);
  server_.reset();
}

TEST_F(HttpLimits, AClientThatGoesAwayCancelsItsCall) {
  Start();
  // A statement that runs for seconds unless interrupted.
  CaptureChannel capture;
  {
    contract::TROBinMessage message;
    contract::TKDXDataservice_Proxy proxy(message, capture);
    EXPECT_THROW(
        proxy.GetIntegerFromSQL("main",
                                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                "WHERE x < 10000000) SELECT count(*) FROM c"),
        TransportException);
  }
  ASSERT_FALSE(capture.body.empty());

  RawClient client(port_);
  client.Send(PostHeaders("Content-Length: " + std::to_string(capture.body.size()) + "\r\n") +
              capture.body);
  ASSERT_TRUE(WaitUntil([&] { return server_->calls_in_progress() == 1; }));
  client.Close();
  const auto closed = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return server_->cancelled_calls() == 1; }));
  EXPECT_LT(Clock::now() - closed, milliseconds(1000));

  // A call whose client stays is answered and not cancelled.
  EXPECT_EQ(Probe(), 1);
  EXPECT_EQ(server_->cancelled_calls(), 1u);
}

TEST_F(HttpLimits, StopClosesIdleConnectionsAndAnswersTheCallsInProgress) {
  Start();
  RawClient idle(port_);
  idle.Send(PostHeaders("Content-Length: 5\r\n") + "hello");
  ASSERT_EQ(idle.ReadStatus(), 400);  // answered; the connection waits for a request

  int answer = 0;
  std::string error;
  std::thread call([&] {
    try {
      HttpTestChannel channel(port_);
      contract::TROBinMessage message;
      contract::TKDXDataservice_Proxy proxy(message, channel);
      answer =
          proxy.GetIntegerFromSQL("main",
                                  "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                  "WHERE x < 10000000) SELECT count(*) FROM c");
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return server_->calls_in_progress() == 1; }));
  std::thread stop([&] { server_->Stop(); });
  // The idle connection is closed without waiting for the call.
  EXPECT_TRUE(idle.ReadsToEnd());
  EXPECT_EQ(server_->calls_in_progress(), 1u);
  call.join();
  stop.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(answer, 10000000);
  server_->Stop();                            // a second Stop does nothing
  EXPECT_THROW(RawClient{port_}, Exception);  // nothing listens any more
}

}  // namespace
}  // namespace kdx::testing
