// No wait of a call holds its worker without bound: a call's wait for a pooled connection
// ends at its time-out or at once when the call is cancelled, and only a few wait at once;
// a statement's wait for a lock ends at the lock time-out (SQLite's busy handler,
// PostgreSQL's lock_timeout) or at once when cancelled, and only a few wait for SQLite's
// write lock at once; the calls of one data name are at most its share of the workers;
// one client address takes at most half of a data name's transaction slots.
//
// Each "call" runs on a thread of its own inside a CallCancel::Scope, as an HTTP worker
// serves one; a lease taken outside a call (the test's own thread) is not counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "server/backends/backend.h"
#include "server/backends/pool.h"
#include "server/call_cancel.h"
#include "server/service/transactions.h"
#include "support/error_of.h"
#include "support/wait.h"

namespace kdx::testing {
namespace {

using namespace std::chrono_literals;
using server::CallCancel;
using server::DataSource;
using server::DataSourceLimits;

// One call on a thread of its own: `f` runs inside the call's scope; what it raised is kept.
class Call {
 public:
  explicit Call(std::function<void()> f)
      : thread_([this, f = std::move(f)] {
          {
            CallCancel::Scope scope(&cancel_);
            try {
              f();
            } catch (const server::ServiceError& e) {
              class_ = e.class_name();
              state_ = e.sql_state();
              text_ = e.what();
            }
          }  // the scope's end gives back what the call held
          done_ = true;
        }) {}
  ~Call() { Join(); }
  void Cancel() { cancel_.Cancel(); }
  // Waits (bounded) for the call to end; false when it did not.
  bool Ended(std::chrono::milliseconds limit = 10s) {
    if (!WaitUntil([&] { return done_.load(); }, limit)) return false;
    Join();
    return true;
  }
  bool done() const { return done_; }
  const std::string& error_class() const { return class_; }
  const std::string& state() const { return state_; }
  const std::string& text() const { return text_; }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  CallCancel cancel_;
  std::atomic<bool> done_{false};
  std::string class_, state_, text_;
  std::thread thread_;
};

// A gate a call waits at until the test opens it.
struct Gate {
  std::atomic<bool> open{false};
  void Wait() const { ASSERT_TRUE(WaitUntil([&] { return open.load(); }, 30s)); }
};

DataSourceLimits Limits(int connections, std::chrono::milliseconds wait, int waiting,
                        int calls = 0) {
  DataSourceLimits l;
  l.max_connections = connections;
  l.wait_timeout = wait;
  l.max_waiting = waiting;
  l.max_calls = calls;
  return l;
}

TEST(PoolWait, EndsAtItsTimeOutOrAtOnceWhenTheCallIsCancelled) {
  {
    DataSource source("main", "sqlite::memory:", Limits(1, 200ms, 2));
    auto held = source.Acquire();
    Call c([&] { source.Acquire(); });
    ASSERT_TRUE(c.Ended());
    EXPECT_EQ(c.error_class(), server::kLimitErrorClass);
    EXPECT_EQ(c.text(),
              "No connection of data name \"main\" came free within 200 ms "
              "(pool_wait_timeout_ms): all 1 are in use; try again");
    EXPECT_EQ(source.waiting(), 0);
  }
  {
    DataSource source("main", "sqlite::memory:", Limits(1, 60s, 2));
    auto held = source.Acquire();
    Call c([&] { source.Acquire(); });
    ASSERT_TRUE(WaitUntil([&] { return source.waiting() == 1; }));
    c.Cancel();
    ASSERT_TRUE(c.Ended(5s)) << "a cancelled call kept waiting for a connection";
    EXPECT_EQ(c.text(), "The call was cancelled: its client went away");
    EXPECT_EQ(source.waiting(), 0);
  }
}

TEST(PoolWait, PastTheWaitingLimitACallIsRefusedAtOnceAndTheWaitersStillGetTheirTurn) {
  DataSource source("main", "sqlite::memory:", Limits(1, 60s, 2));
  std::optional<DataSource::Lease> held(source.Acquire());
  Call a([&] { source.Acquire(); });
  Call b([&] { source.Acquire(); });
  ASSERT_TRUE(WaitUntil([&] { return source.waiting() == 2; }));
  Call refused([&] { source.Acquire(); });
  ASSERT_TRUE(refused.Ended(5s));
  EXPECT_EQ(refused.error_class(), server::kDatabaseErrorClass);
  EXPECT_EQ(refused.state(), "55P03");
  EXPECT_EQ(refused.text(),
            "Data name \"main\" is busy: all 1 of its connections are in use and 2 calls wait "
            "for one already (max_waiting_calls); try again");
  EXPECT_FALSE(a.done());
  EXPECT_FALSE(b.done());
  held.reset();  // one waiter takes it, gives it back, and the other takes it
  ASSERT_TRUE(a.Ended());
  ASSERT_TRUE(b.Ended());
  EXPECT_EQ(a.text() + b.text(), "");
}

TEST(Bulkhead, ACallCountsOnceUntilItsScopeEndsAndOnePastTheShareWaitsOnlyWhileCallsEnd) {
  struct Case {
    std::chrono::milliseconds patience;
    bool refused;  // the call past the share: refused, or in once a place is given back
  };
  for (const Case k : {Case{20ms, true}, Case{60s, false}}) {
    SCOPED_TRACE(k.patience.count());
    DataSourceLimits limits = Limits(4, 60s, 2, /*calls=*/2);
    limits.call_patience = k.patience;
    DataSource source("main", "sqlite::memory:", limits);
    Gate gate_a, gate_b;
    Call a([&] {
      source.Acquire()->Execute("SELECT 1");
      source.Acquire()->Execute("SELECT 2");  // the same call: counted once
      gate_a.Wait();
    });
    Call b([&] {
      auto c = source.Acquire();
      gate_b.Wait();
    });
    ASSERT_TRUE(WaitUntil([&] { return source.calls() == 2; }));
    // Outside a call nothing is counted (jobs, start-up).
    source.Acquire()->Execute("SELECT 3");
    Call past([&] { source.Acquire()->Execute("SELECT 4"); });
    if (k.refused) {
      ASSERT_TRUE(past.Ended(5s));
      EXPECT_EQ(past.state(), "55P03");
      EXPECT_EQ(past.text(),
                "Data name \"main\" is busy: 2 calls use it, the most it may have at once "
                "(max_calls), and none ended for 20 ms; try again");
    } else {
      Call cancelled([&] { source.Acquire(); });
      // Both wait for a place; the cancelled one stops at once.
      cancelled.Cancel();
      ASSERT_TRUE(cancelled.Ended(5s));
      EXPECT_EQ(cancelled.text(), "The call was cancelled: its client went away");
      EXPECT_FALSE(past.done());
      gate_a.open = true;
      ASSERT_TRUE(past.Ended());
      EXPECT_EQ(past.text(), "");
    }
    gate_a.open = gate_b.open = true;
    ASSERT_TRUE(a.Ended());
    ASSERT_TRUE(b.Ended());
    EXPECT_EQ(source.calls(), 0);
  }
}

// The lock wait limit is process-wide; each test sets it and puts the default back.
class LockWait : public ::testing::Test {
 protected:
  void TearDown() override { server::SetLockWaitLimit(5000ms); }
};

TEST_F(LockWait, SqliteWriteLockWaitsAreBoundedFewAndCancellableWhileReadsGoOn) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kdx-lockwait-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string uri = "sqlite:" + (dir / "w.db").string();
  {
    auto holder = server::OpenConnection(uri);
    holder->Execute("CREATE TABLE t (x INTEGER)");
    holder->Begin();  // takes the write lock until it ends
    holder->Execute("INSERT INTO t VALUES (1)");
    DataSource source("main", uri, Limits(4, 60s, /*waiting=*/1));
    const std::string insert = "INSERT INTO t VALUES (2)";

    server::SetLockWaitLimit(300ms);
    Call timed_out([&] { source.Acquire()->Execute(insert); });
    ASSERT_TRUE(timed_out.Ended());
    EXPECT_EQ(timed_out.state(), "55P03");
    EXPECT_EQ(timed_out.text(), server::LockWaitText());
    EXPECT_NE(timed_out.text().find("try again"), std::string::npos);

    server::SetLockWaitLimit(60s);
    Call waiting([&] { source.Acquire()->Execute(insert); });
    ASSERT_TRUE(WaitUntil([&] { return source.lock_waiting() == 1; }));
    Call refused([&] { source.Acquire()->Execute(insert); });
    ASSERT_TRUE(refused.Ended(5s));
    EXPECT_EQ(refused.state(), "55P03");
    EXPECT_EQ(refused.text(), server::LockWaitersText(1));
    // A read of the same file does not wait for the writer (WAL).
    Call read([&] {
      EXPECT_EQ(source.Acquire()->Query("SELECT count(*) FROM t")->Next(), true);
    });
    ASSERT_TRUE(read.Ended(5s));
    EXPECT_EQ(read.text(), "");
    EXPECT_FALSE(waiting.done());
    waiting.Cancel();
    ASSERT_TRUE(waiting.Ended(5s)) << "a cancelled call kept waiting for the write lock";
    EXPECT_EQ(source.lock_waiting(), 0);

    holder->Commit();
    Call after([&] { source.Acquire()->Execute(insert); });
    ASSERT_TRUE(after.Ended());
    EXPECT_EQ(after.text(), "");
  }
  std::filesystem::remove_all(dir);
}

TEST_F(LockWait, PostgresLockWaitEndsAtTheLockTimeOut) {
  const char* pg = std::getenv("KDX_TEST_PG_URI");
  if (!pg || !*pg) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
  const std::string table = "kdx_lockwait_" + std::to_string(::getpid());
  auto holder = server::OpenConnection(pg);
  holder->Execute("DROP TABLE IF EXISTS " + table);
  holder->Execute("CREATE TABLE " + table + " (x INTEGER)");
  holder->Begin();
  holder->Execute("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
  server::SetLockWaitLimit(300ms);  // read when a connection opens
  {
    DataSource source("main", pg, Limits(2, 60s, 2));
    for (const std::string& sql : {"SELECT count(*) FROM " + table,
                                  "INSERT INTO " + table + " VALUES (1)"}) {
      Call c([&] { source.Acquire()->Execute(sql); });
      ASSERT_TRUE(c.Ended()) << sql;
      EXPECT_EQ(c.state(), "55P03") << sql;
      EXPECT_EQ(c.text(), server::LockWaitText()) << sql;
    }
  }
  holder->Rollback();
  holder->Execute("DROP TABLE " + table);
}

TEST(TransactionShare, OneAddressTakesAtMostHalfOfADataNamesTransactionSlots) {
  // Five connections: transactions take at most four, one address at most two of them.
  DataSource source("main", "sqlite::memory:", 5);
  server::TransactionRegistry registry("r1", {});
  const std::string a1 = registry.Begin(source, "10.0.0.1");
  const std::string a2 = registry.Begin(source, "10.0.0.1");
  const std::string refused =
      "This client address holds 2 open transactions on data name \"main\", the most one "
      "address may hold there (half of the 4 its transactions may take, so that other "
      "addresses can begin one)";
  EXPECT_EQ(ErrorOf([&] { registry.Begin(source, "10.0.0.1"); }), refused);
  const std::string b1 = registry.Begin(source, "10.0.0.2");
  const std::string b2 = registry.Begin(source, "10.0.0.2");
  EXPECT_NE(ErrorOf([&] { registry.Begin(source, "10.0.0.3"); }).find("one stays for other calls"),
            std::string::npos);
  registry.Rollback(a1);
  EXPECT_EQ(ErrorOf([&] { registry.Begin(source, "10.0.0.2"); }), refused);
  const std::string a3 = registry.Begin(source, "10.0.0.1");
  registry.Stop();
}

}  // namespace
}  // namespace kdx::testing
