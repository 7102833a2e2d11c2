// Transactions across calls, end to end: the library (kdx::Transaction and the C ABI)
// against the reference data service started in process on 127.0.0.1 port 0, with data
// name "main" on SQLite, or on PostgreSQL when KDX_TEST_PG_URI is set (the /pg cases).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contract/KDXDataServerLib_Intf.h"
#include "kdx/KDXServiceIF.h"
#include "kdx/kdx.h"
#include "kdx/transaction.h"
#include "server/server.h"
#include "support/service_fixture.h"
#include "support/error_of.h"
#include "support/scripted_server.h"
#include "support/wait.h"
#include "transport/http_channel.h"
#include "wire/envelope.h"

namespace kdx {
namespace {

using kdx::testing::ErrorOf;
using kdx::testing::WaitUntil;

class Transactions : public ::testing::TestWithParam<std::string>,
                     protected testing::InProcessService {
 protected:
  void SetUp() override {
    base_ = NewService("kdx-tx-test");
    main_uri_ = SqliteUri("main.db");
    if (pg()) {
      const auto env = testing::TestPgUri();
      if (!env) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
      main_uri_ = *env;
    }
  }
  void TearDown() override {
    if (server_) {
      Session s;
      if (s.Connect(server_->url())) s.ExecSQL("main", "DROP TABLE IF EXISTS kdx_tx_t");
    }
    session_.Disconnect();
    other_.Disconnect();
    StopService();
  }

  server::ServerConfig Config() const {
    server::ServerConfig c = base_;
    c.workers = 4;
    c.job_workers = 1;
    // Two sessions from one address hold a transaction each: one address may hold half of
    // the pool's transaction slots (all connections but one).
    c.pool_size = 6;
    c.instance_name = "unit-1";
    c.data = {{"main", main_uri_}};
    return c;
  }
  void Start(const server::ServerConfig& c) {
    StartService(c);
    ASSERT_TRUE(session_.Connect(server_->url()));
    ASSERT_TRUE(other_.Connect(server_->url()));
    session_.ExecSQL("main", "DROP TABLE IF EXISTS kdx_tx_t");
    session_.ExecSQL("main", "CREATE TABLE kdx_tx_t (id integer primary key, v integer)");
    session_.ExecSQL("main", "INSERT INTO kdx_tx_t VALUES (1, 10)");
  }
  void Start() { Start(Config()); }

  bool pg() const { return GetParam() == "pg"; }
  server::TransactionRegistry& registry() { return server_->service().transactions().registry(); }
  // The rows of kdx_tx_t as "id=v;..." seen by `s` (outside any transaction).
  std::string Rows(Session& s) {
    ClientDataSet ds;
    s.GetDataset("main", "SELECT id, v FROM kdx_tx_t ORDER BY id", ds);
    return Text(ds);
  }
  static std::string Text(ClientDataSet& ds) {
    std::string out;
    for (ds.First(); !ds.Eof(); ds.Next())
      out += ds.Value(0).ToString() + "=" + ds.Value(1).ToString() + ";";
    return out;
  }
  // The rows of kdx_tx_t as `tx` sees them.
  static std::string Rows(Transaction& tx) {
    ClientDataSet ds;
    tx.GetDataset("SELECT id, v FROM kdx_tx_t ORDER BY id", ds);
    return Text(ds);
  }
  // A statement that runs until it is stopped.
  std::string Endless() const {
    return pg() ? "SELECT pg_sleep(3600)"
                : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                  "SELECT count(*) FROM c";
  }
  // The server's failure f() raised: its text and SQLSTATE, and how long f() took.
  struct Failure {
    std::string text;
    std::string sql_state;
    std::chrono::steady_clock::duration took{};
  };
  static Failure FailureOf(const std::function<void()>& f) {
    Failure out;
    const auto start = std::chrono::steady_clock::now();
    try {
      f();
      out.text = "<no exception>";
    } catch (const ServerException& e) {
      out.text = e.ServerMessage();
      out.sql_state = e.SqlState();
    } catch (const std::exception& e) {
      out.text = std::string("<not a ServerException> ") + e.what();
    }
    out.took = std::chrono::steady_clock::now() - start;
    return out;
  }

  server::ServerConfig base_;  // the folder's configuration, before each case's settings
  std::string main_uri_;
  Session session_;
  Session other_;
};

TEST_P(Transactions, CommitAndRollbackAcrossCalls) {
  Start();
  {
    Transaction tx = session_.BeginTransaction("main");
    EXPECT_TRUE(tx.Active());
    tx.ExecSQL("INSERT INTO kdx_tx_t VALUES (2, 20)");
    EXPECT_EQ(tx.ExecSQLRowCount("UPDATE kdx_tx_t SET v = v + 1"), 2);
    // The transaction sees its own writes, whole and streamed; another session does not.
    ClientDataSet ds;
    EXPECT_TRUE(tx.GetDataset("SELECT id, v FROM kdx_tx_t ORDER BY id", ds));
    EXPECT_EQ(Text(ds), "1=11;2=21;");
    std::string streamed;
    tx.ReadRows("SELECT id, v FROM kdx_tx_t ORDER BY id", [&](ClientDataSet& batch) {
      streamed += Text(batch);
      return true;
    });
    EXPECT_EQ(streamed, "1=11;2=21;");
    EXPECT_EQ(Rows(other_), "1=10;");
    tx.Commit();
    EXPECT_FALSE(tx.Active());
    EXPECT_EQ(ErrorOf([&] { tx.ExecSQL("SELECT 1"); }), "The transaction is not active");
  }
  EXPECT_EQ(Rows(other_), "1=11;2=21;");

  {
    Transaction tx = session_.BeginTransaction("main");
    tx.ExecSQL("DELETE FROM kdx_tx_t WHERE id = 1");
    tx.ExecSQL("UPDATE kdx_tx_t SET v = 0");
    tx.Rollback();
  }
  {
    // Left without Commit: the destructor rolls back.
    Transaction tx = session_.BeginTransaction("main");
    tx.ExecSQL("INSERT INTO kdx_tx_t VALUES (3, 30)");
  }
  EXPECT_EQ(Rows(other_), "1=11;2=21;");
  EXPECT_TRUE(WaitUntil([&] { return registry().open_count() == 0; }));
}

// Savepoints work inside; BEGIN, COMMIT and ROLLBACK as SQL are refused (the transaction's
// own operations end it), alone and inside a text of several statements.
TEST_P(Transactions, SavepointsWorkAndTransactionControlIsRefused) {
  Start();
  Transaction tx = session_.BeginTransaction("main");
  tx.ExecSQL("INSERT INTO kdx_tx_t VALUES (2, 20)");
  tx.ExecSQL("SAVEPOINT s1");
  tx.ExecSQL("INSERT INTO kdx_tx_t VALUES (3, 30)");
  tx.ExecSQL("ROLLBACK TO SAVEPOINT s1");
  tx.ExecSQL("RELEASE SAVEPOINT s1");
  const std::string refused =
      "An exception was raised on the server: Inside a transaction BEGIN, COMMIT and ROLLBACK "
      "are refused as SQL: end it with the transaction's commit or rollback (SAVEPOINT, "
      "RELEASE and ROLLBACK TO work)";
  for (const char* sql :
       {"BEGIN", "COMMIT", "ROLLBACK", "END", "INSERT INTO kdx_tx_t VALUES (4, 40); COMMIT"})
    EXPECT_EQ(ErrorOf([&] { tx.ExecSQL(sql); }), refused) << sql;
  EXPECT_TRUE(tx.Active());
  tx.Commit();
  EXPECT_EQ(Rows(other_), "1=10;2=20;");
}

// The idle limit rolls back and frees the connection; the next call is told why.
TEST_P(Transactions, IdleLimitRollsBackAndFreesTheConnection) {
  server::ServerConfig c = Config();
  c.transaction_idle_timeout_s = 1;
  c.pool_size = 2;  // the transactions on "main" may hold one connection
  Start(c);
  Transaction tx = session_.BeginTransaction("main");
  tx.ExecSQL("UPDATE kdx_tx_t SET v = 99");
  ASSERT_TRUE(WaitUntil([&] { return registry().open_count() == 0; }));
  try {
    tx.ExecSQL("SELECT 1");
    FAIL() << "the call succeeded";
  } catch (const TransactionLostException& e) {
    EXPECT_STREQ(e.what(),
                 "Transaction lost: it received no call for 1 s (transaction_idle_timeout_s) "
                 "and was rolled back; nothing of it was committed");
  }
  EXPECT_FALSE(tx.Active());
  EXPECT_EQ(Rows(other_), "1=10;");
  // Its connection is back: a new transaction may take it, and write.
  Transaction again = other_.BeginTransaction("main");
  again.ExecSQL("UPDATE kdx_tx_t SET v = 11");
  again.Commit();
  EXPECT_EQ(Rows(session_), "1=11;");
}

// The lifetime ends a transaction however busy it is.
TEST_P(Transactions, LifetimeEndsABusyTransaction) {
  server::ServerConfig c = Config();
  c.transaction_max_lifetime_s = 1;
  Start(c);
  Transaction tx = session_.BeginTransaction("main");
  tx.ExecSQL("UPDATE kdx_tx_t SET v = 99");
  std::string lost;
  ASSERT_TRUE(WaitUntil([&] {
    try {
      tx.ExecSQL("SELECT 1");
      return false;
    } catch (const TransactionLostException& e) {
      lost = e.what();
      return true;
    }
  }));
  EXPECT_EQ(lost,
            "Transaction lost: it was open longer than the lifetime of 1 s "
            "(transaction_max_lifetime_s) and was rolled back; nothing of it was committed");
  EXPECT_EQ(Rows(other_), "1=10;");
}

// A call in flight when the lifetime passes has its statement stopped and is answered as
// lost (not with the stopped statement's error).
TEST_P(Transactions, LifetimeStopsACallInFlightAndAnswersItLost) {
  server::ServerConfig c = Config();
  c.transaction_max_lifetime_s = 2;
  Start(c);
  Transaction tx = session_.BeginTransaction("main");
  tx.ExecSQL("UPDATE kdx_tx_t SET v = 99");
  try {
    tx.ExecSQL(Endless());
    FAIL() << "the endless statement ended";
  } catch (const TransactionLostException& e) {
    EXPECT_STREQ(e.what(),
                 "Transaction lost: it was open longer than the lifetime of 2 s "
                 "(transaction_max_lifetime_s) and was rolled back; nothing of it was committed");
  }
  EXPECT_FALSE(tx.Active());
  EXPECT_EQ(Rows(other_), "1=10;");
}

// The idle limit counts from the end of the last call: a call running longer than it
// (here stopped by the statement limit) leaves the transaction held.
TEST_P(Transactions, IdleTimeCountsFromTheEndOfTheLastCall) {
  server::ServerConfig c = Config();
  c.transaction_idle_timeout_s = 2;
  c.statement_timeout_ms = 3000;
  Start(c);
  Transaction tx = session_.BeginTransaction("main");
  tx.ExecSQL("UPDATE kdx_tx_t SET v = 99");
  const Failure stopped = FailureOf([&] { tx.ExecSQL(Endless()); });
  EXPECT_EQ(stopped.sql_state, "57014") << stopped.text;
  EXPECT_GE(stopped.took, std::chrono::milliseconds(3000));
  EXPECT_TRUE(tx.Active());
  EXPECT_NO_THROW(tx.Rollback());
  EXPECT_EQ(Rows(other_), "1=10;");
}

// A statement of a transaction waiting for a lock that another transaction holds fails
// after transaction_lock_timeout_ms with 55P03 and a text that says to retry; the waiting
// transaction stays, and once rolled back and retried it goes through.
TEST_P(Transactions, ALockWaitEndsAtTheBoundWithARetryText) {
  server::ServerConfig c = Config();
  c.transaction_lock_timeout_ms = 300;
  Start(c);
  Transaction holder = session_.BeginTransaction("main");
  holder.ExecSQL(pg() ? "LOCK TABLE kdx_tx_t IN ACCESS EXCLUSIVE MODE"
                      : "UPDATE kdx_tx_t SET v = 2");
  Transaction waiter = other_.BeginTransaction("main");
  const Failure f = FailureOf([&] { waiter.ExecSQL("UPDATE kdx_tx_t SET v = 3"); });
  EXPECT_EQ(f.sql_state, "55P03") << f.text;
  // The backend's text (PostgreSQL's with the statement's position), then the service's.
  const std::string backend_text =
      pg() ? "canceling statement due to lock timeout" : "database is locked";
  const std::string note =
      pg() ? " (another session holds a lock the statement needs, and a statement of a "
             "transaction waits at most 300 ms for one (transaction_lock_timeout_ms): roll the "
             "transaction back and retry it; until then every statement fails)"
           : " (another connection holds the database's write lock (SQLite has one writer at "
             "a time): roll the transaction back and retry it)";
  EXPECT_EQ(f.text.rfind(backend_text, 0), 0u) << f.text;
  EXPECT_TRUE(f.text.size() > note.size() &&
              f.text.compare(f.text.size() - note.size(), note.size(), note) == 0)
      << f.text;
  // Liveness: the bound, not the ordinary busy time-out (10 s) or a wait without end.
  EXPECT_LT(f.took, std::chrono::seconds(5));
  EXPECT_TRUE(waiter.Active());
  waiter.Rollback();
  holder.Commit();
  Transaction retry = other_.BeginTransaction("main");
  retry.ExecSQL("UPDATE kdx_tx_t SET v = 3");
  retry.Commit();
  EXPECT_EQ(Rows(session_), "1=3;");
}

// SQLite: a transaction takes the write lock at its first write. One that reads keeps no
// writer waiting, inside a transaction or not; its snapshot stays as it read it, and a write
// on a snapshot another connection has changed since, or while another connection holds the
// write lock, fails at once with a text that says to retry.
TEST_P(Transactions, SqliteReadersKeepNoWriterWaitingAndStaleWritesSayRetry) {
  if (pg()) GTEST_SKIP() << "SQLite's one writer and its snapshots";
  Start();  // the ordinary busy time-out, 10 s: a writer kept waiting would show
  Transaction reader = session_.BeginTransaction("main");
  EXPECT_EQ(Rows(reader), "1=10;");
  const Failure writes = FailureOf([&] {
    other_.ExecSQL("main", "UPDATE kdx_tx_t SET v = 11");
    Transaction writer = other_.BeginTransaction("main");
    writer.ExecSQL("INSERT INTO kdx_tx_t VALUES (2, 20)");
    writer.Commit();
  });
  EXPECT_EQ(writes.text, "<no exception>");
  EXPECT_LT(writes.took, std::chrono::seconds(5));
  EXPECT_EQ(Rows(reader), "1=10;");
  const Failure stale = FailureOf([&] { reader.ExecSQL("UPDATE kdx_tx_t SET v = 12"); });
  EXPECT_EQ(stale.sql_state, "40001");
  EXPECT_EQ(stale.text,
            "database is locked (another connection committed a write after this transaction "
            "began reading, so it may not write: roll the transaction back and retry it)");
  EXPECT_TRUE(reader.Active());
  reader.Rollback();

  // A reader whose write meets another transaction's write lock: refused at once.
  Transaction holder = other_.BeginTransaction("main");
  holder.ExecSQL("UPDATE kdx_tx_t SET v = 13");
  Transaction late = session_.BeginTransaction("main");
  EXPECT_EQ(Rows(late), "1=11;2=20;");
  const Failure locked = FailureOf([&] { late.ExecSQL("UPDATE kdx_tx_t SET v = 14"); });
  EXPECT_EQ(locked.sql_state, "55P03") << locked.text;
  EXPECT_NE(locked.text.find("roll the transaction back and retry it"), std::string::npos);
  EXPECT_LT(locked.took, std::chrono::seconds(5));
  late.Rollback();
  holder.Commit();
  Transaction retried = session_.BeginTransaction("main");
  retried.ExecSQL("UPDATE kdx_tx_t SET v = 14");
  retried.Commit();
  EXPECT_EQ(Rows(other_), "1=14;2=14;");
}

TEST_P(Transactions, LimitsRefuseWithTheirTexts) {
  struct Case {
    int max_total, per_address, pool;
    const char* text;
  };
  const Case cases[] = {
      {1, 0, 8,
       "An exception was raised on the server: The service holds 1 open transactions, the "
       "most it allows (max_transactions = 1); commit or roll back one first"},
      {8, 1, 8,
       "An exception was raised on the server: This client address holds 1 open "
       "transactions, the most one address may hold (max_transactions_per_address = 1)"},
      {8, 0, 2,
       "An exception was raised on the server: The transactions on data name \"main\" hold 1 "
       "of its 2 connections, the most they may hold (one stays for other calls)"},
  };
  for (const Case& k : cases) {
    server::ServerConfig c = Config();
    c.max_transactions = k.max_total;
    c.max_transactions_per_address = k.per_address;
    c.pool_size = k.pool;
    Start(c);
    {
      Transaction first = session_.BeginTransaction("main");
      EXPECT_EQ(ErrorOf([&] { other_.BeginTransaction("main"); }), k.text);
      first.Rollback();
      // The slot is free again.
      other_.BeginTransaction("main").Commit();
    }
    session_.Disconnect();
    other_.Disconnect();
    server_->Stop();
    server_.reset();
  }
}

// A second call while one of the transaction runs is refused; the first is unharmed.
TEST_P(Transactions, OneCallAtATime) {
  Start();
  TransportSettings settings = InitialSettings();
  settings.target_url = server_->url();
  auto keys = std::make_shared<const wire::EnvelopeKeys>(settings.key_text);
  transport::TROHTTPChannel ch1(settings, keys), ch2(settings, keys);
  contract::TROBinMessage m1, m2;
  contract::TKDXTransactions_Proxy p1(m1, ch1), p2(m2, ch2);
  const std::string id = p1.BeginTransaction("main");
  EXPECT_EQ(id.rfind("unit-1:", 0), 0u);
  EXPECT_EQ(id.size(), std::string("unit-1:").size() + 32);
  // Long enough to be seen running: a sleep on PostgreSQL, a count on SQLite.
  const std::string slow =
      pg() ? "SELECT pg_sleep(3)"
           : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 8000000) "
             "SELECT count(*) FROM c";
  std::atomic<bool> done{false};
  std::string first_error;
  std::thread t([&] {
    try {
      p1.TxExecuteSQL(id, slow);
    } catch (const std::exception& e) {
      first_error = e.what();
    }
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return server_->calls_in_progress() == 1; }));
  const std::string second = ErrorOf([&] { p2.TxExecuteSQL(id, "SELECT 1"); });
  const bool overlapped = !done;
  t.join();
  ASSERT_TRUE(overlapped) << "the slow statement ended before the second call";
  EXPECT_EQ(second,
            "An exception was raised on the server: The transaction is running another "
            "call; a transaction takes one call at a time");
  EXPECT_EQ(first_error, "");
  p2.RollbackTransaction(id);
}

TEST_P(Transactions, FailedStatementInside) {
  Start();
  Transaction tx = session_.BeginTransaction("main");
  tx.ExecSQL("INSERT INTO kdx_tx_t VALUES (2, 20)");
  const std::string failed = ErrorOf([&] { tx.ExecSQL("INSERT INTO kdx_tx_t VALUES (1, 1)"); });
  EXPECT_TRUE(tx.Active());
  if (pg()) {
    // PostgreSQL aborts the transaction until it is rolled back, and the text says so.
    EXPECT_NE(failed.find("duplicate key"), std::string::npos) << failed;
    EXPECT_NE(failed.find("(the transaction is aborted: every statement fails until it is "
                          "rolled back, or rolled back to a savepoint)"),
              std::string::npos)
        << failed;
    const std::string next = ErrorOf([&] { tx.ExecSQL("SELECT 1"); });
    EXPECT_NE(next.find("current transaction is aborted"), std::string::npos) << next;
    EXPECT_NE(ErrorOf([&] { tx.Commit(); }).find("The transaction failed and was rolled back"),
              std::string::npos);
    EXPECT_FALSE(tx.Active());
    EXPECT_EQ(Rows(other_), "1=10;");
  } else {
    // SQLite undoes the failed statement only; the transaction goes on.
    EXPECT_NE(failed.find("UNIQUE constraint failed"), std::string::npos) << failed;
    tx.Commit();
    EXPECT_EQ(Rows(other_), "1=10;2=20;");
  }
}

// The C ABI over the same service: the calls, the row count, the dataset, and the code of a
// lost transaction.
TEST_P(Transactions, CAbi) {
  server::ServerConfig c = Config();
  c.transaction_idle_timeout_s = 1;
  Start(c);
  ASSERT_EQ(kdx_set_initial_setting("target_url", server_->url().c_str()), KDX_OK);
  int connected = 0;
  ASSERT_EQ(kdx_Connect(server_->url().c_str(), &connected), KDX_OK);
  kdx_transaction* tx = nullptr;
  ASSERT_EQ(kdx_begin_transaction("main", &tx), KDX_OK);
  EXPECT_EQ(kdx_tx_active(tx), 1);
  int64_t rows = -1;
  EXPECT_EQ(kdx_tx_exec_sql(tx, "INSERT INTO kdx_tx_t VALUES (2, 20)"), KDX_OK);
  EXPECT_EQ(kdx_tx_exec_sql_row_count(tx, "UPDATE kdx_tx_t SET v = 5", &rows), KDX_OK);
  EXPECT_EQ(rows, 2);
  kdx_dataset* ds = nullptr;
  ASSERT_EQ(kdx_dataset_create(&ds), KDX_OK);
  int has_rows = 0;
  EXPECT_EQ(kdx_tx_get_dataset(tx, "SELECT count(*) FROM kdx_tx_t WHERE v = 5", ds, &has_rows),
            KDX_OK);
  EXPECT_EQ(has_rows, 1);
  EXPECT_EQ(kdx_tx_exec_sql(tx, nullptr), KDX_ERROR_ARGUMENT);
  EXPECT_EQ(kdx_tx_rollback(tx), KDX_OK);
  EXPECT_EQ(kdx_tx_active(tx), 0);
  kdx_tx_free(tx);
  EXPECT_EQ(Rows(other_), "1=10;");

  ASSERT_EQ(kdx_begin_transaction("main", &tx), KDX_OK);
  ASSERT_TRUE(WaitUntil([&] { return registry().open_count() == 0; }));
  EXPECT_EQ(kdx_tx_exec_sql(tx, "SELECT 1"), KDX_ERROR_TRANSACTION_LOST);
  EXPECT_EQ(std::string(kdx_last_error_message()).rfind("Transaction lost: it received no call", 0),
            0u);
  EXPECT_EQ(kdx_tx_active(tx), 0);
  kdx_tx_free(tx);
  kdx_dataset_free(ds);
  kdx_Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Backends, Transactions, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// The registry on its own: lost texts (never naming the id), one call at a time, stop.
TEST(TransactionRegistry, LostBusyAndStop) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kdx-tx-registry-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Two files: SQLite lets one transaction write a database at a time.
  server::DataSource source("main", "sqlite:" + (dir / "r.db").string(), 4);
  server::DataSource second("second", "sqlite:" + (dir / "s.db").string(), 4);
  server::TransactionRegistry registry("r1", {});
  const std::string lost_unknown =
      "Transaction lost: this service instance holds no transaction of that id (it ended, or "
      "the instance that began it is gone); nothing of it was committed";
  EXPECT_EQ(ErrorOf([&] { registry.Take("r1:00112233445566778899aabbccddeeff"); }), lost_unknown);

  const std::string id = registry.Begin(source, "127.0.0.1");
  const std::string other = registry.Begin(second, "127.0.0.1");
  EXPECT_NE(id, other);
  {
    auto use = registry.Take(id);
    EXPECT_EQ(ErrorOf([&] { registry.Take(id); }), server::kTransactionBusyText);
  }
  registry.Commit(id);
  EXPECT_EQ(ErrorOf([&] { registry.Take(id); }), "Transaction lost: it was committed");
  registry.Stop();
  EXPECT_EQ(ErrorOf([&] { registry.Take(other); }),
            "Transaction lost: its service instance stopped and rolled it back; nothing of it "
            "was committed");
  EXPECT_EQ(registry.open_count(), 0u);
  std::filesystem::remove_all(dir);
}

// A service without the interface: BeginTransaction says so.
TEST(TransactionOldService, SaysTheServiceDoesNotOfferTransactions) {
  kdx::testing::ScriptedServer old;
  Session s;
  ASSERT_TRUE(s.Connect(old.Url()));
  EXPECT_EQ(ErrorOf([&] { s.BeginTransaction("main"); }),
            "The service does not offer transactions (it answered: Unknown method "
            "BeginTransaction)");
}

}  // namespace
}  // namespace kdx
