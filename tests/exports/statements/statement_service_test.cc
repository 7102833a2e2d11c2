// The statement, catalogue, pump and job exports end to end against the reference data
// service, started in process on 127.0.0.1 port 0: data name "main" on SQLite (or on
// PostgreSQL when KDX_TEST_PG_URI is set) and "copy" on SQLite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "kdx/KDXServiceIF.h"
#include "kdx/job_status.h"
#include "server/server.h"
#include "support/error_of.h"
#include "support/service_fixture.h"
#include "support/wait.h"

namespace kdx {
namespace {

using kdx::testing::ErrorOf;

constexpr const char* kServerPrefix = "An exception was raised on the server: ";

bool Contains(const StringList& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

class ReferenceStatements : public ::testing::TestWithParam<std::string>,
                            protected testing::InProcessService {
 protected:
  void SetUp() override {
    server::ServerConfig c = NewService("kdx-statements-test");
    std::string main_uri = SqliteUri("main.db");
    if (pg()) {
      const auto env = testing::TestPgUri();
      if (!env) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
      main_uri = *env;
    }
    c.workers = 2;
    c.job_workers = 1;
    c.data = {{"main", main_uri}, {"copy", SqliteUri("copy.db")}};
    StartService(c);
    ASSERT_TRUE(session_.Connect(server_->url()));
    DropAll();
  }
  void TearDown() override {
    if (server_) DropAll();
    session_.Disconnect();
    StopService();
  }
  bool pg() const { return GetParam() == "pg"; }

  void DropAll() {
    session_.ExecSQL("main", "DROP VIEW IF EXISTS kdx_stmt_view");
    session_.ExecSQL("main", "DROP TABLE IF EXISTS kdx_stmt_items");
    if (pg()) session_.ExecSQL("main", "DROP FUNCTION IF EXISTS kdx_stmt_twice(integer)");
    session_.ExecSQL("copy", "DROP TABLE IF EXISTS kdx_stmt_copy");
  }

  // Items 1 "apple" 3, 2 "banana" 5, 3 "cherry" 7, made and filled through the exports.
  void MakeItems() {
    ASSERT_TRUE(session_.MakeTable("main", "kdx_stmt_items",
                                   "id integer primary key, name varchar(40), qty integer"));
    ASSERT_TRUE(session_.ExecSQL(
        "main",
        "insert into kdx_stmt_items (id, name, qty) values (1, 'apple', 3), (2, 'banana', 5)"));
    ASSERT_TRUE(session_.ExecSQLEx("main",
                                   "insert into kdx_stmt_items (id, name, qty) "
                                   "values (:AuthorityID, :name, :qty)",
                                   "update kdx_stmt_items set qty = qty + 1 where name = :name",
                                   "tester", 3, 0, {"name=cherry", "qty=6"}));
  }

  // Polls a job while `waiting(status, message)` holds, with a generous bound so that a
  // stuck job ends the test; answers the status it saw last.
  template <typename Pred>
  JobStatus Poll(bool bespoke, int32_t id, WideString& message, Pred waiting) {
    int32_t status = 0;
    kdx::testing::WaitUntil(
        [&] {
          status = bespoke ? session_.BespokeDataStatus(id, message)
                           : session_.ExternalDataStatus(id, message);
          return !waiting(status, message);
        },
        std::chrono::seconds(60));
    return static_cast<JobStatus>(status);
  }
  // Polls a job until it leaves the waiting and running states.
  JobStatus PollToEnd(bool bespoke, int32_t id, WideString& message) {
    return Poll(bespoke, id, message, [](int32_t s, const WideString&) { return !JobStatusIsFinal(s); });
  }

  Session session_;
};

TEST_P(ReferenceStatements, TableIsMadeFilledTestedListedAndQueried) {
  const std::string defs = "id integer primary key, name varchar(40), qty integer";
  // PrepareTable has the statement tested, not run; TestSQL hands the verdict on.
  EXPECT_TRUE(session_.PrepareTable("main", "kdx_stmt_items", defs));
  EXPECT_TRUE(session_.TestSQL("main", "create table kdx_stmt_items ( " + defs + " )"));
  EXPECT_FALSE(session_.TableExists("main", "kdx_stmt_items"));
  EXPECT_FALSE(session_.PrepareTable("main", "kdx_stmt_items", "id integer,,"));
  EXPECT_FALSE(session_.TestSQL("main", "create table kdx_stmt_items ( id integer,, )"));

  MakeItems();
  EXPECT_TRUE(session_.TableExists("main", "kdx_stmt_items"));
  EXPECT_EQ(session_.GetIntegerFromSQL("main", "select count(*) from kdx_stmt_items"), 3);
  // ExecSQLEx bound :AuthorityID, :name and :qty, then ran the insert string.
  EXPECT_EQ(session_.GetIntegerFromSQL("main", "select qty from kdx_stmt_items where id = 3"), 7);
  EXPECT_TRUE(session_.ExecSQL("main", "update kdx_stmt_items set qty = qty * 2"));
  // The service's row count: rows changed, 0 for a statement that changes none.
  EXPECT_EQ(session_.ExecSQLRowCount("main", "update kdx_stmt_items set qty = qty where id > 1"),
            2);
  EXPECT_EQ(session_.ExecSQLRowCount("main", "delete from kdx_stmt_items where id > 99"), 0);
  EXPECT_EQ(session_.GetIntegerFromSQL("main", "select sum(qty) from kdx_stmt_items"), 30);

  const Variant name =
      session_.GetValueFromSQL("main", "select name from kdx_stmt_items where id = 2");
  EXPECT_EQ(name.Type(), VariantType::String);
  EXPECT_EQ(name.ToString(), "banana");
  const Variant qty =
      session_.GetValueFromSQL("main", "select qty from kdx_stmt_items where id = 1");
  EXPECT_EQ(qty.Type(), VariantType::Int32);
  EXPECT_EQ(qty.ToInt64(), 6);
  EXPECT_EQ(
      session_.GetValueFromSQL("main", "select name from kdx_stmt_items where id = 99").Type(),
      VariantType::Null);

  // The catalogue.
  ASSERT_TRUE(
      session_.ExecSQL("main", "create view kdx_stmt_view as select name from kdx_stmt_items"));
  StringList names{"stale"};
  session_.GetDBNames(names);
  EXPECT_EQ(names, (StringList{"copy", "main"}));
  session_.GetTableNames("main", names);
  EXPECT_TRUE(Contains(names, "kdx_stmt_items"));
  EXPECT_FALSE(Contains(names, "kdx_stmt_view"));
  session_.GetViewNames("main", names);
  EXPECT_TRUE(Contains(names, "kdx_stmt_view"));
  EXPECT_FALSE(Contains(names, "kdx_stmt_items"));
  EXPECT_FALSE(session_.TableExists("main", "kdx_stmt_view"));
  session_.GetTableNames("copy", names);
  EXPECT_EQ(names, StringList{});

  if (pg()) {
    ASSERT_TRUE(session_.ExecSQL("main",
                                 "create function kdx_stmt_twice(n integer) returns integer "
                                 "language sql as $$ select n * 2 $$"));
    session_.GetProcedureNames("main", names);
    EXPECT_TRUE(Contains(names, "kdx_stmt_twice"));
    EXPECT_NE(session_.GetStoredProcText("main", "kdx_stmt_twice").find("select n * 2"),
              std::string::npos);
    EXPECT_EQ(session_.GetMSCatalogName("main"),
              session_.GetValueFromSQL("main", "select current_database()").ToString());
  } else {
    names = {"stale"};
    session_.GetProcedureNames("main", names);
    EXPECT_EQ(names, StringList{});
    EXPECT_EQ(ErrorOf([&] { session_.GetStoredProcText("main", "p"); }),
              std::string(kServerPrefix) + "SQLite databases have no stored procedures");
    EXPECT_EQ(session_.GetMSCatalogName("main"), "main");
  }

  // The service's own failures pass through with their texts; a failed list is empty.
  names = {"stale"};
  EXPECT_EQ(ErrorOf([&] { session_.GetTableNames("nope", names); }),
            std::string(kServerPrefix) + "Unknown data name \"nope\"");
  EXPECT_EQ(names, StringList{});
  try {
    session_.ExecSQL("main", "insert into kdx_stmt_items (id) values (1)");
    ADD_FAILURE() << "no exception";
  } catch (const ServerException& e) {
    EXPECT_EQ(e.ClassName(), "EDatabaseError");
    EXPECT_EQ(std::string(e.what()).rfind(kServerPrefix, 0), 0u) << e.what();
  }
  // Nothing of the failed insert stayed.
  EXPECT_EQ(session_.GetIntegerFromSQL("main", "select count(*) from kdx_stmt_items"), 3);
}

TEST_P(ReferenceStatements, PumpCopiesRowsFromOneDataNameToAnother) {
  MakeItems();
  ASSERT_TRUE(session_.MakeTable("copy", "kdx_stmt_copy", "ident integer, label varchar(40)"));

  // Two of the three rows, renamed field by field.
  EXPECT_TRUE(session_.PumpData("main", "copy", "select id, name from kdx_stmt_items order by id",
                                "kdx_stmt_copy", {"id", "name"}, {"ident", "label"}, 2));
  EXPECT_EQ(session_.GetIntegerFromSQL("copy", "select count(*) from kdx_stmt_copy"), 2);
  EXPECT_EQ(session_.GetValueFromSQL("copy", "select label from kdx_stmt_copy where ident = 2")
                .ToString(),
            "banana");

  // Empty lists: every source column into the field of the same name; 0: no limit.
  ASSERT_TRUE(session_.ExecSQL("copy", "delete from kdx_stmt_copy"));
  EXPECT_TRUE(session_.PumpData("main", "copy",
                                "select id as ident, name as label from kdx_stmt_items",
                                "kdx_stmt_copy", {}, {}, 0));
  EXPECT_EQ(session_.GetIntegerFromSQL("copy", "select count(*) from kdx_stmt_copy"), 3);

  // Lists of different lengths are sent as they are; the service refuses them.
  EXPECT_EQ(ErrorOf([&] {
              session_.PumpData("main", "copy", "select id, name from kdx_stmt_items",
                                "kdx_stmt_copy", {"id", "name"}, {"ident"}, -1);
            }),
            std::string(kServerPrefix) +
                "The source and destination field lists differ in length (2 and 1)");
  EXPECT_EQ(session_.GetIntegerFromSQL("copy", "select count(*) from kdx_stmt_copy"), 3);
}

TEST_P(ReferenceStatements, JobsRunToTheirEndOrAreCancelled) {
  MakeItems();
  ASSERT_TRUE(session_.MakeTable("copy", "kdx_stmt_copy", "ident integer, label varchar(40)"));
  WideString message = u"stale";

  // An external job copying from "main" into "copy", polled to its end.
  const int32_t external = session_.ExternalDataInit(
      "copy", "main", "", "",
      "INTO kdx_stmt_copy select id as ident, name as label from kdx_stmt_items");
  EXPECT_EQ(PollToEnd(false, external, message), JobStatus::Finished) << base::Utf16ToUtf8(message);
  EXPECT_EQ(message, u"Copied 3 rows into kdx_stmt_copy");
  EXPECT_EQ(session_.GetIntegerFromSQL("copy", "select count(*) from kdx_stmt_copy"), 3);

  // A bespoke script, polled to its end.
  const int32_t script = session_.BespokeDataInit(
      "SqlScript", "", "main", "",
      "update kdx_stmt_items set qty = 0 where id = 1; delete from kdx_stmt_items where id = 2");
  EXPECT_EQ(PollToEnd(true, script, message), JobStatus::Finished) << base::Utf16ToUtf8(message);
  EXPECT_EQ(message, u"Script done; 2 rows changed");
  EXPECT_EQ(session_.GetIntegerFromSQL("main", "select count(*) from kdx_stmt_items"), 2);

  // A job that would run for hours, cancelled once it runs its statement: its insert is
  // rolled back. The script's progress text is set once its interrupter is in place.
  const std::string endless =
      pg() ? "select pg_sleep(36000)"
           : "select count(*) from (with recursive c(x) as (select 1 union all select x + 1 "
             "from c where x < 100000000000) select x from c)";
  const int32_t spinner = session_.BespokeDataInit(
      "SqlScript", "", "main", "",
      "insert into kdx_stmt_items (id, name, qty) values (9, 'fig', 1); " + endless);
  EXPECT_NE(spinner, script);
  ASSERT_EQ(Poll(true, spinner, message,
                 [](int32_t s, const WideString& m) {
                   return !JobStatusIsFinal(s) && m != u"Running the script";
                 }),
            JobStatus::Running)
      << base::Utf16ToUtf8(message);
  session_.BespokeDataCancel(spinner);
  EXPECT_EQ(PollToEnd(true, spinner, message), JobStatus::Cancelled) << base::Utf16ToUtf8(message);
  EXPECT_EQ(message, u"Cancelled; its changes were rolled back");
  EXPECT_EQ(session_.GetIntegerFromSQL("main", "select count(*) from kdx_stmt_items where id = 9"), 0);
  // A job waiting for the one job worker, cancelled before it starts.
  const int32_t blocker = session_.BespokeDataInit("SqlScript", "", "main", "", endless);
  const int32_t waiting = session_.BespokeDataInit("SqlScript", "", "main", "", endless);
  ASSERT_EQ(Poll(true, blocker, message,
                 [](int32_t s, const WideString& m) {
                   return !JobStatusIsFinal(s) && m != u"Running the script";
                 }),
            JobStatus::Running);
  EXPECT_EQ(session_.BespokeDataStatus(waiting, message), JobStatusCode(JobStatus::Queued));
  EXPECT_EQ(message, u"Waiting for a worker");
  session_.BespokeDataCancel(waiting);
  EXPECT_EQ(session_.BespokeDataStatus(waiting, message), JobStatusCode(JobStatus::Cancelled));
  EXPECT_EQ(message, u"Cancelled before it started");
  session_.BespokeDataCancel(blocker);
  EXPECT_EQ(PollToEnd(true, blocker, message), JobStatus::Cancelled) << base::Utf16ToUtf8(message);

  // Identifiers are the service's: an unknown one answers its status, and its cancel
  // raises the service's text.
  message = u"stale";
  EXPECT_EQ(session_.ExternalDataStatus(999999, message), JobStatusCode(JobStatus::Unknown));
  EXPECT_EQ(message, u"Unknown job id 999999");
  EXPECT_EQ(ErrorOf([&] { session_.ExternalDataCancel(-7); }),
            std::string(kServerPrefix) + "Unknown job id -7");
  EXPECT_EQ(ErrorOf([&] { session_.BespokeDataInit("NoSuchJob", "", "main", "", ""); }),
            std::string(kServerPrefix) +
                "Unknown bespoke job class \"NoSuchJob\" (known: CsvImport, SqlScript)");
}

INSTANTIATE_TEST_SUITE_P(Backends, ReferenceStatements, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace kdx
