// pool_reset_bench: what a PostgreSQL call pays for getting its pooled connection back as
// the last call got it (DISCARD ALL after a call that ran a caller's text).
//
// Needs KDX_TEST_PG_URI (scripts/pg.sh start); without it every benchmark is skipped. Same
// run, same connection settings:
//
//   BM_Direct       one statement ("SELECT 1") on a connection held by the benchmark: no
//                   pool, no reset (the floor)
//   BM_PooledText   the same statement as a call runs it: lease from the data name's pool,
//                   statement, return (which runs DISCARD ALL)
//   BM_PooledOwn    a call that runs only the service's own statements (a catalogue
//                   lookup of the same cost class): lease, statement, return without reset
//
// and prints the reset's cost per call: BM_PooledText - BM_Direct.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/backends/backend.h"
#include "server/backends/pool.h"

namespace {

std::string g_uri;
std::map<std::string, double> g_us;  // mean microseconds per call

void BM_Direct(benchmark::State& state) {
  if (g_uri.empty()) return state.SkipWithError("KDX_TEST_PG_URI is not set");
  auto c = kdx::server::OpenConnection(g_uri);
  for (auto _ : state) c->Execute("SELECT 1");
}

void BM_PooledText(benchmark::State& state) {
  if (g_uri.empty()) return state.SkipWithError("KDX_TEST_PG_URI is not set");
  kdx::server::DataSource source("bench", g_uri, 1);
  for (auto _ : state) source.Acquire()->Execute("SELECT 1");
}

void BM_PooledOwn(benchmark::State& state) {
  if (g_uri.empty()) return state.SkipWithError("KDX_TEST_PG_URI is not set");
  kdx::server::DataSource source("bench", g_uri, 1);
  for (auto _ : state) benchmark::DoNotOptimize(source.Acquire()->CatalogName());
}

BENCHMARK(BM_Direct)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PooledText)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PooledOwn)->UseRealTime()->MinTime(2.0);

// Prints the difference of the mean real times after the runs.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred)
        g_us[r.run_name.function_name] = r.GetAdjustedRealTime() *
                                   (r.time_unit == benchmark::kNanosecond ? 1e-3
                                    : r.time_unit == benchmark::kMicrosecond ? 1.0
                                                                             : 1e3);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (const char* uri = std::getenv("KDX_TEST_PG_URI")) g_uri = uri;
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_us.count("BM_Direct") && g_us.count("BM_PooledText") && g_us.count("BM_PooledOwn"))
    std::printf("per call: direct %.1f us, pooled with a caller's text %.1f us (the reset: "
                "%.1f us), pooled with the service's own statement %.1f us\n",
                g_us["BM_Direct"], g_us["BM_PooledText"],
                g_us["BM_PooledText"] - g_us["BM_Direct"], g_us["BM_PooledOwn"]);
  benchmark::Shutdown();
  return 0;
}
