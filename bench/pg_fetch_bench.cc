// pg_fetch_bench: a large PostgreSQL result read by the service beside libpq's own reading.
//
// Needs KDX_TEST_PG_URI (scripts/pg.sh start); without it every benchmark is skipped. The
// program fills the table kdx_pg_fetch_bench with N rows (KDX_FETCH_BENCH_ROWS, default
// 1,000,000) of six columns of the shape bench/fetch_bench uses: i32 int4, i64 int8,
// f float8, t20 varchar(20), tv text (0 to 100 characters), n int4 (null in every other
// row), and then runs, in one process, same run:
//
//   BM_ServiceFetch  KDXDataservice::GetDataAndSchema of "SELECT i32, i64, f, t20, tv, n
//                    FROM kdx_pg_fetch_bench" in process: the service's backend cursor
//                    and dataset stream writer, the whole answer built (no HTTP, no envelope)
//   BM_CursorRead    the backend cursor alone: every cell read as the stream writer reads it
//                    (server_cpu_s: CPU time of the PostgreSQL backend process per fetch)
//   BM_LibpqExec     PQexec of the same SELECT into a std::vector of row structs (the
//                    baseline: text results parsed with from_chars / strtod)
//   BM_RemoteFetch   kdx::Session::GetDataset of the same SELECT into a ClientDataSet, over
//                    HTTP from the reference service running in a child process on
//                    127.0.0.1 (port chosen by the system) with the table as data name
//                    "pg": whole answers and streamed, each with Blowfish and AES-256-GCM
//
// and prints the ratio of BM_ServiceFetch's and of each BM_RemoteFetch case's mean time to
// BM_LibpqExec's (goal for the remote fetch with AES-256-GCM: at most 1.3), then the
// stages of a whole AES-256-GCM answer timed one by one in this process: the query and
// dataset stream, sealing, opening, loading into a data table. With
// KDX_PG_TEXT_RESULTS=1 the service's backend reads rows in text form instead of binary
// (the child service inherits the setting).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/bin_adapter.h"
#include "data/data_table.h"
#include "forked_service.h"
#include "stages.h"
#include "kdx/KDXServiceIF.h"
#include "server/backends/backend.h"
#include "server/config.h"
#include "server/server.h"
#include "server/service/service.h"
#include "wire/envelope.h"

namespace {

constexpr const char* kSelect = "SELECT i32, i64, f, t20, tv, n FROM kdx_pg_fetch_bench";
std::string g_uri;
int64_t g_rows = 1000000;
std::map<std::string, double> g_seconds;  // mean seconds per benchmark
std::string g_url;                        // the child service's URL
kdx::bench::ForkedService g_service;

struct Row {
  int32_t i32;
  int64_t i64;
  double f;
  std::string t20;
  std::string tv;
  bool n_null;
  int32_t n;
};

void Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType s = PQresultStatus(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
}

void Prepare() {
  const char* uri = std::getenv("KDX_TEST_PG_URI");
  if (!uri || !*uri) return;
  g_uri = uri;
  if (const char* r = std::getenv("KDX_FETCH_BENCH_ROWS")) g_rows = std::atoll(r);
  PGconn* c = PQconnectdb(uri);
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "cannot connect: %s", PQerrorMessage(c));
    std::exit(1);
  }
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  Exec(c, "DROP TABLE IF EXISTS kdx_pg_fetch_bench");
  Exec(c, "CREATE TABLE kdx_pg_fetch_bench (i32 int4, i64 int8, f float8, t20 varchar(20), "
          "tv text, n int4)");
  Exec(c, "INSERT INTO kdx_pg_fetch_bench SELECT (g::int8 * 7919 % 2000000000)::int4, g * 1000003::int8 * 4099, "
          "g * 0.37 + 1e-3, 'ABC-' || lpad((g * 7919)::text, 16, '0'), "
          "repeat(chr((97 + g % 26)::int4), ((g * 31) % 101)::int4), CASE WHEN g % 2 = 0 THEN g::int4 END "
          "FROM generate_series(1::int8, " + std::to_string(g_rows) + ") g");
  Exec(c, "VACUUM ANALYZE kdx_pg_fetch_bench");
  PQfinish(c);
}

// CPU seconds (user + system) the process `pid` has used: the PostgreSQL backend serving a
// connection runs on this machine, and its work is part of a fetch's cost.
double ProcessCpuSeconds(long pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Record(benchmark::State& state, const char* name,
            std::chrono::steady_clock::duration total) {
  g_seconds[name] = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(g_rows);
}

void BM_ServiceFetch(benchmark::State& state) {
  if (g_uri.empty()) return state.SkipWithError("KDX_TEST_PG_URI is not set");
  kdx::server::ServerConfig config;
  const auto dir = std::filesystem::temp_directory_path() / "kdx-pg-fetch-bench";
  std::filesystem::create_directories(dir);
  config.data_dir = dir.string();
  config.data = {{"pg", g_uri}};
  auto assembled = kdx::server::AssembleService(config);
  kdx::server::KDXDataservice& service = *assembled;
  std::chrono::steady_clock::duration total{};
  size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = service.GetDataAndSchema("pg", kSelect, -1);
    total += std::chrono::steady_clock::now() - t0;
    bytes = answer ? answer->size() : 0;
  }
  state.counters["stream_bytes"] = static_cast<double>(bytes);
  Record(state, "service", total);
}

void BM_CursorRead(benchmark::State& state) {
  if (g_uri.empty()) return state.SkipWithError("KDX_TEST_PG_URI is not set");
  auto c = kdx::server::OpenConnection(g_uri);
  long pid = 0;
  {
    auto q = c->Query("SELECT pg_backend_pid()");
    if (q->Next()) pid = static_cast<long>(q->Int(0));
  }
  const double server0 = ProcessCpuSeconds(pid);
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto cur = c->Query(kSelect);
    int64_t sum = 0;
    size_t chars = 0;
    double f = 0;
    while (cur->Next()) {
      sum += cur->Int(0) + cur->Int(1);
      f += cur->Real(2);
      chars += cur->Text(3).size() + cur->Text(4).size();
      if (cur->Kind(5) != kdx::server::CellKind::Null) sum += cur->Int(5);
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(chars);
    benchmark::DoNotOptimize(f);
    total += std::chrono::steady_clock::now() - t0;
  }
  state.counters["server_cpu_s"] =
      (ProcessCpuSeconds(pid) - server0) / static_cast<double>(state.iterations());
  Record(state, "cursor", total);
}

void BM_LibpqExec(benchmark::State& state) {
  if (g_uri.empty()) return state.SkipWithError("KDX_TEST_PG_URI is not set");
  PGconn* c = PQconnectdb(g_uri.c_str());
  const long pid = PQbackendPID(c);
  const double server0 = ProcessCpuSeconds(pid);
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    PGresult* r = PQexec(c, kSelect);
    const int n = PQntuples(r);
    std::vector<Row> rows(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      Row& row = rows[static_cast<size_t>(i)];
      auto num = [&](int col, auto& v) {
        const char* p = PQgetvalue(r, i, col);
        std::from_chars(p, p + PQgetlength(r, i, col), v);
      };
      num(0, row.i32);
      num(1, row.i64);
      row.f = std::strtod(PQgetvalue(r, i, 2), nullptr);
      row.t20.assign(PQgetvalue(r, i, 3), static_cast<size_t>(PQgetlength(r, i, 3)));
      row.tv.assign(PQgetvalue(r, i, 4), static_cast<size_t>(PQgetlength(r, i, 4)));
      row.n_null = PQgetisnull(r, i, 5);
      row.n = 0;
      if (!row.n_null) num(5, row.n);
    }
    PQclear(r);
    benchmark::DoNotOptimize(rows.data());
    total += std::chrono::steady_clock::now() - t0;
  }
  state.counters["server_cpu_s"] =
      (ProcessCpuSeconds(pid) - server0) / static_cast<double>(state.iterations());
  PQfinish(c);
  Record(state, "libpq", total);
}

// Runs the reference service in a child process serving the table as data name "pg";
// returns its URL.
std::string ForkService(const std::string& dir) {
  kdx::server::ServerConfig c;
  c.data_dir = dir;
  c.job_workers = 1;
  c.log_level = "warn";
  c.data = {{"pg", g_uri}};
  g_service = kdx::bench::ForkService(c);
  return g_service.url;
}

const char* RemoteName(bool streamed, bool aes) {
  static const char* names[2][2] = {{"remote whole Blowfish", "remote whole AES-256-GCM"},
                                    {"remote streamed Blowfish", "remote streamed AES-256-GCM"}};
  return names[streamed][aes];
}

// Arguments: streamed answers (1) or not (0); cipher 0 Blowfish, 1 AES-256-GCM. The time
// is GetDataset alone, from the request to the last row in the data set, on a connected
// session.
void BM_RemoteFetch(benchmark::State& state) {
  if (g_url.empty()) return state.SkipWithError("KDX_TEST_PG_URI is not set");
  const bool streamed = state.range(0) != 0;
  const bool aes = state.range(1) != 0;
  kdx::TransportSettings s = kdx::InitialSettings();
  s.stream_answers = streamed;
  s.cipher = aes ? kdx::Cipher::Aes256Gcm : kdx::Cipher::Blowfish;
  kdx::SetInitialSettings(s);
  kdx::Session session;
  if (!session.Connect(g_url)) return state.SkipWithError("connect failed");
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    kdx::ClientDataSet ds;
    const auto t0 = std::chrono::steady_clock::now();
    session.GetDataset("pg", kSelect, ds);
    total += std::chrono::steady_clock::now() - t0;
    if (ds.RecordCount() != g_rows) return state.SkipWithError("wrong row count");
  }
  Record(state, RemoteName(streamed, aes), total);
}

BENCHMARK(BM_ServiceFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CursorRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LibpqExec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RemoteFetch)
    ->ArgNames({"streamed", "aes"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  Prepare();
  const auto dir = std::filesystem::temp_directory_path() / "kdx-pg-fetch-bench";
  if (!g_uri.empty()) {
    std::filesystem::create_directories(dir);
    g_url = ForkService(dir.string());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_seconds.count("service") && g_seconds.count("libpq"))
    std::printf("service / libpq PQexec: %.2f (%.3f s / %.3f s); cursor alone %.3f s\n",
                g_seconds["service"] / g_seconds["libpq"], g_seconds["service"],
                g_seconds["libpq"], g_seconds.count("cursor") ? g_seconds["cursor"] : 0.0);
  if (g_seconds.count("libpq"))
    for (int streamed = 0; streamed < 2; ++streamed)
      for (int aes = 0; aes < 2; ++aes)
        if (const char* name = RemoteName(streamed, aes); g_seconds.count(name))
          std::printf("%s / libpq PQexec: %.2f (%.3f s)%s\n", name,
                      g_seconds[name] / g_seconds["libpq"], g_seconds[name],
                      aes ? " (goal <= 1.3)" : "");
  if (!g_uri.empty()) {
    // A whole answer's stages one after the other, each timed once, sealed as the answer to
    // a request.
    kdx::server::ServerConfig config;
    config.data_dir = dir.string();
    config.data = {{"pg", g_uri}};
    const kdx::wire::Salt request_salt{};
    kdx::wire::SealParams params;
    params.version = kdx::wire::kEnvelopeVersionAes;
    params.answer_to = &request_salt;
    kdx::bench::PrintStages("stages of a whole AES-256-GCM answer", config, "pg", kSelect,
                            params);
  }
  g_service.Stop();
  return 0;
}
