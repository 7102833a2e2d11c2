// Version-2 envelopes at the service: answers in the request's version and bound to its
// salt, the replay refusals (a resent request, a request sealed outside the window, with
// the clock warning, a request resent after the service restarted), the versions a
// service accepts, their settings, and the store of accepted salts (its exact bound, its
// files).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/config.h"
#include "server/calls/replay_guard.h"
#include "server/calls/salt_journal.h"
#include "support/service_fixture.h"
#include "support/captured_log.h"
#include "transport/http_channel.h"
#include "wire/message.h"

namespace kdx::testing {
namespace {

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string CheckConnectionRequest() {
  std::string m;
  wire::Writer w(m);
  wire::WriteMessageHeader(w, wire::MessageKind::Request, "KDXDataservice", "CheckConnection");
  return m;
}

class Replay : public ServiceFixture {
 protected:
  // Seals CheckConnection in version 2 at `time_us` (now when unset) and posts it.
  std::pair<int, std::string> PostV2(std::string& envelope, std::optional<int64_t> time_us = {}) {
    wire::SealParams p;
    p.version = wire::kEnvelopeVersionAes;
    p.fixed_time_us = time_us;
    sent_ = channel_->envelope().Seal(CheckConnectionRequest(), envelope, p);
    auto r = channel_->Post(envelope);
    EXPECT_TRUE(r);
    return {r ? r->status : 0, r ? r->body : ""};
  }
  wire::EnvelopeInfo sent_;
};

TEST_P(Replay, AnswersInTheRequestsVersionBoundToItsSalt) {
  std::string request;
  auto [status, body] = PostV2(request);
  ASSERT_EQ(status, 200);
  std::string message;
  const wire::EnvelopeInfo answer = channel_->envelope().Open(body, message, &sent_.salt);
  EXPECT_EQ(answer.version, 2);
  EXPECT_TRUE(answer.answer);
  EXPECT_NE(answer.salt, sent_.salt);
  wire::Reader r(message);
  EXPECT_EQ(wire::ReadMessageHeader(r).kind, wire::MessageKind::Response);

  // Through the proxy, in either version on the same service and connection.
  channel_->set_envelope_version(wire::kEnvelopeVersionAes);
  EXPECT_EQ(svc().CheckConnection(), 1);
  Exec("main", "create table t (a integer)");
  EXPECT_EQ(svc().GetTableNames("main")->Count(), 1);
  channel_->set_envelope_version(wire::kEnvelopeVersion);
  EXPECT_EQ(svc().GetTableNames("main")->Count(), 1);
}

// The production channel (libcurl) with TransportSettings::cipher.
TEST_P(Replay, TheHttpChannelSealsWithTheCipherOfItsSettings) {
  TransportSettings settings;
  settings.target_url = server_->url();
  settings.cipher = Cipher::Aes256Gcm;
  transport::TROHTTPChannel channel(settings, std::make_shared<const wire::EnvelopeKeys>(
                                                  settings.key_text));
  std::string answer;
  channel.Dispatch(CheckConnectionRequest(), answer);
  EXPECT_EQ(channel.last_request().version, 2);
  wire::Reader r(answer);
  EXPECT_EQ(wire::ReadMessageHeader(r).kind, wire::MessageKind::Response);
}

TEST_P(Replay, AResentRequestIsRefused) {
  CapturedLog log;
  std::string request;
  ASSERT_EQ(PostV2(request).first, 200);
  for (int i = 0; i < 2; ++i) {
    auto again = channel_->Post(request);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);
    EXPECT_EQ(again->body, server::kBadEnvelopeText);
  }
  const auto warned = log.Lines("refused a request envelope");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("the request was sent before"), std::string::npos) << warned[0];
  // A fresh envelope of the same message is a new request.
  EXPECT_EQ(PostV2(request).first, 200);
}

TEST_P(Replay, ARequestOutsideTheWindowIsRefusedAndTheClockWarningLogged) {
  CapturedLog log;
  struct Case {
    const char* name;
    int64_t offset_s;
    int status;
  };
  // The first refusal is logged; the next of the same kind within a second is counted
  // into the following warning (the texts of both directions: SaltStore test below).
  const std::vector<Case> cases = {
      {"400 s behind", -400, 400},
      {"an hour ahead", 3600, 400},
      {"250 s behind", -250, 200},
      {"250 s ahead", 250, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request;
    auto [status, body] = PostV2(request, NowMicros() + c.offset_s * 1000000);
    EXPECT_EQ(status, c.status);
    if (status == 400) {
      EXPECT_EQ(body, server::kBadEnvelopeText);
    }
  }
  const auto warned = log.Lines("refused a request envelope");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("from 127.0.0.1: the clocks of client and service disagree (the "
                           "request was sealed 400 s behind the service's clock; the replay "
                           "window is 300 s)"),
            std::string::npos)
      << warned[0];
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Replay, ::testing::Values("sqlite"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// A service that accepts one version refuses the other with the 400 of any bad envelope.
class OnlyOneVersion : public ServiceFixture {
 protected:
  void Configure(server::ServerConfig& c) override {
    c.accept_envelope_v1 = GetParam() == "v1";
    c.accept_envelope_v2 = GetParam() == "v2";
  }
};

TEST_P(OnlyOneVersion, RefusesTheOther) {
  const uint8_t accepted = GetParam() == "v1" ? 1 : 2;
  for (uint8_t version : {1, 2}) {
    SCOPED_TRACE("version " + std::to_string(version));
    channel_->set_envelope_version(version);
    if (version == accepted) {
      EXPECT_EQ(svc().CheckConnection(), 1);
      continue;
    }
    try {
      svc().CheckConnection();
      ADD_FAILURE() << "accepted";
    } catch (const TransportException& e) {
      EXPECT_EQ(e.HttpStatus(), 400);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, OnlyOneVersion, ::testing::Values("v1", "v2"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(ReplaySettings, ConfigFileAndItsRefusals) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kdx-replay-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "kdx.toml").string();
  auto load = [&](const std::string& toml, server::ServerConfig& c) -> std::string {
    std::ofstream(path) << toml;
    try {
      server::LoadConfigFile(path, c);
    } catch (const Exception& e) {
      return e.what();
    }
    return "";
  };
  server::ServerConfig c;
  EXPECT_TRUE(c.accept_envelope_v1 && c.accept_envelope_v2);
  EXPECT_EQ(c.replay_window_s, 300);
  EXPECT_EQ(load("envelope_versions = [2]\nreplay_window_s = 60\nreplay_max_salts = 1000\n", c),
            "");
  EXPECT_FALSE(c.accept_envelope_v1);
  EXPECT_TRUE(c.accept_envelope_v2);
  EXPECT_EQ(c.replay_window_s, 60);
  EXPECT_EQ(c.replay_max_salts, 1000u);

  struct Case {
    const char* toml;
    const char* error;  // after "PATH:"
  };
  const Case cases[] = {
      {"envelope_versions = [3]\n", "1: envelope_versions: unknown envelope version 3 (1 or 2)"},
      {"envelope_versions = []\n", "1: envelope_versions: names no envelope version (1, 2 or both)"},
      {"envelope_versions = 2\n",
       "1: envelope_versions: must be an array of envelope versions (1, 2)"},
      {"envelope_versions = [\"2\"]\n",
       "1: envelope_versions: must be an array of envelope versions (1, 2)"},
      {"replay_window_s = 0\n", "1: replay_window_s: must be from 1 to 2147483647, not 0"},
  };
  for (const Case& k : cases) {
    server::ServerConfig fresh;
    EXPECT_EQ(load(k.toml, fresh), path + ":" + k.error) << k.toml;
  }
  std::filesystem::remove_all(dir);
}

wire::Salt SaltOf(uint64_t n) {
  wire::Salt s{};
  for (int i = 0; i < 8; ++i) s[i] = s[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return s;
}

TEST(SaltStore, RemembersUntilExpiryAndFailsClosedWhenFull) {
  using R = server::SaltStore::Result;
  server::LocalSalts store(32);
  const int64_t now = 1'000'000'000;
  // Fills the store.
  for (uint64_t i = 0; i < 32; ++i) ASSERT_EQ(store.Remember(SaltOf(i), now + 10, now), R::kNew);
  EXPECT_EQ(store.Remember(SaltOf(3), now + 10, now), R::kReplayed);
  EXPECT_EQ(store.Remember(SaltOf(32), now + 10, now), R::kFull);
  EXPECT_EQ(store.size(), 32u);
  // At its keep-until time a salt is still remembered; after it, forgotten and room made.
  EXPECT_EQ(store.Remember(SaltOf(3), now + 10, now + 10), R::kReplayed);
  EXPECT_EQ(store.Remember(SaltOf(32), now + 30, now + 11), R::kNew);
  EXPECT_EQ(store.Remember(SaltOf(3), now + 30, now + 11), R::kNew);

  // The guard refuses what the store cannot remember.
  server::ReplayGuard guard(300, std::make_unique<server::LocalSalts>(1));
  const int64_t t = NowMicros();
  EXPECT_EQ(guard.Check(SaltOf(1), t, t), "");
  EXPECT_EQ(guard.Check(SaltOf(1), t, t).rfind("the request was sent before", 0), 0u);
  EXPECT_EQ(guard.Check(SaltOf(17), t, t).rfind("too many requests within the replay window", 0),
            0u);
  EXPECT_EQ(guard.Check(SaltOf(3), t + 3'600'000'000, t),
            "the clocks of client and service disagree (the request was sealed 3600 s ahead of "
            "the service's clock; the replay window is 300 s)");
  // The window's edge is inside; an extreme time is refused with a finite difference.
  EXPECT_EQ(guard.Check(SaltOf(3), t - 300'000'000, t + 301'000'000).rfind("the clocks", 0), 0u);
  EXPECT_NE(guard.Check(SaltOf(4), INT64_MIN, t).find("s behind the service's clock"),
            std::string::npos);
}

TEST(SaltStore, ConcurrentCallsAcceptEachSaltOnce) {
  server::LocalSalts store(1 << 16);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  // Four threads offer the same 5,000 salts: each is accepted exactly once.
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < 5000; ++i)
        if (store.Remember(SaltOf(i * 2654435761u), 100, 0) == server::SaltStore::Result::kNew)
          ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 5000);
  EXPECT_EQ(store.size(), 5000u);
}

// The bound counts every shard: `max` salts are accepted and the next is refused, whatever
// shards they fall in, also when several threads race for the last places.
TEST(SaltStore, TheBoundIsExact) {
  using R = server::SaltStore::Result;
  const int64_t now = 1'000'000'000;
  for (size_t max : {size_t{1}, size_t{5}, size_t{16}, size_t{17}, size_t{100}}) {
    SCOPED_TRACE("max " + std::to_string(max));
    server::LocalSalts store(max);
    // Consecutive numbers: every shard in turn, and more than one salt in some.
    for (uint64_t i = 0; i < max; ++i) ASSERT_EQ(store.Remember(SaltOf(i), now + 10, now), R::kNew);
    EXPECT_EQ(store.Remember(SaltOf(max), now + 10, now), R::kFull);
    EXPECT_EQ(store.Remember(SaltOf(max + 1), now + 10, now), R::kFull);
    EXPECT_EQ(store.Remember(SaltOf(0), now + 10, now), R::kReplayed);
    EXPECT_EQ(store.size(), max);
    // Once they expire, room again: salts in other shards than the expired ones count.
    EXPECT_EQ(store.Remember(SaltOf(max + 2), now + 50, now + 11), R::kNew);
  }

  server::LocalSalts store(50);
  std::atomic<int> accepted{0}, full{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      for (uint64_t i = 0; i < 100; ++i) {
        const auto r = store.Remember(SaltOf(1000 * (k + 1) + i), now + 10, now);
        (r == R::kNew ? accepted : full)++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 50);
  EXPECT_EQ(full.load(), 350);
}

class SaltFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kdx-salt-files-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<server::LocalSalts> Open(size_t max = 1000) {
    return std::make_unique<server::LocalSalts>(
        max, std::make_unique<server::SaltJournal>(dir_.string()));
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::filesystem::path dir_;
};

// What one store accepted, the next store on the same folder refuses until it expires;
// files holding expired salts only are removed, and a record cut short is dropped so that
// the records appended after it are read whole.
TEST_F(SaltFiles, AcceptedSaltsOutliveTheStore) {
  using R = server::SaltStore::Result;
  const int64_t now = NowMicros();
  const int64_t minute = server::SaltJournal::kFileSpanUs;
  {
    auto store = Open();
    EXPECT_EQ(store->loaded(), 0u);
    EXPECT_EQ(store->Remember(SaltOf(1), now + 300'000'000, now), R::kNew);
    EXPECT_EQ(store->Remember(SaltOf(2), now + 300'000'000, now), R::kNew);
    // Kept until three minutes ago (a file of its own, long expired): a clock that went back.
    EXPECT_EQ(store->Remember(SaltOf(3), now - 3 * minute, now - 4 * minute), R::kNew);
  }
  EXPECT_EQ(Files().size(), 2u);
  // A record cut short (the process died inside a write) is not a salt.
  {
    const auto file = dir_ / Files().back();
    std::ofstream(file, std::ios::app | std::ios::binary) << std::string(7, 'x');
  }
  auto store = Open();
  EXPECT_EQ(store->loaded(), 2u);
  EXPECT_EQ(Files().size(), 1u);  // the expired one is gone
  EXPECT_EQ(store->Remember(SaltOf(1), now + 300'000'000, now), R::kReplayed);
  EXPECT_EQ(store->Remember(SaltOf(2), now + 300'000'000, now + 1000), R::kReplayed);
  EXPECT_EQ(store->Remember(SaltOf(3), now + 300'000'000, now), R::kNew);
  // Salts loaded count toward the bound; salt 3 was appended after the cut.
  auto small = Open(3);
  EXPECT_EQ(small->loaded(), 3u);
  EXPECT_EQ(small->Remember(SaltOf(3), now + 300'000'000, now), R::kReplayed);
  EXPECT_EQ(small->Remember(SaltOf(4), now + 300'000'000, now), R::kFull);
}

// A folder that cannot hold the files stops the start with its path; a file that cannot
// be written refuses the request rather than accept a salt it cannot keep.
TEST_F(SaltFiles, AFolderThatCannotBeWrittenIsAnError) {
  std::filesystem::create_directories(dir_.parent_path());
  { std::ofstream(dir_) << "a file, not a folder"; }
  try {
    server::SaltJournal journal(dir_.string());
    ADD_FAILURE() << "accepted";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find(dir_.string()), std::string::npos) << e.what();
  }
  std::filesystem::remove(dir_);
  auto store = Open();
  const int64_t now = NowMicros();
  // The minute's file is a folder now: it cannot be opened for writing.
  std::filesystem::create_directories(
      dir_ / ("salts-" + std::to_string((now + 10) / server::SaltJournal::kFileSpanUs) + ".v1"));
  EXPECT_THROW(store->Remember(SaltOf(9), now + 10, now), Exception);
  EXPECT_EQ(store->size(), 0u);
}

// A version-2 INSERT accepted by a service is refused by the next service on the same data
// folder, and its row is there once; the bound of the setting is exact at the service.
TEST(ReplayRestart, ARequestAcceptedBeforeARestartIsRefusedAfterIt) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kdx-replay-restart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  server::ServerConfig c;
  c.port = 0;
  c.data_dir = dir.string();
  c.workers = 2;
  c.data = {{"main", "sqlite:" + (dir / "main.db").string()}};
  c.replay_max_salts = 5;
  auto request = [](const std::string& sql) {
    std::string m;
    wire::Writer w(m);
    wire::WriteMessageHeader(w, wire::MessageKind::Request, "KDXDataservice", "ExecuteSQL");
    w.String("main");
    w.String(sql);
    return m;
  };
  auto seal = [](HttpTestChannel& ch, const std::string& message) {
    wire::SealParams p;
    p.version = wire::kEnvelopeVersionAes;
    std::string envelope;
    ch.envelope().Seal(message, envelope, p);
    return envelope;
  };
  auto rows = [&](HttpTestChannel& ch) {
    contract::TROBinMessage message;
    contract::TKDXDataservice_Proxy proxy(message, ch);
    return proxy.GetValueFromSQL("main", "select count(*) from t").ToInt64();
  };
  std::string insert;
  {
    server::Server first(c);
    HttpTestChannel ch(first.Start());
    auto made = ch.Post(seal(ch, request("create table t (a integer)")));
    ASSERT_TRUE(made && made->status == 200);
    insert = seal(ch, request("insert into t values (1)"));
    auto r = ch.Post(insert);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // Five salts at most: three more are taken, the sixth request is refused.
    for (int i = 0; i < 4; ++i) {
      auto more = ch.Post(seal(ch, CheckConnectionRequest()));
      ASSERT_TRUE(more);
      EXPECT_EQ(more->status, i < 3 ? 200 : 400) << i;
    }
    first.Stop();
  }
  server::Server second(c);
  HttpTestChannel ch(second.Start());
  auto again = ch.Post(insert);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(again->body, server::kBadEnvelopeText);
  EXPECT_EQ(rows(ch), 1);
  second.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kdx::testing
