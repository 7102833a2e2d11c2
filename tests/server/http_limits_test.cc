// The HTTP front of the service on raw sockets: requests refused from their headers, the
// header and body deadlines, the in-memory request budget, exclusive listening, and the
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
#include <string>
#include <thread>
#include <vector>

#include "contract/KDXDataServerLib_Intf.h"
#include "kdx/exception.h"
#include "server/http_test_channel.h"
#include "server/server.h"
#include "support/wait.h"

namespace kdx::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest any read of these tests waits: a fault shows as a failure, never a hang.
constexpr int kReadGuardSeconds = 20;

// One TCP connection to 127.0.0.1 that writes and reads raw HTTP.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw Exception("socket failed");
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
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw Exception("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.Send(c.request);
    EXPECT_EQ(client.ReadStatus(), c.status);
    EXPECT_TRUE(client.ReadsToEnd());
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

TEST_F(HttpLimits, RequestsOverTheMemoryBudgetGet503UntilBytesAreReleased) {
  Start([](server::ServerConfig& c) {
    c.max_request_bytes = 3u << 20;
    c.max_inflight_request_bytes = 5u << 20;
  });
  // With "Expect: 100-continue" the server answers "100 Continue" once it has taken the
  // request and reserved its body.
  const std::string three_mib = PostHeaders("Content-Length: 3145728\r\nExpect: 100-continue\r\n");
  RawClient holder(port_);
  holder.Send(three_mib);
  ASSERT_EQ(holder.ReadStatus(), 100);

  RawClient refused(port_);
  refused.Send(three_mib);
  EXPECT_EQ(refused.ReadStatus(), 503);
  EXPECT_TRUE(refused.ReadsToEnd());
  // A request that fits beside the held one is served.
  RawClient small(port_);
  small.Send(PostHeaders("Content-Length: 5\r\n") + "hello");
  EXPECT_EQ(small.ReadStatus(), 400);

  holder.Close();
  // Once the server has seen the holder go, the same request is taken and answered.
  const std::string body(3u << 20, 'x');
  int status = 0;
  EXPECT_TRUE(WaitUntil([&] {
    RawClient again(port_);
    again.Send(three_mib);
    status = again.ReadStatus();
    if (status != 100) return false;
    again.Send(body);
    status = again.ReadStatus();
    return true;
  }));
  EXPECT_EQ(status, 400);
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
