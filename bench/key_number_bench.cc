// key_number_bench: a small call under the default key (number 0) beside the same call
// under a numbered key with grants (number 1: one data name, max_calls set), side by side
// in one run, against the reference service in process on 127.0.0.1 (SQLite in a
// temporary folder).
//
//   BM_SmallCall/key:0|1   GetIntegerFromSQL("main", "SELECT 1") through kdx::Session
//
// A numbered key costs a look-up of its number, the grant checks from the operation table
// and, with max_calls, an atomic count; the goal is that it costs the same as key 0 (ratio
// 1.0 within noise). After the run the ratio (key 1 / key 0, real time) is printed. Figures
// move with the machine's load: run with --benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true, so that both keys see the same load.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "kdx/KDXServiceIF.h"
#include "kdx/settings.h"
#include "server/server.h"

namespace {

constexpr char kKeyOneText[] = "0f1e2d3c4b5a69780f1e2d3c4b5a6978";

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<kdx::server::Server> server;
  kdx::Session sessions[2];  // by key number

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("kdx-key-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    kdx::server::ServerConfig c;
    c.port = 0;
    c.data_dir = dir.string();
    c.workers = 2;
    c.job_workers = 1;
    c.data = {{"main", "sqlite:" + (dir / "bench.db").string()},
              {"other", "sqlite:" + (dir / "other.db").string()}};
    kdx::server::KeyConfig k;
    k.number = 1;
    k.name = "bench";
    k.key_text = kKeyOneText;
    k.data = {"main"};
    k.max_calls = 16;
    k.where = "bench";
    c.keys = {k};
    server = std::make_unique<kdx::server::Server>(c);
    server->Start();
    const kdx::TransportSettings saved = kdx::InitialSettings();
    for (uint16_t number : {0, 1}) {
      kdx::TransportSettings s = saved;
      s.key_number = number;
      if (number == 1) s.key_text = kKeyOneText;
      s.keep_connection = true;
      kdx::SetInitialSettings(s);
      sessions[number].Connect(server->url());
    }
    kdx::SetInitialSettings(saved);
  }
  ~Fixture() {
    for (auto& s : sessions) s.Disconnect();
    server->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

std::map<int64_t, double>& Times() {
  static std::map<int64_t, double> times;
  return times;
}

void BM_SmallCall(benchmark::State& state) {
  kdx::Session& session = Get().sessions[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(session.GetIntegerFromSQL("main", "SELECT 1"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallCall)
    ->ArgName("key")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Collects each run's real time per iteration for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration ||
          (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")) {
        const std::string name = r.benchmark_name();
        Times()[name.find("key:1") != std::string::npos ? 1 : 0] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // no line per call
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& t = Times();
  if (t.count(0) && t.count(1))
    std::printf("key 1 / key 0 (real time): %.3f (%.1f us / %.1f us)\n", t[1] / t[0], t[1], t[0]);
  return 0;
}
