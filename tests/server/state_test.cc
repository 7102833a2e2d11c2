// Two service instances in one process sharing one state database (KDX_TEST_PG_URI) and
// one PostgreSQL data name: the schema rules, jobs and uploads seen from either instance.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/utf.h"
#include "kdx/job_status.h"
#include "server/http_test_channel.h"
#include "server/server.h"
#include "server/service.h"
#include "server/state_db.h"
#include "server/state_salts.h"
#include "server/state_uploads.h"
#include "support/wait.h"
#include "wire/message.h"

namespace kdx::testing {
namespace {

using server::KDXDataservice;
using server::ServerConfig;

// Runs `sql` on a connection of its own; fails the test on an error.
void Sql(const std::string& uri, const std::string& sql) {
  PGconn* c = PQconnectdb(uri.c_str());
  PQclear(PQexec(c, "SET client_min_messages = warning"));
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType s = PQresultStatus(r);
  EXPECT_TRUE(s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
}

constexpr const char* kDropState =
    "DROP TABLE IF EXISTS kdx_state_salts, kdx_state_chunks, kdx_state_uploads, kdx_state_jobs,"
    " kdx_state_instances, kdx_state_schema CASCADE;"
    "DROP SEQUENCE IF EXISTS kdx_state_instance_ids, kdx_state_job_ids, kdx_state_upload_ids";

std::string ServiceError(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

class State : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("KDX_TEST_PG_URI");
    if (!uri || !*uri) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
    uri_ = uri;
    Sql(uri_, kDropState);
    table_ = "kdx_state_docs_" + std::to_string(::getpid());
    Sql(uri_, "DROP TABLE IF EXISTS " + table_ + "; CREATE TABLE " + table_ +
                  " (id INTEGER PRIMARY KEY, data BYTEA); INSERT INTO " + table_ +
                  " VALUES (1, 'old')");
    dir_ = std::filesystem::temp_directory_path() / ("kdx-state-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
    if (!uri_.empty()) Sql(uri_, "DROP TABLE IF EXISTS " + table_ + "; " + kDropState);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  ServerConfig Config() {
    ServerConfig c;
    c.data_dir = dir_.string();
    c.workers = 2;
    c.job_workers = 1;
    c.data = {{"main", uri_}};
    c.state = uri_;
    c.job_owner_timeout_ms = 600;
    c.max_uploads_per_address = 2;
    return c;
  }
  void StartBoth() {
    a_ = std::make_unique<KDXDataservice>(Config());
    b_ = std::make_unique<KDXDataservice>(Config());
  }

  int32_t Status(KDXDataservice& s, int32_t id, std::string& message) {
    std::u16string m;
    const int32_t code = s.BespokeDataStatus(id, m);
    message = base::Utf16ToUtf8(m);
    return code;
  }

  std::string Value(KDXDataservice& s) {
    auto v = s.GetValueFromSQL("main", "SELECT data FROM " + table_ + " WHERE id = 1");
    return v.TextValue();
  }

  std::string uri_, table_;
  std::filesystem::path dir_;
  std::unique_ptr<KDXDataservice> a_, b_;
};

TEST_P(State, SchemaIsCreatedOnceAndANewerOneIsRefusedWithoutThePassword) {
  StartBoth();  // the second instance finds the schema the first one made
  EXPECT_NE(a_->state()->instance_id(), b_->state()->instance_id());
  EXPECT_EQ(b_->state()->found_version(), server::kStateSchemaVersion);
  b_.reset();
  a_.reset();

  Sql(uri_, "UPDATE kdx_state_schema SET version = 99");
  const std::string password = uri_.substr(uri_.find(':', 14) + 1, uri_.find('@') - uri_.find(':', 14) - 1);
  ASSERT_FALSE(password.empty());
  const std::string newer = ServiceError([&] { a_ = std::make_unique<KDXDataservice>(Config()); });
  EXPECT_NE(newer.find("its schema is version 99, newer than version " +
                       std::to_string(server::kStateSchemaVersion) +
                       " that this kdx-dataservice knows"),
            std::string::npos)
      << newer;
  // A database that cannot be reached: the redacted URI, never the password.
  ServerConfig bad = Config();
  bad.state = "postgresql://kdx:" + password + "@127.0.0.1:1/nowhere";
  const std::string unreachable = ServiceError([&] { KDXDataservice s(bad); });
  EXPECT_NE(unreachable.find("postgresql://kdx:***@127.0.0.1:1/nowhere"), std::string::npos)
      << unreachable;
  for (const std::string& text : {newer, unreachable}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find(":" + password + "@"), std::string::npos);
  }
}

TEST_P(State, AJobStartedOnOneInstanceIsPolledAndCancelledOnTheOther) {
  StartBoth();
  std::string msg;
  const int32_t done = a_->BespokeDataInit("SqlScript", "", "main", "",
                                           "UPDATE " + table_ + " SET data = 'job'");
  ASSERT_TRUE(WaitUntil([&] { return JobStatusIsFinal(Status(*b_, done, msg)); }));
  EXPECT_EQ(Status(*b_, done, msg), JobStatusCode(JobStatus::Finished));
  EXPECT_EQ(msg, "Script done; 1 rows changed");

  const int32_t slow = a_->BespokeDataInit(
      "SqlScript", "", "main", "",
      "UPDATE " + table_ + " SET data = 'never'; SELECT pg_sleep(30)");
  EXPECT_NE(slow, done);
  ASSERT_TRUE(WaitUntil([&] {
    return Status(*b_, slow, msg) == JobStatusCode(JobStatus::Running) &&
           msg == "Running the script";
  }));
  b_->BespokeDataCancel(slow);
  // Whichever instance runs it reads the flag at its next tick and stops the statement.
  ASSERT_TRUE(WaitUntil([&] { return JobStatusIsFinal(Status(*a_, slow, msg)); },
                        std::chrono::seconds(10)));
  EXPECT_EQ(Status(*a_, slow, msg), JobStatusCode(JobStatus::Cancelled));
  EXPECT_EQ(msg, "Cancelled; its changes were rolled back");
  EXPECT_EQ(Value(*a_), "job");

  // Unknown ids and kinds, through either instance.
  EXPECT_EQ(ServiceError([&] { b_->BespokeDataCancel(424242); }), "Unknown job id 424242");
  std::u16string m;
  EXPECT_EQ(b_->ExternalDataStatus(done, m), JobStatusCode(JobStatus::Unknown));
  // Cancelling a finished job leaves it as it was.
  a_->BespokeDataCancel(done);
  EXPECT_EQ(Status(*a_, done, msg), JobStatusCode(JobStatus::Finished));
}

TEST_P(State, AJobWhoseOwnerStoppedSendingHeartbeatsIsMarkedFailed) {
  StartBoth();
  // A job as an instance that died mid-run leaves it: running, owner gone, heartbeat old.
  Sql(uri_,
      "INSERT INTO kdx_state_jobs (id, kind, state, message, arg1, arg2, arg3, arg4, owner,"
      " heartbeat) VALUES (777, 1, 1, 'Running', 'SqlScript', 'main', '', 'select 1', 999,"
      " now() - interval '1 hour')");
  std::string msg;
  ASSERT_TRUE(WaitUntil([&] { return JobStatusIsFinal(Status(*b_, 777, msg)); },
                        std::chrono::seconds(5)));
  EXPECT_EQ(Status(*b_, 777, msg), JobStatusCode(JobStatus::Failed));
  EXPECT_EQ(msg,
            "The service instance running this job stopped (no heartbeat for 600 ms); the job "
            "did not finish and its uncommitted changes were rolled back");
}

TEST_P(State, ChunksOfOneUploadMayArriveAtEitherInstance) {
  StartBoth();
  std::string value(7999 + 3 * 1048576 + 5, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>((i * 131 + 7) % 256);
  auto h = a_->SaveLargeBlobFieldStart("main", table_, "id", "data", "1", value.substr(0, 7999),
                                       7999);
  ASSERT_EQ(h->Count(), 4);
  ASSERT_EQ(h->GetItem(0), server::kUploadAccepted);
  int64_t off = 7999;
  int turn = 1;
  while (off < static_cast<int64_t>(value.size())) {
    const std::string chunk = value.substr(static_cast<size_t>(off), 1048576);
    KDXDataservice& s = (turn++ % 2) ? *b_ : *a_;
    ASSERT_EQ(s.SaveLargeBlobFieldAddChunk("main", table_, "data", chunk,
                                           static_cast<int32_t>(off), h.get(),
                                           static_cast<int32_t>(chunk.size())),
              server::kUploadAccepted);
    if (off == 7999) {
      EXPECT_EQ(Value(*a_), "old");  // nothing stored before the end
    }
    off += static_cast<int64_t>(chunk.size());
  }
  const std::string stored = Value(*b_);
  EXPECT_EQ(stored.size(), value.size());
  EXPECT_TRUE(stored == value);
  // The ended upload takes nothing more, on either instance; a forged token is refused.
  EXPECT_EQ(a_->SaveLargeBlobFieldAddChunk("main", table_, "data", "", static_cast<int32_t>(off),
                                           h.get(), 0),
            server::kUploadStop);

  // Repeated, gapped and forged chunks.
  auto g = b_->SaveLargeBlobFieldStart("main", table_, "id", "data", "1", std::string(7999, 'x'),
                                       7999);
  const std::string full(1048576, 'y');
  EXPECT_EQ(a_->SaveLargeBlobFieldAddChunk("main", table_, "data", full, 7999, g.get(), 1048576),
            server::kUploadAccepted);
  EXPECT_EQ(b_->SaveLargeBlobFieldAddChunk("main", table_, "data", full, 7999, g.get(), 1048576),
            server::kUploadDuplicate);
  contract::BlobPointerArray forged;
  for (int i = 0; i < 4; ++i) forged.Add(g->GetItem(i) + (i == 3 ? 1 : 0));
  EXPECT_EQ(a_->SaveLargeBlobFieldAddChunk("main", table_, "data", "", 7999 + 1048576, &forged, 0),
            server::kUploadStop);
  EXPECT_EQ(a_->SaveLargeBlobFieldAddChunk("main", table_, "data", "z", 7999 + 1048576 + 10,
                                           g.get(), 1),
            server::kUploadStop);  // a gap ends the upload
  EXPECT_EQ(b_->SaveLargeBlobFieldAddChunk("main", table_, "data", "", 7999 + 1048576, g.get(), 0),
            server::kUploadStop);
  EXPECT_TRUE(Value(*a_) == value);
}

TEST_P(State, AbandonedUploadsKeepTheOldValueAndLimitsCountEveryInstance) {
  StartBoth();
  const std::string first(7999, 'n');
  // Two uploads of one client address on A take its slots on B too.
  auto u1 = a_->SaveLargeBlobFieldStart("main", table_, "id", "data", "1", first, 7999);
  auto u2 = a_->SaveLargeBlobFieldStart("main", table_, "id", "data", "1", first, 7999);
  ASSERT_EQ(u1->GetItem(0), server::kUploadAccepted);
  ASSERT_EQ(u2->GetItem(0), server::kUploadAccepted);
  auto refused = b_->SaveLargeBlobFieldStart("main", table_, "id", "data", "1", first, 7999);
  EXPECT_EQ(refused->Count(), 1);
  EXPECT_EQ(refused->GetItem(0), server::kUploadBusy);

  auto* store = dynamic_cast<server::StateUploads*>(&b_->upload_store());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->pending(), 2u);
  EXPECT_EQ(store->DiscardIdle(), 0u);  // nothing is idle yet
  EXPECT_EQ(store->DiscardIdle(std::chrono::hours(1)), 2u);
  EXPECT_EQ(store->pending(), 0u);
  EXPECT_EQ(a_->SaveLargeBlobFieldAddChunk("main", table_, "data", "", 7999, u1.get(), 0),
            server::kUploadStop);
  EXPECT_EQ(Value(*a_), "old");
  // The slots are free again.
  auto again = b_->SaveLargeBlobFieldStart("main", table_, "id", "data", "1", first, 7999);
  EXPECT_EQ(again->GetItem(0), server::kUploadAccepted);
  // A short first chunk is the whole value, stored at once.
  EXPECT_EQ(a_->SaveLargeBlobFieldStart("main", table_, "id", "data", "1", "tiny", 4)->Count(), 1);
  EXPECT_EQ(Value(*b_), "tiny");
}

TEST_P(State, ASaltIsNewOnceOverAllInstancesUntilItExpires) {
  StartBoth();
  server::StateSaltStore on_a(*a_->state()), on_b(*b_->state());
  wire::Salt salt{};
  salt[0] = 7;
  using R = server::SaltStore::Result;
  EXPECT_EQ(on_a.Remember(salt, 2000, 1000), R::kNew);
  EXPECT_EQ(on_b.Remember(salt, 2000, 1500), R::kReplayed);
  EXPECT_EQ(on_a.Remember(salt, 2000, 1999), R::kReplayed);
  EXPECT_EQ(on_b.Remember(salt, 4000, 2001), R::kNew);  // expired: remembered afresh
  EXPECT_EQ(on_a.Remember(salt, 4000, 3000), R::kReplayed);
  salt[0] = 8;
  EXPECT_EQ(on_a.Remember(salt, 2500, 2001), R::kNew);
  EXPECT_EQ(on_b.DropExpired(3000), 1);  // the second salt; the first lives until 4000
  EXPECT_EQ(on_a.Remember(salt, 5000, 3000), R::kNew);
}

TEST_P(State, AVersion2RequestReplayedToAnotherInstanceIsRefused) {
  std::vector<std::unique_ptr<server::Server>> servers;
  std::vector<std::unique_ptr<HttpTestChannel>> channels;
  for (int i = 0; i < 2; ++i) {
    ServerConfig c = Config();
    c.port = 0;
    servers.push_back(std::make_unique<server::Server>(c));
    channels.push_back(std::make_unique<HttpTestChannel>(servers.back()->Start()));
  }
  std::string message;
  wire::Writer w(message);
  wire::WriteMessageHeader(w, wire::MessageKind::Request, "KDXDataservice", "CheckConnection");
  wire::SealParams p;
  p.version = wire::kEnvelopeVersionAes;
  std::string envelope;
  channels[0]->envelope().Seal(message, envelope, p);
  auto first = channels[0]->Post(envelope);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  for (auto& ch : channels) {
    auto again = ch->Post(envelope);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);
  }
  for (auto& s : servers) s->Stop();
}

INSTANTIATE_TEST_SUITE_P(Pg, State, ::testing::Values("pg"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace kdx::testing
