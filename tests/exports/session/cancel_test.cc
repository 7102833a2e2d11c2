// Session::Cancel from another thread: the call in flight ends at once with
// CancelledException, whatever it is waiting on (the answer, the rest of a trickling
// answer, the first probe of Connect); the session serves the next call; outside a call a
// cancel does nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "kdx/KDXServiceIF.h"
#include "kdx/row_reader.h"
#include "support/scripted_server.h"
#include "support/wait.h"

namespace kdx {
namespace {

using std::chrono::milliseconds;
using testing::ScriptedServer;
using testing::WaitUntil;

constexpr auto kHold = std::chrono::minutes(1);  // far longer than any cancel may take

// Runs `call` on a thread of its own, cancels `session` once `in_flight` holds, and answers
// what the call threw and how long the cancel took to end it.
struct Outcome {
  std::exception_ptr error;
  std::chrono::steady_clock::duration after_cancel{};
};

Outcome CancelWhile(Session& session, const std::function<void()>& call,
                    const std::function<bool()>& in_flight) {
  Outcome out;
  std::thread caller([&] {
    try {
      call();
    } catch (...) {
      out.error = std::current_exception();
    }
  });
  EXPECT_TRUE(WaitUntil(in_flight));
  const auto start = std::chrono::steady_clock::now();
  session.Cancel();
  caller.join();
  out.after_cancel = std::chrono::steady_clock::now() - start;
  return out;
}

void ExpectCancelled(const Outcome& o) {
  ASSERT_TRUE(o.error) << "the call was not cancelled";
  try {
    std::rethrow_exception(o.error);
  } catch (const CancelledException& e) {
    EXPECT_STREQ(e.what(), "The call was cancelled");
    EXPECT_EQ(e.HttpStatus(), 0);
    const TransportException& base = e;  // hosts that catch transport failures see it too
    EXPECT_STREQ(base.what(), "The call was cancelled");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "raised " << e.what();
  }
  EXPECT_LT(o.after_cancel, std::chrono::seconds(5));
}

TEST(SessionCancel, EndsTheCallInFlightAndTheSessionGoesOn) {
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&)> script;  // the first request held, later ones answered
    const char* method;                           // the request the call sends
    std::function<void(Session&)> call;
  };
  const Case cases[] = {
      {"waiting for the answer",
       [](ScriptedServer& s) { s.On("ExecuteSQL").After(kHold).Answer(0).Answer(0); }, "ExecuteSQL",
       [](Session& s) { s.ExecSQL("demo", "update t set a = 1"); }},
      {"while the answer trickles in",
       [](ScriptedServer& s) {
         s.On("GetTableNames")
             .Trickle(milliseconds(20))
             .Answer(std::vector<std::string>(200, "a_table_name"))
             .Answer(std::vector<std::string>{"t"});
       },
       "GetTableNames",
       [](Session& s) {
         StringList names;
         s.GetTableNames("demo", names);
       }},
      {"reading rows", [](ScriptedServer& s) { s.On("GetDataAndSchema").After(kHold).Endless(); },
       "GetDataAndSchema",
       [](Session& s) { ReadRows(s, "demo", "select 1", [](ClientDataSet&) { return true; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    c.script(server);
    Session session;
    ASSERT_TRUE(session.Connect(server.Url()));
    const Outcome o = CancelWhile(
        session, [&] { c.call(session); }, [&] { return server.Count(c.method) == 1; });
    ExpectCancelled(o);
    // The next call is served (ReadRows' script has no second answer: any other call).
    StringList names;
    server.On("GetAvailableDatabases").Answer(std::vector<std::string>{"demo"});
    session.GetDBNames(names);
    EXPECT_EQ(names, StringList{"demo"});
    server.Stop();
  }
}

TEST(SessionCancel, ACancelledProbeIsNoConnectionFailure) {
  ScriptedServer server;
  server.On("CheckConnection").After(kHold).Answer(1).Answer(1);
  Session session;
  ExpectCancelled(CancelWhile(
      session, [&] { session.Connect(server.Url()); },
      [&] { return server.Count("CheckConnection") == 1; }));
  EXPECT_TRUE(session.Connect(""));
  server.Stop();
}

TEST(SessionCancel, DoesNothingOutsideACallNorToAnotherSession) {
  ScriptedServer server;
  server.On("GetIntegerFromSQL").Answer(7);
  Session a, b;
  ASSERT_TRUE(a.Connect(server.Url()));
  ASSERT_TRUE(b.Connect(server.Url()));
  a.Cancel();  // idle: not remembered for the next call
  Cancel();    // the library-wide session, idle (not even connected)
  EXPECT_EQ(a.GetIntegerFromSQL("demo", "select 7"), 7);

  // A held call of b is not touched by cancelling a; cancelling b then ends it.
  server.On("ExecuteSQL").After(kHold).Answer(0);
  Outcome o;
  std::thread caller([&] {
    try {
      b.ExecSQL("demo", "update t set a = 1");
    } catch (...) {
      o.error = std::current_exception();
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return server.Count("ExecuteSQL") == 1; }));
  a.Cancel();
  EXPECT_EQ(a.GetIntegerFromSQL("demo", "select 7"), 7);  // a works meanwhile
  b.Cancel();
  caller.join();
  ExpectCancelled(o);
  server.Stop();
}

}  // namespace
}  // namespace kdx
