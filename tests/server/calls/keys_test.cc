// Several keys by number, each with its grants: the envelope's number picks the key, the
// dispatcher enforces data names, "may" words and max_calls, what a key begins stays its
// own, read-only data names write nothing, and a reload takes keys away and adds them.
// On SQLite and, with KDX_TEST_PG_URI, on PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "server/backends/backend.h"
#include "server/config.h"
#include "support/captured_log.h"
#include "support/service_fixture.h"
#include "support/wait.h"
#include "wire/message.h"

namespace kdx::testing {
namespace {

constexpr char kReportingText[] = "1111222233334444";
constexpr char kLoaderText[] = "5555666677778888";
constexpr char kOtherLoaderText[] = "9999aaaabbbbcccc";
constexpr char kLimitedText[] = "ddddeeeeffff0000";

server::KeyConfig Key(uint16_t number, const char* name, const char* text,
                      std::vector<std::string> data, bool may_all, int max_calls = 0) {
  server::KeyConfig k;
  k.number = number;
  k.name = name;
  k.key_text = text;
  k.all_data = data.empty();
  k.data = std::move(data);
  k.may_jobs = k.may_blobs = k.may_transactions = k.may_pump = may_all;
  k.max_calls = max_calls;
  k.where = "test.toml:1";
  return k;
}

// One client of one key: its channel and proxies.
struct KeyClient {
  KeyClient(int port, const char* text, uint16_t number)
      : channel(port, "/BIN", text, number), svc(message, channel), tx(tx_message, channel) {}
  contract::TROBinMessage message, tx_message;
  HttpTestChannel channel;
  contract::TKDXDataservice_Proxy svc;
  contract::TKDXTransactions_Proxy tx;
};

class Keys : public ServiceFixture {
 protected:
  void Configure(server::ServerConfig& c) override {
    // A read-only data name and a read-write one on the same SQLite file.
    {
      auto db = server::OpenSqlite((dir_ / "shared.db").string());
      db->Execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
      db->Execute("INSERT INTO t VALUES (1, 'one'), (2, 'two')");
    }
    c.data.push_back({"ro", SqliteUri("shared.db")});
    c.data.push_back({"rw", SqliteUri("shared.db")});
    c.read_only_data = {"ro"};
    c.keys = {Key(1, "reporting", kReportingText, {"main", "ro"}, false),
              Key(2, "loader", kLoaderText, {}, true),
              Key(3, "other-loader", kOtherLoaderText, {"main"}, true),
              Key(4, "limited", kLimitedText, {}, false, 1)};
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    if (IsSkipped()) return;
    reporting_ = std::make_unique<KeyClient>(port_, kReportingText, 1);
    loader_ = std::make_unique<KeyClient>(port_, kLoaderText, 2);
    other_loader_ = std::make_unique<KeyClient>(port_, kOtherLoaderText, 3);
  }
  void TearDown() override {
    reporting_.reset();
    loader_.reset();
    other_loader_.reset();
    ServiceFixture::TearDown();
  }

  std::unique_ptr<KeyClient> reporting_, loader_, other_loader_;
};

TEST_P(Keys, TheEnvelopesNumberPicksTheKeyAndAnUnknownNumberIsABadEnvelope) {
  CapturedLog log;
  EXPECT_EQ(reporting_->svc.CheckConnection(), 1);
  EXPECT_EQ(reporting_->channel.last_request().key_number, 1);
  EXPECT_EQ(svc().CheckConnection(), 1);  // key 0, the default key, as before

  std::string request;
  wire::Writer w(request);
  wire::WriteMessageHeader(w, wire::MessageKind::Request, "KDXDataservice", "CheckConnection");
  auto sealed = [&](const char* text, uint16_t number) {
    wire::EnvelopeCodec codec(std::make_shared<const wire::EnvelopeKeys>(text), {});
    wire::SealParams p;
    p.key_number = number;
    std::string out;
    codec.Seal(request, out, p);
    return out;
  };
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"a number the service does not hold", sealed(kReportingText, 9)},
      {"key 1's text under key 2's number", sealed(kReportingText, 2)},
      {"key 1's text under number 0", sealed(kReportingText, 0)},
      {"the default key's text under number 1", sealed(kDefaultKeyText, 1)},
  };
  for (const auto& [name, body] : refused) {
    SCOPED_TRACE(name);
    auto r = channel_->Post(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, server::kBadEnvelopeText);
  }

  // The log names the key of every call, never its text.
  const auto lines = log.Lines("call CheckConnection");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" from 127.0.0.1 key=reporting: ok in "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" key=default: ok in "), std::string::npos) << lines[1];
  for (const char* text : {kReportingText, kLoaderText, kDefaultKeyText})
    EXPECT_FALSE(log.Has(text)) << text;
}

TEST_P(Keys, ADataNameOutsideTheGrantsIsAnsweredAsOneThatDoesNotExist) {
  std::string cls, missing_cls;
  const std::string missing =
      ServerError([&] { svc().GetTableNames("nosuch"); }, &missing_cls);
  EXPECT_EQ(missing, "Unknown data name \"nosuch\"");
  // Each road that names a data name by its first value.
  const std::vector<std::pair<const char*, std::function<void()>>> foreign = {
      {"GetTableNames", [&] { reporting_->svc.GetTableNames("other"); }},
      {"ExecuteSQL", [&] { reporting_->svc.ExecuteSQL("other", "SELECT 1"); }},
      {"GetDataAndSchema", [&] { reporting_->svc.GetDataAndSchema("other", "SELECT 1", -1); }},
      {"TableExists", [&] { reporting_->svc.TableExists("OTHER", "t"); }},
  };
  for (const auto& [name, call] : foreign) {
    SCOPED_TRACE(name);
    const std::string text = ServerError(call, &cls);
    EXPECT_EQ(cls, missing_cls);
    EXPECT_TRUE(text == "Unknown data name \"other\"" || text == "Unknown data name \"OTHER\"")
        << text;
  }
  // A key with every may word but one data name: a pump's destination and an external
  // job's source are data names too.
  EXPECT_EQ(ServerError([&] {
              other_loader_->svc.PumpData("main", "other", "SELECT 1", "t", nullptr, nullptr, 0);
            }),
            "Unknown data name \"other\"");
  EXPECT_EQ(ServerError([&] {
              other_loader_->svc.ExternalDataInit("main", "other", "", "", "INTO t SELECT 1");
            }),
            "Unknown data name \"other\"");

  // Its own data names work (in any letter case), and the list shows only them.
  EXPECT_NO_THROW(reporting_->svc.GetTableNames("MAIN"));
  EXPECT_EQ(reporting_->svc.GetAvailableDatabases()->ToVector(),
            (std::vector<std::string>{"main", "ro"}));
  EXPECT_EQ(svc().GetAvailableDatabases()->Count(), 4);
}

TEST_P(Keys, EachFamilyNeedsItsMayWord) {
  Exec("main", "DROP TABLE IF EXISTS docs");
  Exec("main", std::string("CREATE TABLE docs (id INTEGER PRIMARY KEY, data ") + blob_type() + ")");
  Exec("main", "INSERT INTO docs (id) VALUES (1)");
  std::u16string message;
  struct Case {
    const char* word;
    std::function<void(KeyClient&)> call;
  };
  const std::vector<Case> cases = {
      {"transactions", [](KeyClient& k) { k.tx.BeginTransaction("main"); }},
      {"jobs", [&](KeyClient& k) { k.svc.ExternalDataStatus(12345, message); }},
      {"blobs",
       [](KeyClient& k) { k.svc.SaveBlobField("main", "docs", "id", "data", "1", std::string("x")); }},
      {"pump", [](KeyClient& k) { k.svc.PumpData("main", "main", "SELECT 1", "t", nullptr, nullptr, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    std::string cls;
    EXPECT_EQ(ServerError([&] { c.call(*reporting_); }, &cls),
              std::string("Key \"reporting\" may not use ") + c.word +
                  " (its grants lack the word \"" + c.word + "\" in may)");
    EXPECT_EQ(cls, "EKDXArgumentError");
    // A key with the word gets past the grant (whatever the operation answers then).
    EXPECT_EQ(ServerError([&] { c.call(*loader_); }).find("may not use"), std::string::npos);
  }
  // Reading a large field is not a write: the data name's grant covers it.
  EXPECT_NO_THROW(reporting_->svc.GetBlobLength("main", "docs", "data", "id", Variant("1")));
}

TEST_P(Keys, TransactionsJobsAndUploadsBelongToTheKeyThatBeganThem) {
  Exec("main", "DROP TABLE IF EXISTS t");
  Exec("main", "DROP TABLE IF EXISTS docs");
  Exec("main", "CREATE TABLE t (id INTEGER)");
  Exec("main", std::string("CREATE TABLE docs (id INTEGER PRIMARY KEY, data ") + blob_type() + ")");
  Exec("main", "INSERT INTO docs (id) VALUES (1)");

  // A transaction: another key's use of its id is the answer to an id never begun.
  const std::string id = loader_->tx.BeginTransaction("main");
  std::string foreign_cls, unknown_cls;
  const std::string foreign =
      ServerError([&] { other_loader_->tx.TxExecuteSQL(id, "INSERT INTO t VALUES (1)"); },
                  &foreign_cls);
  const std::string unknown = ServerError(
      [&] {
        other_loader_->tx.TxExecuteSQL(id.substr(0, id.find(':') + 1) + std::string(32, '0'),
                                       "INSERT INTO t VALUES (1)");
      },
      &unknown_cls);
  EXPECT_EQ(foreign, unknown);
  EXPECT_EQ(foreign_cls, unknown_cls);
  EXPECT_EQ(ServerError([&] { other_loader_->tx.RollbackTransaction(id); }), unknown);
  // Its own key still holds it, untouched.
  loader_->tx.TxExecuteSQL(id, "INSERT INTO t VALUES (7)");
  loader_->tx.CommitTransaction(id);
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM t"), 1);

  // A job: another key's status is "unknown", its cancel the unknown id's error.
  const int32_t job = loader_->svc.BespokeDataInit("SqlScript", "", "main", "", "SELECT 1");
  std::u16string foreign_msg, own_msg;
  EXPECT_EQ(other_loader_->svc.BespokeDataStatus(job, foreign_msg),
            static_cast<int32_t>(JobStatus::Unknown));
  EXPECT_EQ(Variant(foreign_msg).ToString(), "Unknown job id " + std::to_string(job));
  EXPECT_EQ(ServerError([&] { other_loader_->svc.BespokeDataCancel(job); }),
            "Unknown job id " + std::to_string(job));
  EXPECT_NE(loader_->svc.BespokeDataStatus(job, own_msg), static_cast<int32_t>(JobStatus::Unknown));

  // An upload: another key's chunk ends nothing and is refused as an unknown upload's.
  auto handle = loader_->svc.SaveLargeBlobFieldStart("main", "docs", "id", "data", "1",
                                                     std::string(7999, 'a'), 7999);
  ASSERT_EQ(handle->GetItem(0), 0);
  EXPECT_EQ(other_loader_->svc.SaveLargeBlobFieldAddChunk("main", "docs", "data", "xyz", 7999,
                                                          handle.get(), 3),
            -1);
  EXPECT_NE(loader_->svc.SaveLargeBlobFieldAddChunk("main", "docs", "data", "xyz", 7999,
                                                    handle.get(), 3),
            -1);
  EXPECT_EQ(svc().GetBlobLength("main", "docs", "data", "id", Variant("1")), 2 * 8002);
}

TEST_P(Keys, MaxCallsRefusesAKeysExtraCallAtOnceAndHoldsNoOtherKeyBack) {
  KeyClient limited(port_, kLimitedText, 4), limited2(port_, kLimitedText, 4);
  // One call of the limited key runs long; while it runs its next call is refused at once.
  const std::string slow =
      pg() ? "SELECT pg_sleep(3)"
           : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 30000000) "
             "SELECT count(*) FROM c";
  std::string refused, cls;
  std::future<std::string> running;
  // The slow call must hold the key's one slot first: should the probe below win the race
  // for it, the slow call is the one refused, and the round is played again.
  for (int round = 0; round < 3; ++round) {
    running = std::async(std::launch::async,
                         [&] { return ServerError([&] { limited.svc.ExecuteSQL("main", slow); }); });
    ASSERT_TRUE(WaitUntil([&] { return server_->calls_in_progress() >= 1; }));
    refused.clear();
    while (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      refused = ServerError([&] { limited2.svc.CheckConnection(); }, &cls);
      if (refused != "<none>") break;
    }
    const bool slow_refused = running.wait_for(std::chrono::seconds(0)) ==
                                  std::future_status::ready &&
                              running.get().find("max_calls") != std::string::npos;
    if (!slow_refused) break;
  }
  EXPECT_EQ(cls, "EKDXLimitError");
  EXPECT_EQ(refused.rfind("Key \"limited\" has 1 calls in progress, the most it may have "
                          "(max_calls = 1)", 0),
            0u)
      << refused;
  // Other keys are not held back meanwhile.
  if (running.valid() &&
      running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    EXPECT_EQ(loader_->svc.CheckConnection(), 1);
  }
  if (running.valid()) running.get();
  // The slot is given back when the call ends.
  EXPECT_EQ(limited2.svc.CheckConnection(), 1);
}

// SQLite opens a read-only data name's file read-only: no statement, pragma or field write
// changes it; the same file under another data name is written as ever.
TEST_P(Keys, AReadOnlySqliteDataNameWritesNothing) {
  if (pg()) GTEST_SKIP() << "the SQLite data names are the same in both runs";
  const std::vector<std::string> writes = {
      "INSERT INTO t VALUES (3, 'three')",
      "UPDATE t SET name = 'x'",
      "DELETE FROM t",
      "REPLACE INTO t VALUES (1, 'x')",
      "CREATE TABLE u (id INTEGER)",
      "CREATE INDEX t_name ON t (name)",
      "DROP TABLE t",
      "ALTER TABLE t ADD COLUMN more TEXT",
      "PRAGMA user_version = 5",
      "VACUUM",
      "BEGIN; INSERT INTO t VALUES (4, 'four'); COMMIT",
  };
  for (const std::string& sql : writes) {
    SCOPED_TRACE(sql);
    std::string cls;
    EXPECT_NE(ServerError([&] { reporting_->svc.ExecuteSQL("ro", sql); }, &cls), "<none>");
    EXPECT_NE(ServerError([&] { svc().ExecuteSQL("ro", sql); }, &cls), "<none>");
  }
  EXPECT_NE(ServerError([&] { svc().SaveTextField("ro", "t", "id", "name", "1", "x"); }), "<none>");
  EXPECT_EQ(svc().GetIntegerFromSQL("ro", "SELECT count(*) FROM t WHERE name IN ('one', 'two')"), 2);
  EXPECT_EQ(svc().GetIntegerFromSQL("ro", "PRAGMA user_version"), 0);
  // Read-write through the other name, and the read-only name sees it.
  svc().ExecuteSQL("rw", "INSERT INTO t VALUES (3, 'three')");
  EXPECT_EQ(reporting_->svc.GetIntegerFromSQL("ro", "SELECT count(*) FROM t"), 3);
}

// A reload: a removed key's envelopes are refused from then on and what it began ends; an
// added key works at once; a config that does not check keeps the old keys.
TEST_P(Keys, AReloadRemovesAndAddsKeys) {
  Exec("main", "DROP TABLE IF EXISTS t");
  Exec("main", "CREATE TABLE t (id INTEGER)");
  const std::string id = other_loader_->tx.BeginTransaction("main");
  other_loader_->tx.TxExecuteSQL(id, "INSERT INTO t VALUES (1)");

  server::ServerConfig broken;
  broken.keys = {Key(5, "new", "0101010101010101", {"nosuch"}, false)};
  try {
    server_->ReloadKeys(broken);
    ADD_FAILURE() << "a grant of a data name that does not exist was taken";
  } catch (const kdx::Exception& e) {
    EXPECT_STREQ(e.what(), "test.toml:1: keys.data: no data name \"nosuch\"");
  }
  EXPECT_EQ(other_loader_->svc.CheckConnection(), 1);  // the old keys still hold

  CapturedLog log;
  server::ServerConfig fresh;
  fresh.keys = {Key(1, "reporting", kReportingText, {"main", "ro"}, false),
                Key(2, "loader", kLoaderText, {}, true),
                Key(5, "new", "0101010101010101", {"main"}, false)};
  fresh.read_only_data = {"ro"};
  server_->ReloadKeys(fresh);
  EXPECT_TRUE(log.Has("key 3 (other-loader) removed: 1 transaction(s) rolled back, 0 job(s) "
                      "cancelled, 0 upload(s) dropped"));
  try {
    other_loader_->svc.CheckConnection();
    ADD_FAILURE() << "a removed key was taken";
  } catch (const TransportException& e) {
    EXPECT_EQ(e.HttpStatus(), 400);
  }
  EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM t"), 0);  // rolled back
  EXPECT_EQ(loader_->svc.CheckConnection(), 1);
  KeyClient added(port_, "0101010101010101", 5);
  EXPECT_EQ(added.svc.GetAvailableDatabases()->ToVector(), std::vector<std::string>{"main"});
}

// read_only_data reloads: from then on a data name newly listed lends only connections
// opened read-only, and one taken off the list read-write ones again. A transaction begun
// before keeps its connection, which is closed rather than lent again when it ends. A
// PostgreSQL role that may write, newly listed, fails the reload and nothing changes.
TEST_P(Keys, AReloadChangesReadOnlyData) {
  auto reload = [this](std::vector<std::string> read_only) {
    server::ServerConfig fresh;
    fresh.keys = {Key(1, "reporting", kReportingText, {"main", "ro"}, false),
                  Key(2, "loader", kLoaderText, {}, true),
                  Key(3, "other-loader", kOtherLoaderText, {"main"}, true),
                  Key(4, "limited", kLimitedText, {}, false, 1)};
    fresh.read_only_data = std::move(read_only);
    fresh.read_only_where = "test.toml:2";
    server_->ReloadKeys(fresh);
  };
  if (pg()) {
    // "main" is the database owner's: it may write everything.
    Exec("main", "DROP TABLE IF EXISTS t");
    Exec("main", "CREATE TABLE t (id INTEGER)");
    try {
      reload({"ro", "main"});
      ADD_FAILURE() << "a role that may write was listed read-only";
    } catch (const kdx::Exception& e) {
      EXPECT_EQ(std::string(e.what()).find("test.toml:2: Data name main is read-only "
                                           "(read_only_data), but its role may write: CREATE "
                                           "on database "),
                0u)
          << e.what();
    }
    Exec("main", "INSERT INTO t VALUES (1)");
    EXPECT_EQ(svc().GetIntegerFromSQL("main", "SELECT count(*) FROM t"), 1);
    return;
  }
  Exec("rw", "INSERT INTO t VALUES (3, 'three')");  // leaves an idle read-write connection
  const std::string id = loader_->tx.BeginTransaction("rw");
  CapturedLog log;
  reload({"ro", "rw"});
  EXPECT_TRUE(log.Has("data name rw is served read-only from now on"));
  const std::string refused = ServerError([&] { Exec("rw", "INSERT INTO t VALUES (4, 'four')"); });
  EXPECT_NE(refused.find("readonly database"), std::string::npos) << refused;
  // The transaction in flight writes on, on the connection it was lent.
  loader_->tx.TxExecuteSQL(id, "INSERT INTO t VALUES (5, 'five')");
  loader_->tx.CommitTransaction(id);
  // Its connection came back opened read-write: closed, not lent again.
  EXPECT_NE(ServerError([&] { Exec("rw", "INSERT INTO t VALUES (6, 'six')"); })
                .find("readonly database"),
            std::string::npos);

  reload({"ro"});
  EXPECT_TRUE(log.Has("data name rw is served read-write from now on"));
  Exec("rw", "INSERT INTO t VALUES (7, 'seven')");
  // 1, 2, 3, 5 and 7: nothing of the refused writes.
  EXPECT_EQ(svc().GetIntegerFromSQL("rw", "SELECT count(*) FROM t"), 5);
  EXPECT_EQ(svc().GetIntegerFromSQL("rw", "SELECT sum(id) FROM t"), 18);
}

// Named /sqlite and /pg, so that the PostgreSQL cases run one at a time with the others.
INSTANTIATE_TEST_SUITE_P(Backends, Keys, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// A read-only PostgreSQL data name: the service starts only with a role that can write
// nothing, names what a writer may do, and no statement or SET reaches a write.
class ReadOnlyPostgres : public ::testing::Test, protected InProcessService {
 protected:
  static std::string WithUser(const std::string& uri, const std::string& user) {
    const size_t scheme = uri.find("://") + 3;
    return uri.substr(0, scheme) + user + uri.substr(uri.find('@', scheme));
  }
  void SetUp() override {
    const auto uri = TestPgUri();
    if (!uri) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
    uri_ = *uri;
    try {
      admin_ = server::OpenPostgres(WithUser(uri_, "postgres"), "", "");
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no superuser connection to the test cluster: " << e.what();
    }
    owner_ = server::OpenPostgres(uri_, "", "");
    Drop();
    owner_->Execute("CREATE TABLE kdx_ro_t (id integer)");
    owner_->Execute("INSERT INTO kdx_ro_t VALUES (1), (2)");
    admin_->Execute("CREATE ROLE kdx_keys_reader LOGIN");
    admin_->Execute("GRANT CONNECT ON DATABASE kdx_test TO kdx_keys_reader");
    admin_->Execute("REVOKE CREATE ON SCHEMA public FROM PUBLIC");
    owner_->Execute("GRANT USAGE ON SCHEMA public TO kdx_keys_reader");
    owner_->Execute("GRANT SELECT ON kdx_ro_t TO kdx_keys_reader");
  }
  void TearDown() override {
    StopService();
    if (admin_) Drop();
  }
  void Drop() {
    owner_->Execute("DROP TABLE IF EXISTS kdx_ro_t");
    owner_->Execute("DROP FUNCTION IF EXISTS kdx_ro_definer()");
    admin_->Execute(
        "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kdx_keys_reader') THEN "
        "DROP OWNED BY kdx_keys_reader; DROP ROLE kdx_keys_reader; END IF; END $$");
  }
  // The start's refusal text, "" when the service started (it is then left running).
  std::string Start(const std::string& uri) {
    server::ServerConfig c = NewService("kdx-keys-ro");
    c.data = {{"reports", uri}};
    c.read_only_data = {"reports"};
    try {
      StartService(c);
    } catch (const kdx::Exception& e) {
      return e.what();
    }
    return "";
  }

  std::string uri_;
  std::unique_ptr<server::Connection> admin_, owner_;
};

TEST_F(ReadOnlyPostgres, StartsOnlyWithARoleThatCanWriteNothing) {
  // The owner of the database may write everything: each power is named.
  const std::string owner = Start(uri_);
  EXPECT_NE(owner.find("Data name reports is read-only (read_only_data), but its role may "
                       "write: "),
            std::string::npos)
      << owner;
  EXPECT_NE(owner.find("may write: CREATE on database kdx_test, CREATE on schema public, "
                       "INSERT, UPDATE, DELETE, TRUNCATE on table "),
            std::string::npos)
      << owner;

  const std::string reader = WithUser(uri_, "kdx_keys_reader");
  owner_->Execute("GRANT UPDATE ON kdx_ro_t TO kdx_keys_reader");
  EXPECT_NE(Start(reader).find("may write: UPDATE on table kdx_ro_t"), std::string::npos);
  owner_->Execute("REVOKE UPDATE ON kdx_ro_t FROM kdx_keys_reader");
  // A SECURITY DEFINER function of a writer writes with its owner's rights.
  owner_->Execute(
      "CREATE FUNCTION kdx_ro_definer() RETURNS void LANGUAGE sql SECURITY DEFINER "
      "AS 'INSERT INTO kdx_ro_t VALUES (99)'");
  EXPECT_NE(Start(reader).find("EXECUTE on the SECURITY DEFINER function kdx_ro_definer() of "
                               "role kdx"),
            std::string::npos);
  owner_->Execute("REVOKE EXECUTE ON FUNCTION kdx_ro_definer() FROM PUBLIC");

  ASSERT_EQ(Start(reader), "");
  HttpTestChannel channel(port_);
  contract::TROBinMessage message;
  contract::TKDXDataservice_Proxy svc(message, channel);
  EXPECT_EQ(svc.GetIntegerFromSQL("reports", "SELECT count(*) FROM kdx_ro_t"), 2);
  const std::vector<std::string> writes = {
      "INSERT INTO kdx_ro_t VALUES (3)",
      "UPDATE kdx_ro_t SET id = 5",
      "DELETE FROM kdx_ro_t",
      "TRUNCATE kdx_ro_t",
      "CREATE TABLE kdx_ro_new (id integer)",
      "WITH w AS (INSERT INTO kdx_ro_t VALUES (4) RETURNING id) SELECT count(*) FROM w",
      "SET default_transaction_read_only = off; INSERT INTO kdx_ro_t VALUES (5)",
      "SET ROLE kdx; INSERT INTO kdx_ro_t VALUES (6)",
      "SET SESSION AUTHORIZATION kdx; INSERT INTO kdx_ro_t VALUES (7)",
      "SELECT kdx_ro_definer()",
  };
  for (const std::string& sql : writes) {
    SCOPED_TRACE(sql);
    EXPECT_NE(ServerError([&] { svc.ExecuteSQL("reports", sql); }), "<none>");
  }
  EXPECT_EQ(svc.GetIntegerFromSQL("reports", "SELECT count(*) FROM kdx_ro_t"), 2);

  // Every new pooled connection is checked: while a transaction holds the one open, a
  // role that has been given a write meanwhile is refused its next connection.
  owner_->Execute("GRANT INSERT ON kdx_ro_t TO kdx_keys_reader");
  contract::TROBinMessage tx_message;
  contract::TKDXTransactions_Proxy tx(tx_message, channel);
  const std::string id = tx.BeginTransaction("reports");
  EXPECT_NE(ServerError([&] { svc.GetIntegerFromSQL("reports", "SELECT 1"); })
                .find("may write: INSERT on table kdx_ro_t"),
            std::string::npos);
  tx.RollbackTransaction(id);
}

}  // namespace
}  // namespace kdx::testing
