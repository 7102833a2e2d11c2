// answer_bench: what the service pays to make a fetch's answer, from the query to the
// spilled dataset stream (KDXDataservice::FetchDatasetToSpill), with no transport and no
// client: the part of a fetch that the choice of field types touches.
//
// The program writes a SQLite file of N rows (KDX_ANSWER_BENCH_ROWS, default 1,000,000) of
// six columns whose types are checked against every value: i32 INTEGER, i64 INTEGER, f REAL,
// m NUMERIC (integers, null in every other row), t20 VARCHAR(20) and e (no declared type:
// an expression's integers), and times:
//
//   BM_Answer/sqlite   SELECT i32, i64, f, m, t20, i32 + 1 AS e FROM t WHERE i32 > 0
//   BM_Answer/late     the same rows and one more after them with a real in i64: the types
//                      change after the look-ahead, so the rows are written again (a build
//                      that cannot do so reports the error)
//   BM_Answer/pg       with KDX_TEST_PG_URI: N rows of int4, int8, float8, numeric,
//                      varchar and timestamp from generate_series
//
// Each is run as 1 iteration x KDX_ANSWER_BENCH_REPS (default 5) repetitions; compare the
// medians of two builds run one after the other on the same machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "server/backends/backend.h"
#include "server/server.h"
#include "server/service/service.h"
#include "server/spill.h"

namespace {

int64_t g_rows = 1000000;
std::string g_dir;
std::string g_pg;
std::unique_ptr<kdx::server::KDXDataservice> g_service;

const char kSql[] = "SELECT i32, i64, f, m, t20, i32 + 1 AS e FROM t";

void Fetch(benchmark::State& state, const std::string& data, const std::string& sql) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    try {
      auto spill = g_service->FetchDatasetToSpill(data, sql, -1, nullptr, false);
      bytes = spill->size();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}

void BM_Answer(benchmark::State& state, const std::string& which) {
  if (which == "sqlite") return Fetch(state, "bench", std::string(kSql) + " WHERE i32 > 0");
  if (which == "late") return Fetch(state, "bench", kSql);
  if (g_pg.empty()) return state.SkipWithError("KDX_TEST_PG_URI is not set");
  Fetch(state, "pg",
        "SELECT n AS i32, n::int8 * 1000003 AS i64, n / 7.0::float8 AS f, (n % 1000)::numeric "
        "AS m, 'code-' || lpad(n::text, 15, '0') AS t20, timestamp '2024-01-01' + n * "
        "interval '1 second' AS ts FROM generate_series(1, " + std::to_string(g_rows) + ") n");
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* v = std::getenv("KDX_ANSWER_BENCH_ROWS")) g_rows = std::atoll(v);
  int reps = 5;
  if (const char* v = std::getenv("KDX_ANSWER_BENCH_REPS")) reps = std::atoi(v);
  const char* base = std::getenv("KDX_BENCH_DIR");
  g_dir = std::string(base ? base : "/tmp") + "/kdx-answer-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(g_dir);
  const std::string db = g_dir + "/answer.db";
  {
    auto c = kdx::server::OpenSqlite(db);
    c->Execute("CREATE TABLE t (i32 INTEGER, i64 INTEGER, f REAL, m NUMERIC, t20 VARCHAR(20))");
    c->Execute("INSERT INTO t WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
               "WHERE n < " + std::to_string(g_rows) + ") SELECT n, n * 1000003, n / 7.0, "
               "CASE WHEN n % 2 = 0 THEN n % 1000 END, printf('code-%015d', n) FROM c");
    // The late row: a real in i64, the last row of the table.
    c->Execute("INSERT INTO t VALUES (-1, 0.5, 0.5, NULL, 'late')");
  }
  kdx::server::ServerConfig config;
  config.data_dir = g_dir;
  config.data = {{"bench", "sqlite:" + db}};
  if (const char* v = std::getenv("KDX_TEST_PG_URI"); v && *v) {
    g_pg = v;
    config.data.push_back({"pg", g_pg});
  }
  g_service = kdx::server::AssembleService(config);
  for (const char* which : {"sqlite", "late", "pg"})
    benchmark::RegisterBenchmark((std::string("BM_Answer/") + which).c_str(),
                                 [which](benchmark::State& s) { BM_Answer(s, which); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(reps)
        ->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_service.reset();
  std::filesystem::remove_all(g_dir);
  return 0;
}
