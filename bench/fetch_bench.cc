// fetch_bench: a large result through the reference service into a ClientDataSet, beside
// the same rows read in process with the SQLite library.
//
// The program writes a SQLite file of N rows (default 1,000,000) of six columns: i32
// (32-bit values), i64 (64-bit values), f (doubles), t20 (text of 20 characters: a code of
// three letters, a dash and 16 digits), tv (text of 0 to 100 characters: words of a
// 2,000-word vocabulary) and n (an integer, null in every other row); with
// KDX_FETCH_BENCH_TEXT=random both texts are random characters instead (incompressible:
// the worst case for the envelope). It then forks the
// reference service (kdx-dataservice's core) into a child process listening on 127.0.0.1,
// port 0, serving the file as data name "bench", and in the parent runs:
//
//   BM_RemoteFetch   GetDataset("bench", "SELECT i32, i64, f, t20, tv, n FROM t", ds), with
//                    streamed answers off and on, each with Blowfish and AES-256-GCM
//   BM_InProcessRead the same SELECT stepped with sqlite3 into a std::vector of row structs
//                    (the 1.0 s baseline of docs/performance.md)
//
// Before the benchmarks it measures the service's peak resident growth (its VmHWM after
// clearing it, less its VmRSS before its first fetch) during one fetch and during eight at once
// (KDX_FETCH_BENCH_NO_EIGHT skips those), whole answers and streamed.
//
// It also measures the client's peak while reading the rows a batch at a time (ReadRows),
// and the peak resident set of `kdx query --format csv` of the same rows to /dev/null.
//
// It prints, after both, the ratio of each remote mean time to the in-process one and the client's
// peak memory during one fetch measured before any benchmark ran: the growth of the
// process's peak resident set over its resident set after connecting, beside the rows'
// raw size (sum of 4 + 8 + 8 + 20 + length(tv) + 4 per non-null n; goal: at most 1.6x).
//
// Environment: KDX_FETCH_BENCH_ROWS (row count), KDX_FETCH_BENCH_TEXT (words | random),
// KDX_BENCH_DIR (where the file goes, default /tmp). The child service is stopped when the parent
// ends.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/bin_adapter.h"
#include "forked_service.h"
#include "stages.h"
#include "data/data_table.h"
#include "kdx/KDXServiceIF.h"
#include "kdx/row_reader.h"
#include "server/server.h"
#include "server/service/service.h"
#include "wire/envelope.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSelect = "SELECT i32, i64, f, t20, tv, n FROM t";

int64_t g_rows = 1000000;
bool g_random_text = false;
uint64_t g_raw_bytes = 0;
std::string g_db_path;
std::string g_url;
kdx::bench::ForkedService g_service;
double g_remote_s = 0, g_local_s = 0;
double g_service_peak[2][2] = {};  // [one, eight at once][whole, streamed], MiB

int64_t StatusKiB(const std::string& field, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

void ResetPeak(const std::string& pid = "self") { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

// Settings for the next sessions: streamed answers on or off, the cipher.
void UseSettings(bool streamed, kdx::Cipher cipher) {
  kdx::TransportSettings s = kdx::InitialSettings();
  s.stream_answers = streamed;
  s.cipher = cipher;
  kdx::SetInitialSettings(s);
}

// The service's resident set after it started, before any fetch (KiB).
int64_t g_service_base_kib = 0;

// The service's peak resident growth (MiB) over its resident set before the first fetch,
// while `fetches` sessions fetch the rows at once. Memory the service's allocator keeps
// after a call counts again in the next measurement, so streamed answers are measured
// before whole ones.
double ServicePeakMiB(int fetches, bool streamed) {
  UseSettings(streamed, kdx::Cipher::Blowfish);
  const std::string pid = std::to_string(g_service.pid);
  std::vector<std::unique_ptr<kdx::Session>> sessions;
  for (int i = 0; i < fetches; ++i) {
    sessions.push_back(std::make_unique<kdx::Session>());
    sessions.back()->Connect(g_url);
  }
  ResetPeak(pid);
  std::vector<std::thread> threads;
  for (auto& s : sessions)
    threads.emplace_back([&s] {
      kdx::ClientDataSet ds;
      s->GetDataset("bench", kSelect, ds);
    });
  for (auto& t : threads) t.join();
  return static_cast<double>(StatusKiB("VmHWM", pid) - g_service_base_kib) / 1024.0;
}

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Writes the table and returns the rows' raw size in bytes.
uint64_t MakeDatabase(const std::string& path, int64_t rows) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db, "open");
  Check(sqlite3_exec(db,
                     "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                     "CREATE TABLE t (i32 INTEGER, i64 BIGINT, f REAL, t20 VARCHAR(20), "
                     "tv TEXT, n INTEGER); BEGIN",
                     nullptr, nullptr, nullptr),
        db, "create");
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", -1, &st, nullptr), db,
        "prepare");
  std::mt19937_64 rng(7);
  // Words: 2,000 pseudo-words of 2 to 10 letters, as text columns of real tables hold.
  std::vector<std::string> words(2000);
  for (std::string& w : words) {
    w.resize(2 + rng() % 9);
    for (char& c : w) c = static_cast<char>('a' + rng() % 26);
  }
  const bool random_text = g_random_text;
  std::string t20(20, 'x'), tv;
  uint64_t raw = 0;
  for (int64_t r = 0; r < rows; ++r) {
    uint64_t x = rng();
    const size_t tv_len = x % 101;
    if (random_text) {
      for (char& c : t20) c = static_cast<char>('a' + (rng() % 26));
      tv.assign(tv_len, '\0');
      for (char& c : tv) c = static_cast<char>(' ' + (rng() % 95));
    } else {
      // A code: three letters, a dash, the row number in 16 digits.
      char code[40];
      std::snprintf(code, sizeof code, "%c%c%c-%016llu", 'A' + static_cast<int>(rng() % 26),
                    'A' + static_cast<int>(rng() % 26), 'A' + static_cast<int>(rng() % 26),
                    static_cast<unsigned long long>(r) % 10000000000000000ull);
      t20.assign(code, 20);
      tv.clear();
      while (tv.size() < tv_len) {
        if (!tv.empty()) tv.push_back(' ');
        tv += words[rng() % words.size()];
      }
      tv.resize(tv_len);
    }
    sqlite3_bind_int(st, 1, static_cast<int32_t>(x >> 32));
    sqlite3_bind_int64(st, 2, static_cast<int64_t>(rng()));
    sqlite3_bind_double(st, 3, static_cast<double>(x % 1000000) / 7.0);
    sqlite3_bind_text(st, 4, t20.data(), 20, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, tv.data(), static_cast<int>(tv.size()), SQLITE_STATIC);
    if (r % 2) {
      sqlite3_bind_null(st, 6);
    } else {
      sqlite3_bind_int(st, 6, static_cast<int32_t>(r));
      raw += 4;
    }
    raw += 4 + 8 + 8 + 20 + tv.size();
    Check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  return raw;
}

// Runs the reference service on the file in a child process; returns its URL.
std::string ForkService(const std::string& db_path, const std::string& dir) {
  kdx::server::ServerConfig c;
  c.data_dir = dir;
  c.workers = 8;
  c.job_workers = 1;
  c.log_level = "warn";
  c.data = {{"bench", "sqlite:" + db_path}};
  g_service = kdx::bench::ForkService(c);
  return g_service.url;
}

// Arguments: streamed answers (1) or not (0); cipher 0 Blowfish, 1 AES-256-GCM.
double g_remote_by[2][2] = {};

void BM_RemoteFetch(benchmark::State& state) {
  const bool streamed = state.range(0) != 0;
  const int cipher = static_cast<int>(state.range(1));
  UseSettings(streamed, cipher ? kdx::Cipher::Aes256Gcm : kdx::Cipher::Blowfish);
  kdx::Session session;
  if (!session.Connect(g_url)) {
    state.SkipWithError("connect failed");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    kdx::ClientDataSet ds;
    auto t0 = Clock::now();
    session.GetDataset("bench", kSelect, ds);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    if (ds.RecordCount() != g_rows) {
      state.SkipWithError("wrong row count");
      return;
    }
  }
  g_remote_s = total / static_cast<double>(state.iterations());
  g_remote_by[streamed][cipher] = g_remote_s;
  state.counters["rows"] = static_cast<double>(g_rows);
}

struct Row {
  int32_t i32;
  int64_t i64;
  double f;
  std::string t20;
  std::string tv;
  std::optional<int32_t> n;
};

void BM_InProcessRead(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    sqlite3* db = nullptr;
    sqlite3_open_v2(g_db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
    std::vector<Row> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row r;
      r.i32 = sqlite3_column_int(st, 0);
      r.i64 = sqlite3_column_int64(st, 1);
      r.f = sqlite3_column_double(st, 2);
      r.t20.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)),
                   static_cast<size_t>(sqlite3_column_bytes(st, 3)));
      r.tv.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 4)),
                  static_cast<size_t>(sqlite3_column_bytes(st, 4)));
      if (sqlite3_column_type(st, 5) != SQLITE_NULL) r.n = sqlite3_column_int(st, 5);
      rows.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(rows.data());
    if (static_cast<int64_t>(rows.size()) != g_rows) {
      state.SkipWithError("wrong row count");
      return;
    }
  }
  g_local_s = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_RemoteFetch)
    ->ArgNames({"streamed", "aes"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_InProcessRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

// Runs kdx in a child of a small process forked when this program starts. A child's peak
// resident set (wait4's ru_maxrss) counts the memory of the process it was forked from until
// its exec, so kdx forked from this process, which by then holds a million rows, would be
// charged for them; forked from the launcher, it is charged only for the launcher's few
// MiB.
class KdxLauncher {
 public:
  void Start() {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to[1]);
      close(from[0]);
      Serve(to[0], from[1]);
      _exit(0);
    }
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  // kdx --url URL query bench SQL --format csv > /dev/null; its peak in MiB, or -1 when it
  // failed.
  double RunKdxCsv(const std::string& kdx, const std::string& url, const std::string& sql) {
    if (pid_ <= 0) return -1;
    const std::string request = kdx + '\n' + url + '\n' + sql + '\n';
    if (write(to_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
    long kib = -1;
    if (read(from_, &kib, sizeof kib) != sizeof kib) return -1;
    return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    // The service's process, forked later, holds the other end of the pipe too, so the
    // launcher would not see it close.
    kill(pid_, SIGTERM);
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
  }

 private:
  static void Serve(int in, int out) {
    std::string buffer;
    char c;
    std::vector<std::string> lines;
    while (read(in, &c, 1) == 1) {
      if (c != '\n') {
        buffer += c;
        continue;
      }
      lines.push_back(buffer);
      buffer.clear();
      if (lines.size() < 3) continue;
      long kib = -1;
      const pid_t pid = fork();
      if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        execl(lines[0].c_str(), "kdx", "--url", lines[1].c_str(), "query", "bench", lines[2].c_str(),
              "--format", "csv", static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      rusage usage{};
      if (pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) &&
          WEXITSTATUS(status) == 0)
        kib = usage.ru_maxrss;
      if (write(out, &kib, sizeof kib) != sizeof kib) return;
      lines.clear();
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};
KdxLauncher g_launcher;

int main(int argc, char** argv) {
  g_launcher.Start();
  if (const char* r = std::getenv("KDX_FETCH_BENCH_ROWS")) g_rows = std::atoll(r);
  if (const char* t = std::getenv("KDX_FETCH_BENCH_TEXT"))
    g_random_text = std::string(t) == "random";
  const char* d = std::getenv("KDX_BENCH_DIR");
  const std::string dir = d && *d ? d : "/tmp";
  g_db_path = dir + "/kdx_fetch_bench.db";
  std::fprintf(stderr, "writing %lld rows to %s\n", static_cast<long long>(g_rows),
               g_db_path.c_str());
  g_raw_bytes = MakeDatabase(g_db_path, g_rows);
  g_url = ForkService(g_db_path, dir);
  {
    kdx::Session probe;  // the service's threads and first connection in place
    probe.Connect(g_url);
    g_service_base_kib = StatusKiB("VmRSS", std::to_string(g_service.pid));
  }

  // The client's peak reading the same rows a batch at a time (ReadRows), first, while
  // this process has not grown yet.
  double reader_peak_mib = 0;
  int64_t reader_rows = 0;
  {
    kdx::Session session;
    session.Connect(g_url);
    ResetPeak();
    const int64_t idle = StatusKiB("VmRSS");
    kdx::ReadRows(session, "bench", kSelect, [&](kdx::ClientDataSet& batch) {
      reader_rows += batch.RecordCount();
      return true;
    });
    reader_peak_mib = static_cast<double>(StatusKiB("VmHWM") - idle) / 1024.0;
  }
  // The client's peak memory for one fetch, measured before anything else has grown the
  // heap.
  double peak_mib = 0;
  {
    kdx::Session session;
    session.Connect(g_url);
    ResetPeak();
    const int64_t idle = StatusKiB("VmRSS");
    kdx::ClientDataSet ds;
    session.GetDataset("bench", kSelect, ds);
    peak_mib = static_cast<double>(StatusKiB("VmHWM") - idle) / 1024.0;
    std::fprintf(stderr, "fetched %lld rows\n", static_cast<long long>(ds.RecordCount()));
  }

  // The service's peak memory: one fetch and eight at once, streamed first (see
  // ServicePeakMiB), then whole answers.
  const bool eight = !std::getenv("KDX_FETCH_BENCH_NO_EIGHT");
  for (int streamed = 1; streamed >= 0; --streamed) {
    g_service_peak[0][streamed] = ServicePeakMiB(1, streamed != 0);
    if (eight) g_service_peak[1][streamed] = ServicePeakMiB(8, streamed != 0);
  }

  // After the service's figures, which a fetch would raise (its allocator keeps some of
  // what a fetch used): the rows printed as CSV by kdx in a child process (its peak
  // resident set from wait4; the kdx program next to this build's bench folder, or
  // KDX_BENCH_KDX).
  double kdx_peak_mib = -1, kdx_seconds = 0;
  {
    const char* k = std::getenv("KDX_BENCH_KDX");
    const std::string kdx_path =
        k && *k ? k : (std::filesystem::canonical("/proc/self/exe").parent_path() / "../tools/kdx/kdx").string();
    if (std::filesystem::exists(kdx_path)) {
      const auto t0 = Clock::now();
      kdx_peak_mib = g_launcher.RunKdxCsv(kdx_path, g_url, kSelect);
      kdx_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }

  UseSettings(true, kdx::Cipher::Blowfish);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Where the time goes: each stage of the remote path once, in this process.
  {
    kdx::server::ServerConfig c;
    c.data_dir = dir;
    c.data = {{"bench", "sqlite:" + g_db_path}};
    kdx::bench::PrintStages("stages", c, "bench", kSelect, kdx::wire::SealParams{});
  }

  const double raw_mib = static_cast<double>(g_raw_bytes) / 1048576.0;
  std::printf("rows: %lld, raw size: %.1f MiB\n", static_cast<long long>(g_rows), raw_mib);
  std::printf("in-process read: %.3f s\n", g_local_s);
  const char* cipher_names[2] = {"Blowfish", "AES-256-GCM"};
  for (int streamed = 0; streamed < 2; ++streamed)
    for (int cipher = 0; cipher < 2; ++cipher)
      std::printf("remote fetch, %s, %s: %.3f s, ratio %.2f\n",
                  streamed ? "streamed" : "whole answer", cipher_names[cipher],
                  g_remote_by[streamed][cipher],
                  g_local_s > 0 ? g_remote_by[streamed][cipher] / g_local_s : 0.0);
  std::printf("service peak growth: one fetch %.1f MiB whole, %.1f MiB streamed (goal <= 32); "
              "eight at once %.1f MiB whole, %.1f MiB streamed (goal <= 256)\n",
              g_service_peak[0][0], g_service_peak[0][1], g_service_peak[1][0],
              g_service_peak[1][1]);
  std::printf("client peak memory during one fetch: %.1f MiB, %.2f x raw size (goal <= 1.6)\n",
              peak_mib, raw_mib > 0 ? peak_mib / raw_mib : 0.0);
  std::printf("client peak memory reading the rows with ReadRows: %.1f MiB (%lld rows)\n",
              reader_peak_mib, static_cast<long long>(reader_rows));
  if (kdx_peak_mib >= 0)
    std::printf("kdx query --format csv of the rows: peak resident set %.1f MiB (goal < 32), "
                "%.3f s\n", kdx_peak_mib, kdx_seconds);
  else
    std::printf("kdx query --format csv: not measured (no kdx program, or it failed)\n");
  g_launcher.Stop();
  g_service.Stop();
  std::filesystem::remove(g_db_path);
  return 0;
}
