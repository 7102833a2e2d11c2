// A pooled connection goes to the next call as the last call got it. With one connection
// per data name every call runs on the same one, so whatever a call leaves behind on it
// would meet the next: each case runs a statement that would change the connection for
// later callers, then a client's ordinary write and read that must not notice.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/backends/backend.h"
#include "server/server.h"
#include "server/service/transactions.h"
#include "support/service_fixture.h"

namespace kdx::testing {
namespace {

class PoolReset : public ServiceFixture {
 protected:
  void Configure(server::ServerConfig& c) override {
    c.pool_size = 1;
    c.transaction_lock_timeout_ms = 250;
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    if (IsSkipped()) return;
    table_ = "kdx_reset_" + std::to_string(::getpid());
    Drop();
    Exec("main", "CREATE TABLE " + table_ + " (x INTEGER)");
  }
  void TearDown() override {
    if (server_) Drop();
    ServiceFixture::TearDown();
  }
  void Drop() {
    try {
      Exec("main", "DROP TABLE IF EXISTS " + table_);
      if (pg()) Exec("main", "DROP SCHEMA IF EXISTS " + table_ + "_evil CASCADE");
    } catch (const std::exception&) {
    }
  }
  // The other client's call: an insert that must land in the table itself and succeed.
  void Write(int x) {
    EXPECT_EQ(svc().ExecuteSQL("main", "INSERT INTO " + table_ + " VALUES (" + std::to_string(x) + ")"), 1);
  }
  int Count() { return svc().GetIntegerFromSQL("main", "SELECT count(*) FROM " + table_); }

  std::string table_;
};

// Statements a caller may send that stay on the connection unless the pool puts it back.
TEST_P(PoolReset, WhatOneCallSetsIsGoneForTheNext) {
  const std::string evil = table_ + "_evil";
  struct Case {
    std::string name;
    std::vector<std::string> texts;  // sent one after the other, each its own call
  };
  std::vector<Case> cases;
  if (pg()) {
    cases = {
        {"search_path", {"CREATE SCHEMA " + evil, "CREATE TABLE " + evil + "." + table_ + " (x INTEGER)",
                         "SET search_path = " + evil + ", public"}},
        {"set_config", {"SELECT set_config('search_path', '" + evil + ", public', false)"}},
        {"read only", {"SET default_transaction_read_only = on"}},
        {"session characteristics", {"SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"}},
        {"temp table shadowing", {"CREATE TEMP TABLE " + table_ + " (x INTEGER)"}},
        {"prepared statement", {"PREPARE kdx_reset_p AS SELECT 1"}},
        {"statement timeout", {"SET statement_timeout = 1"}},
    };
  } else {
    cases = {
        {"temp table shadowing", {"CREATE TEMP TABLE " + table_ + " (x INTEGER)"}},
        {"temp trigger",
         {"CREATE TEMP TRIGGER kdx_reset_t BEFORE INSERT ON " + table_ +
          " BEGIN SELECT RAISE(ABORT, 'blocked by a temp trigger'); END"}},
        {"temp view", {"CREATE TEMP VIEW kdx_reset_v AS SELECT 1"}},
    };
  }
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& text : c.texts) svc().ExecuteSQL("main", text);
    // The same call again: a prepared name or a temp table that stayed would collide.
    svc().ExecuteSQL("main", c.texts.back());
    Write(++expected);
    EXPECT_EQ(Count(), expected);
  }
  if (pg()) {
    EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM " + evil + "." + table_), 0);
    EXPECT_EQ(svc().GetIntegerFromSQL(
                  "main", "SELECT count(*) FROM pg_prepared_statements"), 0);
  }
}

// A transaction held across calls waits for locks by its own bound
// (transaction_lock_timeout_ms); once it ends, the next call on its connection waits by the
// ordinary rules again.
TEST_P(PoolReset, ATransactionsLockWaitIsGoneForTheNextCall) {
  server::TransactionRegistry& registry = server_->service().transactions().registry();
  server::DataSource& main = server_->service().sources().Get("main");
  const std::string sql = pg() ? "SELECT current_setting('lock_timeout')" : "PRAGMA busy_timeout";
  auto setting = [&](server::Connection& c) {
    auto cursor = c.Query(sql);
    EXPECT_TRUE(cursor->Next());
    return std::string(cursor->Text(0));
  };
  auto ordinary = [&] {
    server::DataSource::Lease lease = main.Acquire();
    return setting(*lease);
  };
  const std::string before = ordinary();
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    const std::string id = registry.Begin(main, "127.0.0.1");
    // SQLite's bound lives in the connection's busy handler, which no pragma shows; the
    // lock-wait cases of transaction_test time it.
    if (pg()) {
      EXPECT_EQ(registry.Run(id, setting), "250ms");
    }
    if (commit)
      registry.Commit(id);
    else
      registry.Rollback(id);
    EXPECT_EQ(ordinary(), before);
  }
  Write(1);
  EXPECT_EQ(Count(), 1);
}

// Statements that would leave the connection changed, or write a file, are refused with the
// reason; reading pragmas and a plain VACUUM still work.
// The shape of the attack, with the default pool: 8 clients keep setting their session
// (and sleeping, so that their connections go back while others are busy) while another
// client writes 20 rows; every write lands in its table and succeeds.
class ConcurrentPoolReset : public PoolReset {
 protected:
  void Configure(server::ServerConfig&) override {}
};

TEST_P(ConcurrentPoolReset, SessionSettingsOfBusyClientsNeverReachAnotherClient) {
  const std::string evil = table_ + "_evil";
  std::vector<std::string> attacks;
  if (pg()) {
    Exec("main", "CREATE SCHEMA " + evil);
    Exec("main", "CREATE TABLE " + evil + "." + table_ + " (x INTEGER)");
    attacks = {"SET search_path = " + evil + ", public; SELECT pg_sleep(0.05)",
               "SET default_transaction_read_only = on; SELECT pg_sleep(0.05)",
               "CREATE TEMP TABLE " + table_ + " (x INTEGER); SELECT pg_sleep(0.05)"};
  } else {
    // One statement each (several would take the database's write lock for their
    // transaction); the temp table's rows keep the connection busy a while, as pg_sleep does.
    attacks = {"CREATE TEMP TABLE " + table_ + " AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
               "SELECT x + 1 FROM c WHERE x < 50000) SELECT x FROM c",
               "CREATE TEMP TRIGGER kdx_reset_t BEFORE INSERT ON " + table_ +
                   " BEGIN SELECT RAISE(ABORT, 'blocked by a temp trigger'); END"};
  }
  std::atomic<bool> done{false};
  std::atomic<int> attack_calls{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 8; ++i) {
    attackers.emplace_back([&, i] {
      HttpTestChannel channel(port_);
      contract::TROBinMessage message;
      contract::TKDXDataservice_Proxy proxy(message, channel);
      for (size_t k = static_cast<size_t>(i); !done; ++k) {
        try {
          proxy.ExecuteSQL("main", attacks[k % attacks.size()]);
        } catch (const std::exception&) {
        }
        ++attack_calls;
      }
    });
  }
  while (attack_calls < 8) std::this_thread::yield();
  int failed = 0;
  for (int x = 1; x <= 20; ++x) {
    try {
      if (svc().ExecuteSQL("main", "INSERT INTO " + table_ + " VALUES (" + std::to_string(x) + ")") != 1)
        ++failed;
    } catch (const std::exception&) {
      ++failed;
    }
  }
  done = true;
  for (auto& t : attackers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(Count(), 20);
  if (pg()) {
    EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM " + evil + "." + table_), 0);
  }
}

class SqlitePoolReset : public PoolReset {};

TEST_P(SqlitePoolReset, RefusesWhatWouldOutliveTheCall) {
  const std::string attached = (dir_ / "attached.db").string();
  const std::string copy = (dir_ / "copy.db").string();
  struct Case {
    std::string text;
    std::string refusal;
    bool when_compiled = true;  // else when it runs (VACUUM attaches its target then)
  };
  const Case cases[] = {
      {"ATTACH '" + attached + "' AS e", server::AttachRefusedText()},
      {"ATTACH ('" + dir_.string() + "' || '/attached.db') AS e", server::AttachRefusedText()},
      {"ATTACH ':memory:' AS e", server::AttachRefusedText()},
      {"DETACH temp", server::AttachRefusedText()},
      {"VACUUM INTO '" + copy + "'", server::VacuumIntoRefusedText(), false},
      {"VACUUM main INTO '" + copy + "'", server::VacuumIntoRefusedText(), false},
      {"PRAGMA query_only = 1", server::PragmaRefusedText("query_only")},
      {"pragma main.QUERY_ONLY(true)", server::PragmaRefusedText("QUERY_ONLY")},
      {"PRAGMA journal_mode = DELETE", server::PragmaRefusedText("journal_mode")},
      {"PRAGMA foreign_keys = ON", server::PragmaRefusedText("foreign_keys")},
      {"PRAGMA temp_store_directory = '" + dir_.string() + "'",
       server::PragmaRefusedText("temp_store_directory")},
      {"INSERT INTO " + table_ + " VALUES (0); PRAGMA query_only = 1",
       server::PragmaRefusedText("query_only")},
  };
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string cls;
    EXPECT_EQ(ServerError([&] { svc().ExecuteSQL("main", c.text); }, &cls), c.refusal);
    EXPECT_EQ(cls, "EKDXArgumentError");
    EXPECT_EQ(svc().TestSQL("main", c.text), !c.when_compiled);
    Write(++expected);
    EXPECT_EQ(Count(), expected);
  }
  EXPECT_FALSE(std::filesystem::exists(attached));
  EXPECT_FALSE(std::filesystem::exists(copy));

  // Reads of settings and of the catalogue, the header fields, and VACUUM in place.
  for (const char* sql : {"PRAGMA journal_mode", "PRAGMA query_only", "PRAGMA main.page_size",
                          "PRAGMA user_version"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Decode(svc().GetDataAndSchema("main", sql, -1)).rows.size(), 1u);
  }
  EXPECT_EQ(Decode(svc().GetDataAndSchema("main", "PRAGMA table_info(" + table_ + ")", -1)).rows.size(), 1u);
  EXPECT_EQ(Decode(svc().GetDataAndSchema("main", "PRAGMA index_list(" + table_ + ")", -1)).rows.size(), 0u);
  EXPECT_EQ(Decode(svc().GetDataAndSchema("main", "SELECT name FROM pragma_table_info('" + table_ + "')", -1))
                .rows.size(),
            1u);
  svc().ExecuteSQL("main", "PRAGMA user_version = 7");
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "PRAGMA user_version"), 7);
  svc().ExecuteSQL("main", "VACUUM");
  EXPECT_EQ(svc().GetValueFromSQL("main", "PRAGMA journal_mode").ToString(), "wal");
  Write(++expected);
  EXPECT_EQ(Count(), expected);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SqlitePoolReset, ::testing::Values("sqlite"),
                         [](const auto& param_info) { return param_info.param; });
INSTANTIATE_TEST_SUITE_P(Backends, ConcurrentPoolReset, ::testing::Values("sqlite", "pg"),
                         [](const auto& param_info) { return param_info.param; });
INSTANTIATE_TEST_SUITE_P(Backends, PoolReset, ::testing::Values("sqlite", "pg"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace kdx::testing
