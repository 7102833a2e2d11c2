// The HTTP channel against the scripted service: what one call puts on the wire, how each
// kind of failure is reported, the inactivity and transfer limits, connection reuse and
// the answer size limit.
#include "transport/http_channel.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <random>
#include <set>
#include <string>

#include "contract/KDXDataServerLib_Intf.h"
#include "kdx/exception.h"
#include "support/scripted_server.h"
#include "wire/envelope.h"

// Allocation probe: the largest single operator-new request and the peak of the bytes
// held through operator new, to show what an answer body costs the client.
namespace {
std::atomic<size_t> g_largest_allocation{0};
std::atomic<int64_t> g_live_bytes{0};
std::atomic<int64_t> g_peak_live_bytes{0};

template <typename T>
void RaiseTo(std::atomic<T>& max, T value) {
  T seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}
}  // namespace

// The replaced operator new allocates with malloc, so free() is the matching release; GCC
// cannot see that through the replacement and warns at every inlined delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  RaiseTo(g_largest_allocation, n);
  RaiseTo(g_peak_live_bytes, g_live_bytes += static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (p) g_live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace kdx::transport {
namespace {

// Allocations from its creation on.
class AllocationProbe {
 public:
  AllocationProbe() : base_(g_live_bytes.load()) {
    g_largest_allocation = 0;
    g_peak_live_bytes = base_;
  }
  size_t Largest() const { return g_largest_allocation.load(); }
  int64_t PeakGrowth() const { return g_peak_live_bytes.load() - base_; }

 private:
  int64_t base_;
};

using std::chrono::milliseconds;
using testing::RecordedRequest;
using testing::ScriptedServer;

// A channel, a message and a proxy on them, as a client module wires them.
struct Client {
  explicit Client(TransportSettings s)
      : settings(std::move(s)),
        channel(settings, std::make_shared<const wire::EnvelopeKeys>(settings.key_text)),
        proxy(message, channel) {}
  explicit Client(const ScriptedServer& server, TransportSettings s = {})
      : Client([&] {
          s.target_url = server.Url();
          return s;
        }()) {}

  TransportSettings settings;
  TROHTTPChannel channel;
  contract::TROBinMessage message;
  contract::TKDXDataservice_Proxy proxy;
};

std::string RandomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(HttpChannel, PostsOneRequestWithTheConfiguredHeaders) {
  ScriptedServer server;
  server.On("GetTableNames").Answer(std::vector<std::string>{"t1", "t2"});
  Client client(server);

  auto names = client.proxy.GetTableNames("demo");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->ToVector(), (std::vector<std::string>{"t1", "t2"}));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.http_method, "POST");
  EXPECT_EQ(r.path, "/BIN");
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_EQ(r.user_agent, "RemObjects SDK");
  EXPECT_EQ(r.interface_name, "KDXDataservice");
  EXPECT_EQ(r.method, "GetTableNames");
  EXPECT_EQ(r.Text("vDataname"), "demo");
}

TEST(HttpChannel, UserAgentIsASetting) {
  ScriptedServer server;
  TransportSettings s;
  s.user_agent = "kdx-test/1";
  Client client(server, s);
  client.proxy.CheckConnection();
  EXPECT_EQ(server.Requests().at(0).user_agent, "kdx-test/1");
}

TEST(HttpChannel, ReportsEachFailureWithItsOwnText) {
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&)> script;
    std::string text;
    int status;
  };
  const std::vector<Case> cases = {
      {"status with body",
       [](ScriptedServer& s) { s.On("CheckConnection").HttpError(500, "boom\r\n"); },
       "HTTP 500 Internal Server Error: boom", 500},
      {"status without body", [](ScriptedServer& s) { s.On("CheckConnection").HttpError(503); },
       "HTTP 503 Service Unavailable", 503},
      {"200 that is no envelope",
       [](ScriptedServer& s) { s.On("CheckConnection").Garbage("<html>hello</html>"); },
       "Invalid answer from the server: Invalid envelope: too short (18 bytes)", 200},
      {"dropped connection", [](ScriptedServer& s) { s.On("CheckConnection").Drop(); },
       "transfer closed with 1024 bytes remaining to read", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    c.script(server);
    Client client(server);
    try {
      client.proxy.CheckConnection();
      ADD_FAILURE() << "no exception";
    } catch (const TransportException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.HttpStatus(), c.status);
    }
  }
}

TEST(HttpChannel, WrongKeyIsRejectedByTheServerWithStatus400) {
  testing::ScriptedServerOptions options;
  options.key_text = "0123456789ABCDEF";
  ScriptedServer server(options);
  Client client(server);  // the default key
  try {
    client.proxy.CheckConnection();
    ADD_FAILURE() << "no exception";
  } catch (const TransportException& e) {
    EXPECT_STREQ(e.what(), "HTTP 400 Bad Request: Invalid request envelope");
    EXPECT_EQ(e.HttpStatus(), 400);
  }
}

TEST(HttpChannel, RefusedConnectionGivesLibcurlsText) {
  ScriptedServer server;
  server.Stop();  // the port stays bound, and nothing listens on it
  const std::string url = server.Url();
  TransportSettings s;
  s.target_url = url;
  Client client(s);
  try {
    client.proxy.CheckConnection();
    ADD_FAILURE() << "no exception";
  } catch (const TransportException& e) {
    const std::string port = url.substr(url.rfind(':') + 1, url.find('/', 7) - url.rfind(':') - 1);
    EXPECT_EQ(std::string(e.what()).rfind("Failed to connect to 127.0.0.1 port " + port, 0), 0u)
        << e.what();
    EXPECT_EQ(e.HttpStatus(), 0);
  }
}

TEST(HttpChannel, SilenceLongerThanTheTimeoutFailsTheCall) {
  // On a fresh connection, and on a kept one that already served a call.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep_connection" : "new connection per call");
    ScriptedServer server;
    server.On("CheckConnection").Answer(1).After(milliseconds(5000)).Answer(1);
    TransportSettings s;
    s.timeout_ms = 300;
    s.keep_connection = keep;
    Client client(server, s);
    EXPECT_EQ(client.proxy.CheckConnection(), 1);
    try {
      client.proxy.CheckConnection();
      ADD_FAILURE() << "no exception";
    } catch (const TransportException& e) {
      EXPECT_STREQ(e.what(), "Operation timed out: nothing sent or received for 300 ms");
      EXPECT_EQ(e.HttpStatus(), 0);
    }
    // The channel serves the next call normally.
    server.On("CheckConnection").Answer(7);
    EXPECT_EQ(client.proxy.CheckConnection(), 7);
  }
}

// Runs `call` and returns the text of the TransportException it raises ("no exception"
// when it returns). Should the call still run after a minute, the server is stopped, which
// ends any answer it is sending, and the test fails.
std::string CallError(ScriptedServer& server, std::function<void()> call) {
  auto done = std::async(std::launch::async, [&]() -> std::string {
    try {
      call();
    } catch (const TransportException& e) {
      EXPECT_EQ(e.HttpStatus(), 0);
      return e.what();
    }
    return "no exception";
  });
  if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end";
    server.Stop();
  }
  return done.get();
}

TEST(HttpChannel, TheTimeoutAlsoBoundsTheWholeTransfer) {
  // A byte every 100 ms is never a silence of 1000 ms; the transfer as a whole ends the
  // call. On a fresh connection, and on a kept one that already served a call.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep_connection" : "new connection per call");
    ScriptedServer server;
    server.On("CheckConnection").Answer(1).Trickle(milliseconds(100)).Endless();
    TransportSettings s;
    s.timeout_ms = 1000;
    s.keep_connection = keep;
    Client client(server, s);
    EXPECT_EQ(client.proxy.CheckConnection(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CallError(server, [&] { client.proxy.CheckConnection(); }),
              "Operation timed out: the transfer did not end within 1000 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1000));
    // The channel serves the next call normally.
    server.On("CheckConnection").Answer(7);
    EXPECT_EQ(client.proxy.CheckConnection(), 7);
  }

  // A slow answer that is through within the time-out is not cut: about 110 bytes, one
  // every 2 ms, against 5000 ms.
  ScriptedServer server;
  server.On("CheckConnection").Trickle(milliseconds(2)).Answer(3);
  TransportSettings s;
  s.timeout_ms = 5000;
  Client client(server, s);
  EXPECT_EQ(client.proxy.CheckConnection(), 3);
}

TEST(HttpChannel, BodyOfUnknownLengthEndsAtTheAnswerLimitWithoutOvershootingIt) {
  // 8 MiB plus the envelope's overhead (1/128 and 1024 bytes).
  constexpr int64_t kBodyLimit = (8 << 20) + (8 << 20) / 128 + 1024;
  ScriptedServer server;
  server.On("GetDataAndSchema").Endless();
  TransportSettings s;
  s.max_answer_size = 8 << 20;
  Client client(server, s);
  AllocationProbe probe;
  EXPECT_EQ(CallError(server, [&] { client.proxy.GetDataAndSchema("demo", "select 1", -1); }),
            "The answer exceeds " + std::to_string(kBodyLimit) + " bytes");
  // The buffer never grows past the limit, and while it grows the old and the new buffer
  // together hold at most 1.5 times it (a growth by doubling would reach twice the limit
  // for the buffer alone, and three times it during the copy).
  EXPECT_LE(probe.Largest(), static_cast<size_t>(kBodyLimit) + 1);
  EXPECT_LE(probe.PeakGrowth(), kBodyLimit * 3 / 2 + (1 << 20));

  // A chunked answer within the limit arrives whole through every growth of the buffer.
  const std::string big = RandomBytes(6 << 20);
  server.On("GetDataAndSchema").Trickle(milliseconds(0), 64 * 1024).Answer(big);
  EXPECT_EQ(client.proxy.GetDataAndSchema("demo", "select 1", -1), wire::Binary(big));
}

TEST(HttpChannel, KeepConnectionDecidesWhetherCallsShareAConnection) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep_connection" : "new connection per call");
    ScriptedServer server;
    TransportSettings s;
    s.keep_connection = keep;
    Client client(server, s);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.proxy.CheckConnection(), 1);
    std::set<int> ports;
    for (const auto& r : server.Requests()) ports.insert(r.remote_port);
    EXPECT_EQ(ports.size(), keep ? 1u : 3u);
  }
}

TEST(HttpChannel, AnswersBeyondTheSizeLimitAreRefused) {
  struct Case {
    const char* name;
    std::string payload;
    std::string text;
  };
  // Random bytes do not compress: the body itself is too large and reading stops. A run
  // of one byte compresses to a small body whose stated plain size is over the limit.
  const std::vector<Case> cases = {
      {"incompressible", RandomBytes(200000), "The answer exceeds 11102 bytes"},
      {"compressible", std::string(200000, 'x'),
       "Invalid answer from the server: Invalid envelope: plain size 200051 exceeds the limit "
       "of 10000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.On("GetDataAndSchema").Answer(c.payload);
    TransportSettings s;
    s.max_answer_size = 10000;
    Client client(server, s);
    try {
      client.proxy.GetDataAndSchema("demo", "select 1", -1);
      ADD_FAILURE() << "no exception";
    } catch (const TransportException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    server.On("GetDataAndSchema").Answer(std::string("small"));
    EXPECT_EQ(client.proxy.GetDataAndSchema("demo", "select 1", -1), wire::Binary("small"));
  }
}

TEST(HttpChannel, LargeBodiesTravelWholeBothWays) {
  ScriptedServer server;
  const std::string big = RandomBytes(3 << 20);
  server.On("SaveBlobField").AnswerWith([](const RecordedRequest& r, wire::Writer& w) {
    w.Int32(static_cast<int32_t>(r.Get<wire::Binary>("vContent2")->size()));
  });
  server.On("GetDataAndSchema").Answer(big);
  Client client(server);
  EXPECT_EQ(client.proxy.SaveBlobField("d", "t", "f1", "f2", "v", wire::Binary(big)),
            static_cast<int32_t>(big.size()));
  EXPECT_EQ(server.Requests("SaveBlobField").at(0).Get<wire::Binary>("vContent2"), big);
  EXPECT_EQ(client.proxy.GetDataAndSchema("d", "select", -1), wire::Binary(big));
}

TEST(HttpChannel, TargetAssignmentAcceptsOnlyHttpAndHttps) {
  const struct {
    const char* url;
    bool valid;
  } cases[] = {
      {"http://localhost:8000/BIN", true},
      {"https://example.com/BIN", true},
      {"HTTP://127.0.0.1:1/x", true},
      {"ftp://localhost/BIN", false},
      {"file:///etc/passwd", false},
      {"localhost:8000/BIN", false},
      {"http://", false},
      {"mailto:someone@example.com", false},
      {"not a url", false},
      {"", false},
  };
  ScriptedServer server;
  Client client(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsValidTargetURL(c.url), c.valid);
    const std::string before = client.channel.TargetURL();
    if (c.valid) {
      client.channel.SetTargetURL(c.url);
      EXPECT_EQ(client.channel.TargetURL(), c.url);
      client.channel.SetTargetURL(server.Url());
    } else {
      try {
        client.channel.SetTargetURL(c.url);
        ADD_FAILURE() << "accepted";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid URL format");
      }
      EXPECT_EQ(client.channel.TargetURL(), before);
    }
  }
  // After the rejections the calls still reach the server.
  EXPECT_EQ(client.proxy.CheckConnection(), 1);
  EXPECT_EQ(server.Count("CheckConnection"), 1u);
}

TEST(HttpChannel, RetargetingSendsTheNextCallToTheNewServer) {
  ScriptedServer a, b;
  Client client(a);
  client.proxy.CheckConnection();
  client.channel.SetTargetURL(b.Url());
  client.proxy.CheckConnection();
  client.proxy.CheckConnection();
  EXPECT_EQ(a.RequestCount(), 1u);
  EXPECT_EQ(b.RequestCount(), 2u);
}

}  // namespace
}  // namespace kdx::transport
