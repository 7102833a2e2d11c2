// Two service instances in one process sharing one state database (KDX_TEST_PG_URI) and
// one PostgreSQL data name: the schema rules, jobs and uploads seen from either instance.
// The outage cases stop, freeze (SIGSTOP) and crash a PostgreSQL cluster of their own
// (scripts/pg.sh): jobs keep their real outcomes, the calls that do not need the state
// database go on while the ones that do fail in bounded time with a 503, and accepted
// salts survive a crash.
#include <dirent.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "contract/KDXDataServerLib_Intf.h"
#include "kdx/job_status.h"
#include "server/call_cancel.h"
#include "server/call_key.h"
#include "server/config.h"
#include "support/http_test_channel.h"
#include "server/service/job_bodies.h"
#include "server/backends/pool.h"
#include "server/server.h"
#include "server/service/service.h"
#include "support/private_cluster.h"
#include "support/service_fixture.h"
#include "support/upload_slots.h"
#include "server/state/state_db.h"
#include "server/jobs/shared_jobs.h"
#include "server/calls/shared_salts.h"
#include "server/uploads/shared_uploads.h"
#include "support/wait.h"
#include "transport/http_channel.h"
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
    a_ = server::AssembleService(Config());
    b_ = server::AssembleService(Config());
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
  const std::string newer = ServiceError([&] { a_ = server::AssembleService(Config()); });
  EXPECT_NE(newer.find("its schema is version 99, newer than version " +
                       std::to_string(server::kStateSchemaVersion) +
                       " that this kdx-dataservice knows"),
            std::string::npos)
      << newer;
  // A database that cannot be reached: the redacted URI, never the password.
  ServerConfig bad = Config();
  bad.state = "postgresql://kdx:" + password + "@127.0.0.1:1/nowhere";
  const std::string unreachable = ServiceError([&] { auto s = server::AssembleService(bad); });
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

// The state database records the number of the key whose call began a job or an upload:
// a call of another key, on either instance, finds neither (as an unknown id), and a
// removed key's jobs are cancelled and its uploads dropped over all instances.
TEST_P(State, JobsAndUploadsBelongToTheKeyThatBeganThemOnEveryInstance) {
  StartBoth();
  const server::CallKey one{1, "one"}, two{2, "two"};
  std::string msg;
  int32_t job = 0;
  std::unique_ptr<contract::BlobPointerArray> upload;
  {
    const server::CallKey::Scope key(one);
    job = a_->BespokeDataInit("SqlScript", "", "main", "",
                              "UPDATE " + table_ + " SET data = 'never'; SELECT pg_sleep(30)");
    upload = a_->SaveLargeBlobFieldStart("main", table_, "id", "data", "1", std::string(7999, 'x'),
                                         7999);
    ASSERT_EQ(upload->GetItem(0), server::kUploadAccepted);
  }
  {
    const server::CallKey::Scope key(two);
    EXPECT_EQ(Status(*b_, job, msg), JobStatusCode(JobStatus::Unknown));
    EXPECT_EQ(msg, "Unknown job id " + std::to_string(job));
    EXPECT_EQ(ServiceError([&] { b_->BespokeDataCancel(job); }),
              "Unknown job id " + std::to_string(job));
    EXPECT_EQ(b_->SaveLargeBlobFieldAddChunk("main", table_, "data", "y", 7999, upload.get(), 1),
              server::kUploadStop);
  }
  {
    const server::CallKey::Scope key(one);
    EXPECT_NE(Status(*b_, job, msg), JobStatusCode(JobStatus::Unknown));
    // Key 1 removed: what it began ends on every instance.
    EXPECT_EQ(b_->job_queue().CancelKey(1), 1u);
    EXPECT_EQ(b_->upload_store().DropKey(1), 1u);
    ASSERT_TRUE(WaitUntil([&] { return JobStatusIsFinal(Status(*a_, job, msg)); },
                          std::chrono::seconds(10)));
    EXPECT_EQ(Status(*a_, job, msg), JobStatusCode(JobStatus::Cancelled));
    EXPECT_EQ(a_->SaveLargeBlobFieldAddChunk("main", table_, "data", "y", 7999, upload.get(), 1),
              server::kUploadStop);
  }
  EXPECT_EQ(Value(*a_), "old");
}

TEST_P(State, AJobWhoseOwnerStoppedSendingHeartbeatsIsGivenUpWithItsOutcomeUnknown) {
  StartBoth();
  // A job as an instance that died mid-run leaves it: running, owner gone, heartbeat old.
  // Whether its transaction committed before it died nobody knows: the status says so and
  // claims no rollback.
  Sql(uri_,
      "INSERT INTO kdx_state_jobs (id, kind, state, message, arg1, arg2, arg3, arg4, owner,"
      " heartbeat) VALUES (777, 1, 1, 'Running', 'SqlScript', 'main', '', 'select 1', 999,"
      " now() - interval '1 hour')");
  std::string msg;
  ASSERT_TRUE(WaitUntil([&] { return JobStatusIsFinal(Status(*b_, 777, msg)); },
                        std::chrono::seconds(5)));
  EXPECT_EQ(Status(*b_, 777, msg), JobStatusCode(JobStatus::Failed));
  EXPECT_EQ(msg,
            "Outcome unknown: the instance running it stopped (no heartbeat for 600 ms) before "
            "it recorded whether its changes were committed");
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

  auto* store = dynamic_cast<server::SharedUploads*>(&b_->upload_store());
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

TEST_P(State, AbandonedUploadsGiveTheirSlotsToNewClientsOnceIdleOverAllInstances) {
  constexpr auto kPressureIdle = std::chrono::milliseconds(1500);
  ServerConfig c = Config();
  c.max_uploads = 4;  // two per address
  c.upload_pressure_idle_ms = kPressureIdle.count();
  a_ = server::AssembleService(c);
  b_ = server::AssembleService(c);
  const std::string first(7999, 'n');  // a full first chunk: the upload stays open
  auto start = [&](KDXDataservice& s, const char* address) {
    server::CallAddress::Scope scope(address);
    return s.SaveLargeBlobFieldStart("main", table_, "id", "data", "1", first, 7999);
  };
  auto end = [&](KDXDataservice& s, const contract::BlobPointerArray& h) {
    return s.SaveLargeBlobFieldAddChunk("main", table_, "data", "", 7999, &h, 0);
  };
  // Two addresses take every slot, through both instances, and never end their uploads.
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<contract::BlobPointerArray>> abandoned;
  for (const char* a : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.2"}) {
    abandoned.push_back(start(abandoned.size() % 2 ? *b_ : *a_, a));
    ASSERT_EQ(abandoned.back()->GetItem(0), server::kUploadAccepted);
  }
  // A new address waits while they are fresh, and then takes the slot of the one idle
  // longest.
  EXPECT_EQ(start(*b_, "198.51.100.9")->GetItem(0), server::kUploadBusy);
  std::unique_ptr<contract::BlobPointerArray> fresh;
  ASSERT_TRUE(WaitUntil([&] {
    return (fresh = start(*b_, "198.51.100.9"))->GetItem(0) == server::kUploadAccepted;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, kPressureIdle);
  auto* store = dynamic_cast<server::SharedUploads*>(&a_->upload_store());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->pending(), 4u);
  EXPECT_EQ(end(*a_, *abandoned[0]), server::kUploadStop);
  EXPECT_EQ(Value(*a_), "old");
  // An address whose own slots are taken by its idle uploads gives up its oldest one.
  std::unique_ptr<contract::BlobPointerArray> again;
  ASSERT_TRUE(WaitUntil([&] {
    return (again = start(*a_, "192.0.2.2"))->GetItem(0) == server::kUploadAccepted;
  }));
  EXPECT_EQ(end(*b_, *abandoned[2]), server::kUploadStop);
  EXPECT_EQ(Value(*b_), "old");
  // With a slot free, idle uploads keep theirs.
  EXPECT_EQ(end(*a_, *fresh), server::kUploadAccepted);
  EXPECT_EQ(start(*a_, "198.51.100.10")->GetItem(0), server::kUploadAccepted);
  EXPECT_EQ(store->pending(), 4u);
  for (size_t i : {1, 3}) EXPECT_EQ(end(*b_, *abandoned[i]), server::kUploadAccepted) << i;
  EXPECT_EQ(Value(*a_), first);
}

TEST_P(State, RepeatedChunksKeepNoSlotAndAnAddressOverItsShareGivesUpFirst) {
  constexpr auto kPressureIdle = std::chrono::milliseconds(1000);
  ServerConfig c = Config();
  c.max_uploads = 4;
  c.max_uploads_per_address = 3;
  c.upload_pressure_idle_ms = kPressureIdle.count();
  a_ = server::AssembleService(c);
  b_ = server::AssembleService(c);
  // The calls alternate between the two instances.
  int turn = 0;
  auto next = [&]() -> KDXDataservice& { return ++turn % 2 ? *a_ : *b_; };
  UploadSlots slots;
  slots.start = [&](const char* address, const std::string& first) {
    server::CallAddress::Scope scope(address);
    return next().SaveLargeBlobFieldStart("main", table_, "id", "data", "1", first,
                                          static_cast<int32_t>(first.size()));
  };
  slots.chunk = [&](const contract::BlobPointerArray& h, int64_t offset, const std::string& bytes) {
    return next().SaveLargeBlobFieldAddChunk("main", table_, "data", bytes,
                                             static_cast<int32_t>(offset), &h,
                                             static_cast<int32_t>(bytes.size()));
  };
  ExpectRepeatedChunksKeepNoSlot(slots, kPressureIdle);
}

TEST_P(State, ASaltIsNewOnceOverAllInstancesUntilItExpires) {
  StartBoth();
  server::SharedSalts on_a(*a_->state()), on_b(*b_->state());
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
  // A backlog (the sweeper could not run for a while) goes in batches, all of it.
  Sql(uri_,
      "INSERT INTO kdx_state_salts SELECT decode(lpad(to_hex(n), 32, '0'), 'hex'), 100"
      " FROM generate_series(1, 25000) AS n");
  EXPECT_EQ(on_a.DropExpired(200), 25000);
  EXPECT_EQ(on_b.Remember(salt, 5000, 3000), R::kReplayed);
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

// The calls' slots admit waiting, not refusal, while the state database answers: version-2
// calls on every worker at once, through one slot, are all accepted.
TEST_P(State, Version2CallsOnEveryWorkerShareOneSlotWhileTheStateDatabaseAnswers) {
  ServerConfig c = Config();
  c.port = 0;
  c.workers = 4;
  c.state_workers = 1;
  server::Server s(c);
  const int port = s.Start();
  std::vector<std::future<int>> callers;
  for (int k = 0; k < 8; ++k)
    callers.push_back(std::async(std::launch::async, [port] {
      HttpTestChannel ch(port);
      std::string message;
      wire::Writer w(message);
      wire::WriteMessageHeader(w, wire::MessageKind::Request, "KDXDataservice",
                               "CheckConnection");
      wire::SealParams p;
      p.version = wire::kEnvelopeVersionAes;
      int accepted = 0;
      for (int i = 0; i < 25; ++i) {
        std::string envelope;
        ch.envelope().Seal(message, envelope, p);
        auto r = ch.Post(envelope);
        if (r && r->status == 200) ++accepted;
      }
      return accepted;
    }));
  int accepted = 0;
  for (auto& f : callers) accepted += f.get();
  EXPECT_EQ(accepted, 200);
  s.Stop();
}

// Lets a job body go on once the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Two job tables sharing a private state database whose server the test stops and starts
// while a job runs; the jobs write to a SQLite data name that stays up.
class StateOutage : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr auto kOwnerTimeout = std::chrono::milliseconds(600);
  static constexpr auto kTick = std::chrono::milliseconds(150);

  void SetUp() override {
    std::string why;
    if (!cluster_.Start(why)) GTEST_SKIP() << why;
    dir_ = std::filesystem::temp_directory_path() / ("kdx-outage-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    sources_.Add("main", "sqlite:" + (dir_ / "main.db").string(), 4);
    sources_.Get("main").Acquire()->Execute("CREATE TABLE t (id INTEGER PRIMARY KEY)");
    for (int i = 0; i < 2; ++i) {
      dbs_[i] = std::make_unique<server::StateDb>(cluster_.uri(), 4);
      server::StateJobSettings js;
      js.workers = 1;
      js.owner_timeout = kOwnerTimeout;
      js.tick = kTick;
      js.poll = std::chrono::milliseconds(50);
      jobs_[i] = std::make_unique<server::SharedJobs>(*dbs_[i], Factory(i), js);
    }
  }
  void TearDown() override {
    {
      // A case that failed half-way leaves a body waiting.
      std::lock_guard l(gates_mu_);
      for (auto& [script, hold] : gates_) {
        hold->before.Open();
        hold->after.Open();
      }
    }
    for (auto& j : jobs_)
      if (j) j->Stop();
    for (auto& j : jobs_) j.reset();
    for (auto& d : dbs_) d.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Where the test holds a job: before its script runs, and after its script committed (or
  // failed) but before the body returns.
  struct Hold {
    Gate before, after;
    std::mutex mu;
    int owner = -1;         // the instance running it
    bool script_ended = false;
  };

  // The SqlScript body of the service, held at the gates of its Hold (keyed by script).
  server::JobFactory Factory(int instance) {
    return [this, instance](const server::JobRequest& r) -> server::JobBody {
      server::JobBody script =
          server::BespokeJob(config_, sources_, r.args[0], r.args[1], r.args[2], r.args[3]);
      Hold* hold = HoldOf(r.args[3]);
      return [script, hold, instance](server::JobContext& ctx) -> std::string {
        {
          std::lock_guard l(hold->mu);
          hold->owner = instance;
        }
        hold->before.Wait();
        auto ended = [&] {
          std::lock_guard l(hold->mu);
          hold->script_ended = true;
        };
        try {
          std::string message = script(ctx);
          ended();
          hold->after.Wait();
          return message;
        } catch (...) {
          ended();
          hold->after.Wait();
          throw;
        }
      };
    };
  }

  Hold* HoldOf(const std::string& script) {
    std::lock_guard l(gates_mu_);
    auto& h = gates_[script];
    if (!h) h = std::make_unique<Hold>();
    return h.get();
  }
  int32_t Submit(const std::string& script) {
    HoldOf(script);
    server::JobRequest r;
    r.kind = server::JobKind::Bespoke;
    r.args[0] = "SqlScript";
    r.args[1] = "main";
    r.args[3] = script;
    return jobs_[0]->Submit(r);
  }
  int Owner(Hold& h) {
    std::lock_guard l(h.mu);
    return h.owner;
  }
  bool ScriptEnded(Hold& h) {
    std::lock_guard l(h.mu);
    return h.script_ended;
  }
  int64_t Rows() {
    auto c = sources_.Get("main").Acquire();
    auto cur = c->Query("SELECT count(*) FROM t");
    return cur->Next() ? cur->Int(0) : -1;
  }
  // The state of a job as either instance reads it (-2 while the database is down).
  JobStatus StatusOf(int instance, int32_t id, std::string& message) {
    try {
      return jobs_[instance]->Status(server::JobKind::Bespoke, id, message);
    } catch (const std::exception&) {
      return static_cast<JobStatus>(-2);
    }
  }
  // Stops the state database until the owner's watcher has missed it for twice the owner
  // time-out, so that every heartbeat in it is stale when it comes back.
  void StopStateDatabase(int owner) {
    cluster_.Stop();
    ASSERT_TRUE(WaitUntil([&] {
      return jobs_[owner]->failed_watches() * kTick >= 2 * kOwnerTimeout + kTick;
    }));
  }

  PrivateCluster cluster_;
  std::filesystem::path dir_;
  ServerConfig config_;
  server::DataSources sources_;
  std::mutex gates_mu_;
  std::map<std::string, std::unique_ptr<Hold>> gates_;
  std::unique_ptr<server::StateDb> dbs_[2];
  std::unique_ptr<server::SharedJobs> jobs_[2];
};

// The state database stops and starts while a job runs, before or after the job commits,
// and the job's end falls during the outage or after it: every time the status is the one
// the job really had, as the table shows, and neither instance gives up on the job.
TEST_P(StateOutage, AJobsStatusMatchesItsTableWhenTheStateDatabaseStopsAndStarts) {
  struct Case {
    const char* name;
    bool commit_before_outage;  // else its script runs after the outage starts
    bool end_during_outage;     // the body returns while the database is down
    bool fails;                 // the script fails and rolls back
  };
  const Case cases[] = {
      {"commits after the outage", false, false, false},
      {"commits during the outage", false, true, false},
      {"committed before the outage, ends during it", true, true, false},
      {"committed before the outage, ends after it", true, false, false},
      {"fails during the outage", false, true, true},
      {"fails before the outage, ends after it", true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources_.Get("main").Acquire()->Execute("DELETE FROM t");
    const int base = 10 * ++n;
    const std::string script =
        "INSERT INTO t VALUES (" + std::to_string(base) + "); INSERT INTO t VALUES (" +
        std::to_string(base + 1) + "); INSERT INTO t VALUES (" +
        std::to_string(c.fails ? base : base + 2) + ")";
    const int32_t id = Submit(script);
    Hold& hold = *HoldOf(script);
    ASSERT_TRUE(WaitUntil([&] { return Owner(hold) >= 0; }));
    const int owner = Owner(hold), other = 1 - owner;
    if (c.commit_before_outage) {
      hold.before.Open();
      ASSERT_TRUE(WaitUntil([&] { return ScriptEnded(hold); }));
    }
    StopStateDatabase(owner);
    if (c.end_during_outage) {
      hold.before.Open();
      hold.after.Open();
      // The body ended; its outcome waits in the owner's memory.
      ASSERT_TRUE(WaitUntil([&] { return jobs_[owner]->unrecorded_outcomes() == 1; }));
    }
    cluster_.Restart();
    std::string msg;
    if (!c.end_during_outage) {
      // Both instances see the database again for longer than the owner time-out: had
      // either taken the outage for a dead owner, it would have given up on the job now.
      ASSERT_TRUE(WaitUntil([&] {
        return jobs_[0]->contact() > 2 * kOwnerTimeout && jobs_[1]->contact() > 2 * kOwnerTimeout;
      }));
      EXPECT_EQ(StatusOf(other, id, msg), JobStatus::Running) << msg;
      hold.before.Open();
      hold.after.Open();
    }
    ASSERT_TRUE(WaitUntil([&] { return JobStatusIsFinal(JobStatusCode(StatusOf(other, id, msg))); }));
    // The owner forgets the outcome just after the table holds it: wait for that, not race it.
    EXPECT_TRUE(WaitUntil([&] { return jobs_[owner]->unrecorded_outcomes() == 0; }));
    if (c.fails) {
      EXPECT_EQ(StatusOf(other, id, msg), JobStatus::Failed);
      EXPECT_NE(msg.find("UNIQUE"), std::string::npos) << msg;
      EXPECT_EQ(Rows(), 0);
    } else {
      EXPECT_EQ(StatusOf(other, id, msg), JobStatus::Finished);
      EXPECT_EQ(msg, "Script done; 3 rows changed");
      EXPECT_EQ(Rows(), 3);
    }
  }
}

// A running job that another instance gave up on while its owner was cut off from the
// database (its row marked "Outcome unknown"): the owner marks it running again and then
// writes its real outcome. A job this instance claimed but never started (the answer of
// its claim was lost) waits again and runs once.
TEST_P(StateOutage, AnOwnerThatComesBackWritesTheRealOutcome) {
  const std::string script = "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)";
  const int32_t id = Submit(script);
  Hold& hold = *HoldOf(script);
  ASSERT_TRUE(WaitUntil([&] { return Owner(hold) >= 0; }));
  const int owner = Owner(hold);
  Sql(cluster_.uri(), "UPDATE kdx_state_jobs SET state = 3, message = 'Outcome unknown: gone'"
                      " WHERE id = " + std::to_string(id));
  std::string msg;
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(1 - owner, id, msg) == JobStatus::Running; }));
  EXPECT_EQ(msg, "Running");  // its progress before the script starts
  hold.before.Open();
  hold.after.Open();
  ASSERT_TRUE(WaitUntil([&] { return JobStatusIsFinal(JobStatusCode(StatusOf(0, id, msg))); }));
  EXPECT_EQ(StatusOf(0, id, msg), JobStatus::Finished);
  EXPECT_EQ(Rows(), 2);

  // Claimed by instance 0 long ago, unknown to it: back to waiting, then run by either.
  const std::string again = "INSERT INTO t VALUES (3)";
  HoldOf(again)->before.Open();
  HoldOf(again)->after.Open();
  Sql(cluster_.uri(),
      "INSERT INTO kdx_state_jobs (id, kind, state, message, arg1, arg2, arg3, arg4, owner,"
      " heartbeat) VALUES (4242, 1, 1, 'Running', 'SqlScript', 'main', '', '" + again + "', " +
          std::to_string(dbs_[0]->instance_id()) + ", now() - interval '1 hour')");
  ASSERT_TRUE(WaitUntil([&] { return JobStatusIsFinal(JobStatusCode(StatusOf(1, 4242, msg))); }));
  EXPECT_EQ(StatusOf(1, 4242, msg), JobStatus::Finished) << msg;
  EXPECT_EQ(Rows(), 3);
}

INSTANTIATE_TEST_SUITE_P(Pg, StateOutage, ::testing::Values("pg"),
                         [](const auto& param) { return param.param; });

INSTANTIATE_TEST_SUITE_P(Pg, State, ::testing::Values("pg"),
                         [](const auto& param) { return param.param; });

// The settings of a state database that stops answering: read from the file, with their
// lower bounds; the time-out reaches every state connection's statements.
TEST(StateSettings, ConfigFileAndItsRefusals) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kdx-state-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "kdx.toml").string();
  auto load = [&](const std::string& toml, ServerConfig& c) -> std::string {
    std::ofstream(path) << toml;
    try {
      server::LoadConfigFile(path, c);
    } catch (const Exception& e) {
      return e.what();
    }
    return "";
  };
  ServerConfig c;
  EXPECT_EQ(c.state_timeout_ms, 5000);
  EXPECT_EQ(c.state_workers, 0);
  EXPECT_EQ(load("[limits]\nstate_timeout_ms = 250\nstate_workers = 3\n", c), "");
  EXPECT_EQ(c.state_timeout_ms, 250);
  EXPECT_EQ(c.state_workers, 3);
  ServerConfig fresh;
  const std::string short_timeout = load("[limits]\nstate_timeout_ms = 99\n", fresh);
  EXPECT_NE(short_timeout.find("limits.state_timeout_ms: must be from 100"), std::string::npos)
      << short_timeout;
  std::filesystem::remove_all(dir);
}

// ---- a state database of the test's own ----

class StateDatabaseDown : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!pg_.Start(why)) GTEST_SKIP() << why;
    dir_ = std::filesystem::temp_directory_path() /
           ("kdx-state-outage-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    servers_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  server::Server& StartServer() {
    ServerConfig c;
    c.port = 0;
    c.data_dir = dir_.string();
    c.workers = 4;
    c.state_workers = 2;
    c.job_workers = 1;
    c.state_timeout_ms = 1000;
    c.data = {{"main", "sqlite:" + (dir_ / "main.db").string()}};
    c.state = pg_.uri();
    servers_.push_back(std::make_unique<server::Server>(c));
    servers_.back()->Start();
    return *servers_.back();
  }
  // A version-2 CheckConnection, freshly sealed.
  static std::string SealedV2(HttpTestChannel& ch) {
    std::string message;
    wire::Writer w(message);
    wire::WriteMessageHeader(w, wire::MessageKind::Request, "KDXDataservice", "CheckConnection");
    wire::SealParams p;
    p.version = wire::kEnvelopeVersionAes;
    std::string envelope;
    ch.envelope().Seal(message, envelope, p);
    return envelope;
  }
  static int Status(HttpTestChannel& ch, const std::string& envelope, std::string* body = nullptr) {
    auto r = ch.Post(envelope);
    if (body && r) *body = r->body;
    return r ? r->status : 0;
  }

  PrivateCluster pg_;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<server::Server>> servers_;
};

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// SIGSTOP to the state database: plain calls on SQLite answer within a second throughout;
// version-2 calls and job calls fail within a bounded time with the text that names the
// state database (a 503; through the library, a TransportException with the status);
// after SIGCONT everything answers again.
TEST_F(StateDatabaseDown, AFrozenStateDatabaseHoldsOnlyTheCallsThatNeedIt) {
  server::Server& s = StartServer();
  HttpTestChannel probe(s.port());
  contract::TROBinMessage message;
  contract::TKDXDataservice_Proxy proxy(message, probe);
  proxy.ExecuteSQL("main", "create table t (a integer)");
  ASSERT_EQ(Status(probe, SealedV2(probe)), 200);

  pg_.Signal(SIGSTOP);
  // Eight version-2 callers, each on a connection of its own, twice the workers.
  struct Outcome {
    int status = 0;
    std::string body;
    double seconds = 0;
  };
  std::vector<std::future<Outcome>> callers;
  for (int i = 0; i < 8; ++i)
    callers.push_back(std::async(std::launch::async, [&s] {
      HttpTestChannel ch(s.port());
      Outcome o;
      const auto start = Clock::now();
      o.status = Status(ch, SealedV2(ch), &o.body);
      o.seconds = Seconds(start);
      return o;
    }));
  // Plain calls meanwhile, one after another until every version-2 caller has its answer.
  int probes = 0;
  double slowest = 0;
  auto all_answered = [&] {
    for (auto& f : callers)
      if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    return true;
  };
  const auto probing = Clock::now();
  while ((!all_answered() || probes < 10) && Seconds(probing) < 30) {
    const auto start = Clock::now();
    EXPECT_EQ(proxy.GetTableNames("main")->Count(), 1);
    slowest = std::max(slowest, Seconds(start));
    ++probes;
  }
  EXPECT_LT(slowest, 1.0) << "the slowest of " << probes << " plain calls";
  double slowest_v2 = 0;
  for (auto& f : callers) {
    const Outcome o = f.get();
    EXPECT_EQ(o.status, 503);
    EXPECT_EQ(o.body, server::kStateUnavailableText);
    EXPECT_LT(o.seconds, 5.0);
    slowest_v2 = std::max(slowest_v2, o.seconds);
  }
  std::printf("frozen state database: %d plain calls, the slowest %.3f s; 8 version-2 calls, "
              "the slowest %.3f s\n",
              probes, slowest, slowest_v2);
  // A job call: the state database's text, in bounded time.
  {
    const auto start = Clock::now();
    const std::string text = ServerError([&] {
      std::u16string m;
      proxy.BespokeDataStatus(1, m);
    });
    EXPECT_EQ(text.rfind("The state database does not answer", 0), 0u) << text;
    EXPECT_LT(Seconds(start), 5.0);
  }
  // The library's channel, as a client program sees it.
  {
    TransportSettings settings;
    settings.target_url = s.url();
    settings.cipher = Cipher::Aes256Gcm;
    transport::TROHTTPChannel channel(
        settings, std::make_shared<const wire::EnvelopeKeys>(settings.key_text));
    std::string request, answer;
    wire::Writer w(request);
    wire::WriteMessageHeader(w, wire::MessageKind::Request, "KDXDataservice", "CheckConnection");
    try {
      channel.Dispatch(request, answer);
      ADD_FAILURE() << "answered";
    } catch (const TransportException& e) {
      EXPECT_EQ(e.HttpStatus(), 503);
      EXPECT_NE(std::string(e.what()).find("the state database does not answer"),
                std::string::npos)
          << e.what();
    }
  }

  pg_.Signal(SIGCONT);
  EXPECT_TRUE(WaitUntil([&] { return Status(probe, SealedV2(probe)) == 200; },
                        std::chrono::seconds(20)));
  std::u16string m;
  EXPECT_EQ(proxy.BespokeDataStatus(424242, m), JobStatusCode(JobStatus::Unknown));
  EXPECT_EQ(proxy.GetTableNames("main")->Count(), 1);
}

// A crash of the state database's server (an immediate stop, then crash recovery) keeps
// the salts accepted before it: the request is refused by the instance that accepted it
// and by another one, and the service takes new requests.
TEST_F(StateDatabaseDown, AcceptedSaltsSurviveACrashOfTheStateDatabase) {
  server::Server& a = StartServer();
  server::Server& b = StartServer();
  HttpTestChannel to_a(a.port()), to_b(b.port());
  const std::string request = SealedV2(to_a);
  ASSERT_EQ(Status(to_a, request), 200);

  pg_.Crash();
  pg_.Restart();
  // The first call after the crash may meet a connection the crash ended (503): the
  // answer after that is the one of a state database that is back.
  for (HttpTestChannel* ch : {&to_b, &to_a}) {
    int status = 0;
    EXPECT_TRUE(WaitUntil([&] { return (status = Status(*ch, request)) != 503; },
                          std::chrono::seconds(20)));
    EXPECT_EQ(status, 400);
  }
  EXPECT_EQ(Status(to_b, SealedV2(to_b)), 200);
}

}  // namespace
}  // namespace kdx::testing
