// What remembering version-2 salts costs a small call: a version-2 CheckConnection posted
// on a kept connection to the service in process, with the salts in memory (and in the
// files beside the data) and in the state database (KDX_TEST_PG_URI, a local PostgreSQL),
// LocalSalts::Remember with and without its files, and SharedSalts::Remember
// alone beside a bare round trip (SELECT 1). Without KDX_TEST_PG_URI the state cases are
// skipped. The state database's figures depend on its fsync (scripts/pg.sh turns it off):
// the salts table is logged, so each salt's commit waits for its WAL to reach the disk.
//
//   cmake --build build/rel --target salt_store_bench
//   source scripts/pg.sh start && build/rel/bench/salt_store_bench
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/http_test_channel.h"
#include "server/server.h"
#include "server/calls/shared_salts.h"
#include "wire/message.h"

namespace {

using kdx::server::Server;
using kdx::server::ServerConfig;

std::string PgUri() {
  const char* uri = std::getenv("KDX_TEST_PG_URI");
  return uri ? uri : "";
}

void SmallCall(benchmark::State& state, bool shared) {
  if (shared && PgUri().empty()) {
    state.SkipWithError("KDX_TEST_PG_URI is not set");
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kdx-salt-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ServerConfig c;
  c.port = 0;
  c.data_dir = dir.string();
  c.workers = 2;
  c.data = {{"demo", "sqlite:" + (dir / "demo.db").string()}};
  if (shared) c.state = PgUri();
  c.log_level = "warn";
  spdlog::set_level(spdlog::level::warn);  // one info line per call would be measured too
  Server server(c);
  kdx::testing::HttpTestChannel channel(server.Start());
  std::string message;
  kdx::wire::Writer w(message);
  kdx::wire::WriteMessageHeader(w, kdx::wire::MessageKind::Request, "KDXDataservice",
                                "CheckConnection");
  kdx::wire::SealParams p;
  p.version = kdx::wire::kEnvelopeVersionAes;
  std::string envelope;
  std::string answer;
  for (auto _ : state) {
    channel.envelope().Seal(message, envelope, p);  // a fresh salt per call
    if (state.range(0) == 0) {
      auto r = channel.Post(envelope);
      if (!r || r->status != 200) {
        state.SkipWithError("the call failed");
        break;
      }
    } else if (server.Handle(envelope, answer) != 200) {  // the dispatcher alone, no HTTP
      state.SkipWithError("the call failed");
      break;
    }
  }
  server.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void BM_SmallCallV2_SaltsInMemory(benchmark::State& state) { SmallCall(state, false); }
void BM_SmallCallV2_SaltsInStateDb(benchmark::State& state) { SmallCall(state, true); }
// Argument 0: posted over HTTP on a kept connection; 1: handed to the dispatcher in
// process.
BENCHMARK(BM_SmallCallV2_SaltsInMemory)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_SmallCallV2_SaltsInStateDb)->Arg(0)->Arg(1)->UseRealTime();

void BM_StateSaltStoreRemember(benchmark::State& state) {
  if (PgUri().empty()) {
    state.SkipWithError("KDX_TEST_PG_URI is not set");
    return;
  }
  kdx::server::StateDb db(PgUri(), 2);
  kdx::server::SharedSalts store(db);
  kdx::wire::Salt salt{};
  uint64_t n = static_cast<uint64_t>(::getpid()) << 32;
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (auto _ : state) {
    ++n;
    for (int i = 0; i < 8; ++i) salt[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    benchmark::DoNotOptimize(store.Remember(salt, now + 300000000, now));
  }
  store.DropExpired(now + 400000000);
}
BENCHMARK(BM_StateSaltStoreRemember)->UseRealTime();

// The salts of a single service: LocalSalts alone (argument 0) and with its files
// (argument 1: one write(2) more per salt).
void BM_InMemorySaltStoreRemember(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kdx-salt-bench-files-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    kdx::server::LocalSalts store(
        size_t{1} << 22,
        state.range(0) ? std::make_unique<kdx::server::SaltJournal>(dir.string()) : nullptr);
    kdx::wire::Salt salt{};
    uint64_t n = 0;
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (auto _ : state) {
      ++n;
      // Salts are random: the store hashes their first bytes and shards by the last.
      const uint64_t h = n * 0x9E3779B97F4A7C15u;
      for (int i = 0; i < 8; ++i) salt[static_cast<size_t>(i)] = static_cast<uint8_t>(h >> (8 * i));
      salt[15] = static_cast<uint8_t>(h >> 56);
      benchmark::DoNotOptimize(store.Remember(salt, now + 300000000, now));
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InMemorySaltStoreRemember)->Arg(0)->Arg(1)->UseRealTime();

// The floor under Remember: one statement's round trip on a state connection.
void BM_StateDbRoundTrip(benchmark::State& state) {
  if (PgUri().empty()) {
    state.SkipWithError("KDX_TEST_PG_URI is not set");
    return;
  }
  kdx::server::StateDb db(PgUri(), 2);
  for (auto _ : state) {
    auto c = db.Acquire();
    benchmark::DoNotOptimize(c.Exec("SELECT 1").rows());
  }
}
BENCHMARK(BM_StateDbRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
