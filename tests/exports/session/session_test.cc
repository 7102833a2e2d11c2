// Connect, Disconnect, the ensure-service step, the not-connected check, the stored initial
// configuration and independent sessions, against the scripted service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/fClientDataModule.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"
#include "support/scripted_server.h"
#include "support/error_of.h"

namespace kdx {
namespace {

using kdx::testing::ErrorOf;

using std::chrono::milliseconds;
using testing::ScriptedServer;

// The tests drive Session objects against ScriptedServer instances and check both the result of
// each call and the number of requests the server counted. The counts show which path Connect
// took: a session without a service link sends CheckConnection once to set up the link and once
// for the verdict, while a session that has the link sends only the verdict. Where the public
// interface does not show enough, SessionAccess and exports::RequireModule reach the module behind
// the session. Tests that store other initial settings run on the SessionTest fixture, which puts
// the earlier ones back.
constexpr const char* kNotConnected = "You have not connected to the database";
constexpr const char* kConnectionFailure =
    "Unable to connect to server. \r\nIs the Kedrix Data Service running ?";

// Restores the stored initial configuration after a test that changes it.
class SessionTest : public ::testing::Test {
 protected:
  // Modules created later in the process start from the stored settings, so a target or key left
  // behind would reach the following tests.
  void TearDown() override { SetInitialSettings(saved_); }
  // New modules target `url` when Connect is given no URL.
  static void DefaultTarget(const std::string& url, int64_t timeout_ms = 1200000) {
    // This begins with default settings, not the stored ones, so every field other than the two
    // set here returns to its default.
    TransportSettings s;
    s.target_url = url;
    s.timeout_ms = timeout_ms;
    SetInitialSettings(s);
  }

 private:
  // The initializer runs when the fixture is constructed. GoogleTest constructs a new fixture for
  // each test, so this holds the settings from before the test body.
  TransportSettings saved_ = InitialSettings();
};

TEST(ClientModule, FreshModuleStartsFromTheStoredConfiguration) {
  // The defaults of the stored configuration.
  TransportSettings d;
  EXPECT_EQ(d.target_url, "http://localhost:8000/BIN");
  EXPECT_EQ(d.user_agent, "RemObjects SDK");
  EXPECT_EQ(d.timeout_ms, 1200000);
  EXPECT_TRUE(d.use_compression);
  EXPECT_EQ(d.min_size_for_compression, 4096u);
  EXPECT_FALSE(d.keep_connection);
  EXPECT_TRUE(d.verify_tls);

  client::TClientDataModule module(d);
  EXPECT_EQ(module.TargetURL(), "http://localhost:8000/BIN");
  // Construction makes the channel, message and remote service but no link; the link comes with
  // the first use of the service.
  EXPECT_FALSE(module.HasServiceLink());
  ASSERT_TRUE(module.ROChannel && module.ROMessage && module.RORemoteService);
  EXPECT_EQ(module.RORemoteService->ServiceName(), "KDXDataservice");
  // Addresses are compared, because the remote service has to work on the module's own message and
  // channel and not on objects of its own.
  EXPECT_EQ(&module.RORemoteService->Message(), module.ROMessage.get());
  EXPECT_EQ(&module.RORemoteService->Channel(), module.ROChannel.get());
}

TEST(ClientModule, RejectedTargetKeepsThePreviousOne) {
  client::TClientDataModule module(TransportSettings{});
  module.SetTargetURL("https://db.example.com/BIN");
  EXPECT_EQ(ErrorOf([&] { module.SetTargetURL("ftp://db.example.com/BIN"); }),
            "Invalid URL format");
  // The target is replaced only once the new URL has been accepted, so a failed call leaves the
  // module usable.
  EXPECT_EQ(module.TargetURL(), "https://db.example.com/BIN");
}

TEST_F(SessionTest, FirstConnectProbesTwiceLaterOnesOnce) {
  ScriptedServer server;
  Session session;
  EXPECT_TRUE(session.Connect(server.Url()));
  // One request comes from setting up the link, the second from asking for the verdict.
  EXPECT_EQ(server.Count("CheckConnection"), 2u);
  client::TClientDataModule* module = SessionAccess::Module(session);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(module->HasServiceLink());

  EXPECT_TRUE(session.Connect(server.Url()));
  EXPECT_TRUE(session.Connect(""));
  // The link exists by now, so each further Connect adds one request: 2 + 1 + 1 = 4. The empty URL
  // keeps the target.
  EXPECT_EQ(server.Count("CheckConnection"), 4u);
  EXPECT_EQ(SessionAccess::Module(session), module);  // no second module
  // The total equals the CheckConnection count, so Connect sent no other kind of request.
  EXPECT_EQ(server.RequestCount(), 4u);
}

TEST_F(SessionTest, VerdictIsTrueOnlyForAnAnswerOfOne) {
  const struct {
    int32_t answer;
    bool connected;
  } cases[] = {{1, true}, {0, false}, {2, false}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedServer server;
    // The same answer is given to both requests of Connect. The first one only has to be answered,
    // whatever its value; the second decides the result, so 2 and -1 count as not connected just
    // like 0.
    server.On("CheckConnection").Answer(c.answer);
    Session session;
    EXPECT_EQ(session.Connect(server.Url()), c.connected);
    // Whatever the verdict, the module and its link exist: later exports pass the
    // not-connected check and go to the server.
    ASSERT_TRUE(session.Connected());
    client::TClientDataModule& module = exports::RequireModule(session);
    EXPECT_TRUE(module.HasServiceLink());
    server.On("GetTableNames").Answer(std::vector<std::string>{"t"});
    auto names = module.GetService().GetTableNames("demo");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->ToVector(), std::vector<std::string>{"t"});
    EXPECT_EQ(server.Count("CheckConnection"), 2u);  // the link was reused, not re-probed
  }
}

TEST_F(SessionTest, ServerDownThenUp) {
  ScriptedServer server;
  // The URL stays valid while the server is stopped, and Start serves it again, so the session
  // needs no new target later on.
  server.Stop();
  Session session;
  // First the ensure-service step's own text; the link stays stored.
  EXPECT_EQ(ErrorOf([&] { session.Connect(server.Url()); }), kConnectionFailure);
  ASSERT_TRUE(session.Connected());
  client::TClientDataModule* module = SessionAccess::Module(session);
  EXPECT_TRUE(module->HasServiceLink());
  // Then the transport's own exception, unchanged.
  try {
    session.Connect("");
    ADD_FAILURE() << "no exception";
  } catch (const TransportException& e) {
    // rfind with position 0 tests for a prefix; the rest is left open because the port differs
    // from run to run.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to connect to 127.0.0.1 port ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(server.RequestCount(), 0u);

  server.Start();
  EXPECT_TRUE(session.Connect(""));
  EXPECT_EQ(SessionAccess::Module(session), module);  // nothing recreated
  // The count is 1 and not 2 because the link was stored by the first, failed Connect, so only the
  // verdict was left to send.
  EXPECT_EQ(server.Count("CheckConnection"), 1u);  // the verdict only
}

// The probe's failure that ConnectionException keeps: (class, text, HTTP status).
struct Cause {
  std::string cause_class, text;
  int http_status;
};

Cause CauseOfConnect(Session& session, const std::string& url) {
  try {
    session.Connect(url);
  } catch (const ConnectionException& e) {
    EXPECT_STREQ(e.what(), kConnectionFailure);
    return {e.CauseClass(), e.CauseText(), e.HttpStatus()};
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a ConnectionException: " << e.what();
  }
  return {"<none>", "", -1};
}

TEST_F(SessionTest, ProbeFailuresOfAnyKindGiveTheConnectionFailure) {
  const struct {
    const char* name;
    std::function<void(ScriptedServer&)> script;
    const char* cause_class;
    // Only the beginning of the text is compared. An empty string here matches any text, and the
    // separate check that the text is not empty then does the work.
    const char* cause_text_start;
    int http_status;
  } cases[] = {
      {"server exception", [](ScriptedServer& s) { s.On("CheckConnection").Raise("EX", "no"); },
       "ServerException", "An exception was raised on the server: no", 0},
      {"HTTP error", [](ScriptedServer& s) { s.On("CheckConnection").HttpError(500, "x"); },
       "TransportException", "HTTP 500", 500},
      {"garbage", [](ScriptedServer& s) { s.On("CheckConnection").Garbage("garbage"); },
       "TransportException", "", 200},  // the answer came, but is not an envelope
      {"dropped", [](ScriptedServer& s) { s.On("CheckConnection").Drop(); },
       "TransportException", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    c.script(server);
    Session session;
    const Cause cause = CauseOfConnect(session, server.Url());
    EXPECT_EQ(cause.cause_class, c.cause_class);
    EXPECT_EQ(cause.text.rfind(c.cause_text_start, 0), 0u) << cause.text;
    EXPECT_FALSE(cause.text.empty());
    EXPECT_EQ(cause.http_status, c.http_status);
    // Only the probe ran; the link is stored, so the next Connect sends the verdict only
    // and its failure passes unchanged.
    EXPECT_EQ(server.Count("CheckConnection"), 1u);
    // With the link stored, the failure no longer passes through the link setup, so its text is
    // the original one and not the general connection text.
    EXPECT_NE(ErrorOf([&] { session.Connect(""); }), kConnectionFailure);
    EXPECT_EQ(server.Count("CheckConnection"), 2u);
  }
}

// A port that is bound but not listening: connections to it are refused, and no other
// program can take it while the socket is open.
TEST_F(SessionTest, RefusedConnectionIsTheCause) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still zero, which lets the system choose a free port. getsockname then reads the
  // chosen port back in network byte order, hence the ntohs below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Session session;
  const Cause cause = CauseOfConnect(
      session, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/BIN");
  ::close(fd);
  EXPECT_EQ(cause.cause_class, "TransportException");
  EXPECT_EQ(cause.text.rfind("Failed to connect to 127.0.0.1 port ", 0), 0u) << cause.text;
  EXPECT_EQ(cause.http_status, 0);
}

TEST_F(SessionTest, ServerSilentPastTheTimeout) {
  ScriptedServer server;
  server.On("CheckConnection").After(milliseconds(5000)).Answer(1);
  // The answer is held for 5000 ms and the time-out is 300 ms, so both calls below give up long
  // before it arrives. The settings must be stored before Connect creates the module.
  DefaultTarget(server.Url(), /*timeout_ms=*/300);
  Session session;
  EXPECT_EQ(ErrorOf([&] { session.Connect(""); }), kConnectionFailure);
  // The first Connect reported the time-out as a connection failure of the link setup. This one
  // already has the link and shows the transport's own text.
  EXPECT_EQ(ErrorOf([&] { session.Connect(""); }),
            "Operation timed out: nothing sent or received for 300 ms");
}

TEST_F(SessionTest, ShortUrlsKeepTheTargetAndANewModuleStartsFromTheDefault) {
  ScriptedServer fallback, other;
  DefaultTarget(fallback.Url());
  Session session;
  const struct {
    std::string url;
    // The server that should receive the requests of this step.
    ScriptedServer* reached;
  } steps[] = {
      {"", &fallback},        // a new module: the stored default
      {"h", &fallback},       // one character: unchanged
      {other.Url(), &other},  // retargeted
      {"", &other},           // kept
      {"x", &other},          // kept
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("Connect(\"" + step.url + "\")");
    const size_t before = step.reached->RequestCount();
    EXPECT_TRUE(session.Connect(step.url));
    // The step checks only that the count grew, because the first Connect sends two requests and
    // the later ones send one.
    EXPECT_GT(step.reached->RequestCount(), before);
  }
  session.Disconnect();
  // The count is taken after Disconnect, so the difference of 2 below belongs to the new module
  // alone: link setup and verdict. An old module would have sent one request, and to the other
  // server.
  const size_t before = fallback.RequestCount();
  EXPECT_TRUE(session.Connect(""));
  EXPECT_EQ(fallback.RequestCount(), before + 2);  // new module, back on the default
  EXPECT_EQ(SessionAccess::Module(session)->TargetURL(), fallback.Url());
}

TEST_F(SessionTest, RejectedUrlFailsBeforeAnythingIsSentAndKeepsTheTarget) {
  ScriptedServer server;
  Session session;
  ASSERT_TRUE(session.Connect(server.Url()));
  client::TClientDataModule* module = SessionAccess::Module(session);
  EXPECT_EQ(ErrorOf([&] { session.Connect("ftp://127.0.0.1/BIN"); }), "Invalid URL format");
  EXPECT_EQ(SessionAccess::Module(session), module);
  // These are the two requests of the accepted Connect. The rejected URL added none, and the next
  // Connect adds just one, which shows that the link survived the rejection too.
  EXPECT_EQ(server.RequestCount(), 2u);
  EXPECT_TRUE(session.Connect(""));
  EXPECT_EQ(server.RequestCount(), 3u);

  // On a new module the rejection leaves the module without a link.
  Session fresh;
  EXPECT_EQ(ErrorOf([&] { fresh.Connect("gopher://x"); }), "Invalid URL format");
  // Connected tells whether the session has a module, not whether a server has answered.
  ASSERT_TRUE(fresh.Connected());
  EXPECT_FALSE(SessionAccess::Module(fresh)->HasServiceLink());
}

TEST_F(SessionTest, NotConnectedCheckAndDisconnect) {
  ScriptedServer server;
  Session session;
  EXPECT_EQ(ErrorOf([&] { exports::RequireModule(session); }), kNotConnected);
  session.Disconnect();  // no module: nothing happens
  ASSERT_TRUE(session.Connect(server.Url()));
  session.Disconnect();
  // A repeated Disconnect finds no module and does nothing.
  session.Disconnect();
  EXPECT_FALSE(session.Connected());
  EXPECT_EQ(ErrorOf([&] { exports::RequireModule(session); }), kNotConnected);
  EXPECT_EQ(server.RequestCount(), 2u);  // Disconnect sends nothing
  {
    Session dropped;
    ASSERT_TRUE(dropped.Connect(server.Url()));
  }  // destroyed with a module and a link: sends nothing either
  // Each of the two sessions sent two requests while connecting, 2 + 2 = 4, so neither Disconnect
  // nor the destructor added one.
  EXPECT_EQ(server.RequestCount(), 4u);
}

TEST_F(SessionTest, FreeFunctionsActOnTheLibrarySession) {
  ScriptedServer server;
  Session& library = exports::LibrarySession();
  // This relies on earlier tests leaving the library-wide session disconnected, as this one does
  // at its end.
  EXPECT_FALSE(library.Connected());
  EXPECT_TRUE(kdx::Connect(server.Url()));
  EXPECT_TRUE(library.Connected());
  EXPECT_EQ(server.Count("CheckConnection"), 2u);
  kdx::Disconnect();
  kdx::Disconnect();
  EXPECT_FALSE(library.Connected());
  EXPECT_EQ(ErrorOf([&] { exports::RequireModule(library); }), kNotConnected);
}

TEST_F(SessionTest, InitialSettingsAreCheckedWhenStored) {
  // Each case changes one field of default settings, so the text must come from that field. "ABC"
  // is both too short and odd in length; "secretpw" has an allowed length of 8 and fails only
  // because it is not hexadecimal.
  const struct {
    const char* name;
    std::function<void(TransportSettings&)> change;
    const char* text;
  } cases[] = {
      {"ftp target", [](TransportSettings& s) { s.target_url = "ftp://h/BIN"; },
       "Invalid URL format"},
      {"short key", [](TransportSettings& s) { s.key_text = "ABC"; },
       "Invalid key text: 8 to 112 hexadecimal characters, an even number"},
      {"key not hex", [](TransportSettings& s) { s.key_text = "secretpw"; },
       "Invalid key text: 8 to 112 hexadecimal characters, an even number"},
      {"zero time-out", [](TransportSettings& s) { s.timeout_ms = 0; },
       "Invalid time-out: it must be positive"},
      {"zero size limit", [](TransportSettings& s) { s.max_answer_size = 0; },
       "Invalid answer size limit: it must be positive"},
  };
  const TransportSettings before = InitialSettings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings s;
    c.change(s);
    EXPECT_EQ(ErrorOf([&] { SetInitialSettings(s); }), c.text);
    // A rejected call stores nothing, so the target and key are still those from before.
    EXPECT_EQ(InitialSettings().target_url, before.target_url);
    EXPECT_EQ(InitialSettings().key_text, before.key_text);
  }
}

TEST_F(SessionTest, SettingsApplyToModulesCreatedAfterwards) {
  testing::ScriptedServerOptions options;
  // The server expects this key, while the stored settings from which the early session's module
  // is made do not have it.
  options.key_text = "00112233445566778899AABBCCDDEEFF";
  ScriptedServer server(options);
  Session early;
  EXPECT_EQ(ErrorOf([&] { early.Connect(server.Url()); }), kConnectionFailure);  // old key

  TransportSettings s;
  s.key_text = options.key_text;
  s.user_agent = "kdx-session-test";
  SetInitialSettings(s);
  Session late;
  EXPECT_TRUE(late.Connect(server.Url()));
  // The last recorded request is the verdict of the Connect just made.
  EXPECT_EQ(server.Requests().back().user_agent, "kdx-session-test");
  // The early module keeps what it started with.
  EXPECT_NE(ErrorOf([&] { early.Connect(""); }), "<no exception>");
}

TEST_F(SessionTest, TwoSessionsOnTwoThreadsAgainstTwoServers) {
  ScriptedServer a, b;
  // Each answer waits a little so that the two threads' calls overlap.
  a.On("GetTableNames").After(milliseconds(20)).Answer(std::vector<std::string>{"from a"});
  b.On("GetTableNames").After(milliseconds(20)).Answer(std::vector<std::string>{"from b"});
  constexpr int kCalls = 10;
  // Failures are handed back as text, because an exception leaving a thread's function would end
  // the whole program.
  auto run = [](ScriptedServer& server, std::string expected, std::string& failure) {
    try {
      Session session;
      if (!session.Connect(server.Url())) throw Exception("not connected");
      for (int i = 0; i < kCalls; ++i) {
        auto names = exports::RequireModule(session).GetService().GetTableNames("demo");
        if (!names || names->ToVector() != std::vector<std::string>{expected})
          throw Exception("wrong answer");
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  };
  std::string fa, fb;
  // std::thread copies its arguments, so the references are passed with std::ref. The servers and
  // strings outlive the threads because both are joined before they are read.
  std::thread ta(run, std::ref(a), "from a", std::ref(fa));
  std::thread tb(run, std::ref(b), "from b", std::ref(fb));
  ta.join();
  tb.join();
  EXPECT_EQ(fa, "");
  EXPECT_EQ(fb, "");
  for (ScriptedServer* s : {&a, &b}) {
    // Each server saw one Connect, which is 2 requests, and its own 10 list calls, so no request
    // went to the other session's server.
    EXPECT_EQ(s->Count("CheckConnection"), 2u);
    EXPECT_EQ(s->Count("GetTableNames"), static_cast<size_t>(kCalls));
  }
}

}  // namespace
}  // namespace kdx
