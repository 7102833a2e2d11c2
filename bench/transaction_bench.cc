// transaction_bench: one statement inside a transaction held across calls beside the same
// statement as a call of its own, side by side in one run, against the reference service
// in process on 127.0.0.1 (SQLite in a temporary folder; PostgreSQL too when
// KDX_TEST_PG_URI is set).
//
//   BM_Update/backend:B/inside:0|1   UPDATE of one row: its own call (its own transaction,
//                                    committed) or a call of an open transaction
//   BM_Select/backend:B/inside:0|1   SELECT of one row fetched into a dataset, likewise
//
// A call inside a transaction finds its connection by the transaction's id instead of
// leasing one from the pool, and skips its own BEGIN/COMMIT; the goal is that it costs no
// more than the call outside (ratio at most 1.0 within noise). The transaction inside is
// committed every 10000 statements, outside the timing, so that it never ages. After the
// run the ratios (inside / outside, real time) are printed. Figures move with the
// machine's load: run with --benchmark_repetitions=5.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kdx/KDXServiceIF.h"
#include "kdx/transaction.h"
#include "server/server.h"

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<kdx::server::Server> server;
  kdx::Session session;
  bool pg = false;

  explicit Fixture(bool postgres) : pg(postgres) {
    dir = std::filesystem::temp_directory_path() / ("kdx-tx-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    kdx::server::ServerConfig c;
    c.port = 0;
    c.data_dir = dir.string();
    c.workers = 2;
    c.job_workers = 1;
    std::string uri = "sqlite:" + (dir / "bench.db").string();
    if (pg) uri = std::getenv("KDX_TEST_PG_URI");
    c.data = {{"main", uri}};
    server = std::make_unique<kdx::server::Server>(c);
    server->Start();
    session.Connect(server->url());
    session.ExecSQL("main", "DROP TABLE IF EXISTS kdx_tx_bench");
    session.ExecSQL("main", "CREATE TABLE kdx_tx_bench (id integer primary key, v integer)");
    session.ExecSQL("main", "INSERT INTO kdx_tx_bench VALUES (1, 0)");
  }
  ~Fixture() {
    session.ExecSQL("main", "DROP TABLE IF EXISTS kdx_tx_bench");
    session.Disconnect();
    server->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Get(bool pg) {
  static std::map<bool, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[pg];
  if (!f) f = std::make_unique<Fixture>(pg);
  return *f;
}

std::map<std::string, double>& Times() {
  static std::map<std::string, double> times;
  return times;
}

template <typename Outside, typename Inside>
void Run(benchmark::State& state, const char* what, Outside outside, Inside inside) {
  const bool pg = state.range(0) == 1;
  if (pg && !std::getenv("KDX_TEST_PG_URI")) {
    state.SkipWithError("KDX_TEST_PG_URI is not set");
    return;
  }
  Fixture& f = Get(pg);
  const bool in_tx = state.range(1) == 1;
  std::optional<kdx::Transaction> tx;
  if (in_tx) tx.emplace(f.session.BeginTransaction("main"));
  int64_t n = 0;
  for (auto _ : state) {
    if (in_tx)
      inside(*tx);
    else
      outside(f.session);
    if (in_tx && ++n % 10000 == 0) {
      state.PauseTiming();
      tx->Commit();
      tx.emplace(f.session.BeginTransaction("main"));
      state.ResumeTiming();
    }
  }
  if (tx) tx->Commit();
  state.SetItemsProcessed(state.iterations());
  (void)what;
}

void BM_Update(benchmark::State& state) {
  const std::string sql = "UPDATE kdx_tx_bench SET v = v + 1 WHERE id = 1";
  Run(
      state, "update", [&](kdx::Session& s) { s.ExecSQL("main", sql); },
      [&](kdx::Transaction& t) { t.ExecSQL(sql); });
}

void BM_Select(benchmark::State& state) {
  const std::string sql = "SELECT id, v FROM kdx_tx_bench WHERE id = 1";
  kdx::ClientDataSet ds;
  Run(
      state, "select", [&](kdx::Session& s) { s.GetDataset("main", sql, ds); },
      [&](kdx::Transaction& t) { t.GetDataset(sql, ds); });
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"backend", "inside"});
  for (int backend : {0, 1})
    for (int inside : {0, 1}) b->Args({backend, inside});
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_Update)->Apply(Args);
BENCHMARK(BM_Select)->Apply(Args);

// Collects each run's real time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median when repeated (it comes after the repetitions), else the one run.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration ||
          (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median"))
        Times()[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  spdlog::set_level(spdlog::level::warn);  // no line per call
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ninside / outside (real time per statement):\n");
  for (const char* bm : {"BM_Update", "BM_Select"})
    for (int backend : {0, 1}) {
      const std::string base = std::string(bm) + "/backend:" + std::to_string(backend);
      auto out = Times().find(base + "/inside:0/real_time");
      auto in = Times().find(base + "/inside:1/real_time");
      // run_name leaves the real-time mark out in some versions of the library.
      if (out == Times().end()) out = Times().find(base + "/inside:0");
      if (in == Times().end()) in = Times().find(base + "/inside:1");
      if (out == Times().end() || in == Times().end()) continue;
      std::printf("  %s %s: %.2f (%.1f us inside, %.1f us outside)\n", bm,
                  backend ? "postgresql" : "sqlite", in->second / out->second, in->second,
                  out->second);
    }
  benchmark::Shutdown();
  return 0;
}
