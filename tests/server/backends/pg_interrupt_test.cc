// A PostgreSQL connection's interrupter against the moments a cancel request can arrive:
// before the statement is sent (PostgreSQL alone would ignore it, and the statement would run
// to its end), while it runs, and after its statement has ended.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "server/backends/backend.h"

namespace kdx::server {
namespace {

// Takes the parameter only to be named `/pg` with the other PostgreSQL cases.
class PgInterrupts : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("KDX_TEST_PG_URI");
    if (!uri || !*uri) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
    c_ = OpenConnection(uri);
    watcher_ = OpenConnection(uri);
  }
  // The SQLSTATE of `sql`'s failure; "none" when it ran to its end.
  std::string StateOf(const std::string& sql) {
    try {
      c_->Execute(sql);
      return "none";
    } catch (const ServiceError& e) {
      return e.sql_state();
    }
  }
  std::unique_ptr<Connection> c_;
  std::unique_ptr<Connection> watcher_;
};

// An hour-long statement: one that is not stopped fails the case by the test's time-out.
constexpr const char* kEndless = "SELECT pg_sleep(3600)";

TEST_P(PgInterrupts, ARequestBeforeTheStatementRefusesItAndIsThenSpent) {
  c_->Interrupter()();
  EXPECT_FALSE(c_->Healthy()) << "a connection with a request kept goes to no other call";
  EXPECT_EQ(StateOf(kEndless), "57014");
  EXPECT_TRUE(c_->Healthy());
  EXPECT_EQ(StateOf("SELECT 1"), "none");
}

TEST_P(PgInterrupts, ARequestWhileTheStatementRunsStopsIt) {
  std::thread canceller([&] {
    // Waits until the backend runs the statement, as the server sees it.
    for (;;) {
      auto cur = watcher_->Query(
          "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = '" +
          std::string(kEndless) + "'");
      if (cur->Next() && cur->Int(0) > 0) break;
      std::this_thread::yield();
    }
    c_->Interrupter()();
  });
  const std::string state = StateOf(kEndless);
  canceller.join();
  EXPECT_EQ(state, "57014");
}

TEST_P(PgInterrupts, AForgottenRequestLeavesTheNextStatementAlone) {
  // A transaction's call asked for a cancel just as its statement ended; the next call of
  // the transaction must not be refused for it.
  c_->Begin();
  c_->Execute("SELECT 1");
  c_->Interrupter()();
  c_->ForgetInterrupt();
  EXPECT_TRUE(c_->Healthy());
  EXPECT_EQ(StateOf("SELECT 2"), "none");
  c_->Rollback();
}

INSTANTIATE_TEST_SUITE_P(Backends, PgInterrupts, ::testing::Values("pg"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace kdx::server
