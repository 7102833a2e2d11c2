// blob_transfer_bench: a large field through the reference service, file to field and back.
//
// Uploads a file of pseudo-random bytes with the chunked upload, reads the field back into
// a second file with the chunked read, checks the two files are byte-identical, and sets
// beside the times the raw cost of the envelope in the cipher the client used (zstd +
// Blowfish-CBC + HMAC, or zstd + AES-256-GCM; sealing and opening) on the same bytes in
// 1 MiB messages, measured in the same run.
//
// Environment (bench/blob_bench.sh sets it):
//   KDX_BENCH_URL         the service's URL (required; the benchmark is skipped without it)
//   KDX_BENCH_DATA        the data name to write into (default "bench")
//   KDX_BENCH_BLOB_BYTES  the file size (default 1 GiB)
//   KDX_BENCH_DIR         where the two files go (default /tmp)
//   KDX_BENCH_BLOB_TYPE   the column type of the field (default BLOB; BYTEA on PostgreSQL)
//   KDX_BENCH_CIPHER      blowfish (default: envelope version 1) or aes-256-gcm (version 2),
//                         for the client's calls and for the raw cost alike
// The program creates the table blob_bench(id, body) when missing and leaves it empty. The
// service must answer GetBlobLength with twice the byte size.
//
// Counters: *_MBps throughput (MB = 10^6 bytes), *_pause_s the time spent in the fixed
// pauses (measured), *_beyond_s the rest of the transfer time, *_client_cpu_s the CPU time
// this process spent (the rest is the service's work and waiting), raw_envelope_s the raw
// cost, *_ratio = beyond / raw (goal: at most 2 with Blowfish, 1.5 with AES-256-GCM), aes
// 1 when the run used AES-256-GCM, write_last_call_s the upload's last chunk call (the
// service stores the staged value in the database before it answers), *_median_call_ms
// the median time from one pause to the next (one call and the file work around it; the
// write's last call left out), peak_above_idle_MiB the growth of the process's peak
// resident set over its resident set after connecting (goal: under 64).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/blob_routines.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"
#include "wire/envelope.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 1048576;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// User plus system CPU time of this process so far, in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
int64_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Resets the peak resident set to the current one (Linux 4.0 and later).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void MakeInput(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::string block(kBlock, '\0');
  for (size_t done = 0; done < size; done += kBlock) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(kBlock, size - done)));
  }
}

bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::string ba(kBlock, '\0'), bb(kBlock, '\0');
  for (;;) {
    fa.read(ba.data(), kBlock);
    fb.read(bb.data(), kBlock);
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (ba.compare(0, fa.gcount(), bb, 0, fb.gcount()) != 0) return false;
  }
}

// Seals and opens every 1 MiB block of `path` once, as one direction of a transfer does
// (the sender seals, the receiver opens), in the envelope version of `cipher`, with the
// client's compression settings; returns the seconds spent.
double RawEnvelopeSeconds(const std::string& path, kdx::Cipher cipher) {
  const kdx::TransportSettings s = kdx::InitialSettings();
  kdx::wire::SealParams params;
  params.version =
      cipher == kdx::Cipher::Aes256Gcm ? kdx::wire::kEnvelopeVersionAes : kdx::wire::kEnvelopeVersion;
  auto keys = std::make_shared<const kdx::wire::EnvelopeKeys>(s.key_text);
  kdx::wire::EnvelopeOptions options;
  options.use_compression = s.use_compression;
  options.min_size_for_compression = s.min_size_for_compression;
  kdx::wire::EnvelopeCodec sender(keys, options);
  kdx::wire::EnvelopeCodec receiver(keys, options);
  std::ifstream in(path, std::ios::binary);
  std::string block(kBlock, '\0'), sealed, opened;
  double seconds = 0;
  for (;;) {
    in.read(block.data(), kBlock);
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    const auto t0 = Clock::now();
    sender.Seal(std::string_view(block.data(), n), sealed, params);
    receiver.Open(sealed, opened);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(opened.data());
  }
  return seconds;
}

void BM_BlobFileRoundTrip(benchmark::State& state) {
  const std::string url = Env("KDX_BENCH_URL", "");
  if (url.empty()) {
    state.SkipWithError("KDX_BENCH_URL is not set");
    return;
  }
  const std::string data = Env("KDX_BENCH_DATA", "bench");
  const size_t size = std::stoull(Env("KDX_BENCH_BLOB_BYTES", "1073741824"));
  const std::string dir = Env("KDX_BENCH_DIR", "/tmp");
  const std::string in = dir + "/kdx-blob-bench-in.bin";
  const std::string out = dir + "/kdx-blob-bench-out.bin";
  const std::string cipher_name = Env("KDX_BENCH_CIPHER", "blowfish");
  if (cipher_name != "blowfish" && cipher_name != "aes-256-gcm") {
    state.SkipWithError("KDX_BENCH_CIPHER must be blowfish or aes-256-gcm");
    return;
  }
  const kdx::Cipher cipher =
      cipher_name == "aes-256-gcm" ? kdx::Cipher::Aes256Gcm : kdx::Cipher::Blowfish;
  kdx::TransportSettings settings = kdx::InitialSettings();
  settings.cipher = cipher;
  kdx::SetInitialSettings(settings);  // the session below starts from these
  MakeInput(in, size);

  kdx::Session session;
  if (!session.Connect(url)) {
    state.SkipWithError("the service did not answer CheckConnection with 1");
    return;
  }
  if (!session.TableExists(data, "blob_bench"))
    session.ExecSQL(data, "create table blob_bench (id varchar(20) primary key, body " +
                              Env("KDX_BENCH_BLOB_TYPE", "BLOB") + ")");
  session.ExecSQL(data, "delete from blob_bench");
  session.ExecSQL(data, "insert into blob_bench (id, body) values ('1', null)");

  // The pauses are timed, and so is the stretch before each pause (one remote call and
  // the file work around it): `calls` holds those stretches, `since` is where the next
  // one began.
  double pause_seconds = 0;
  std::vector<double> calls;
  Clock::time_point since;
  kdx::client::BlobPause timed_pause = [&](std::chrono::milliseconds ms) {
    const auto t0 = Clock::now();
    calls.push_back(std::chrono::duration<double>(t0 - since).count());
    std::this_thread::sleep_for(ms);
    since = Clock::now();
    pause_seconds += std::chrono::duration<double>(since - t0).count();
  };
  auto median_ms = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2] * 1000.0;
  };

  const int64_t idle_kib = StatusKiB("VmRSS");
  ResetPeak();
  double write_s = 0, read_s = 0, write_pause_s = 0, read_pause_s = 0;
  double write_cpu_s = 0, read_cpu_s = 0;
  double write_last_s = 0, write_median_ms = 0, read_median_ms = 0;
  for (auto _ : state) {
    pause_seconds = 0;
    calls.clear();
    const double c0 = CpuSeconds();
    auto t0 = Clock::now();
    since = t0;
    if (!kdx::client::WriteBlobFromFile(*kdx::SessionAccess::Module(session), data, "blob_bench",
                                        "id", "1", "body", in, timed_pause)) {
      state.SkipWithError(
          "the upload ended with a negative status: the service refused it (see its log)");
      return;
    }
    auto t1 = Clock::now();
    const double c1 = CpuSeconds();
    write_pause_s = pause_seconds;
    // The last chunk call is where the service stores the staged value in the database.
    write_last_s = calls.empty() ? 0 : calls.back();
    if (!calls.empty()) calls.pop_back();
    write_median_ms = median_ms(calls);
    pause_seconds = 0;
    calls.clear();
    since = t1;
    kdx::client::ReadBlobToFile(*kdx::SessionAccess::Module(session), data, "blob_bench", "id", "1",
                                "body", out, timed_pause);
    auto t2 = Clock::now();
    read_cpu_s = CpuSeconds() - c1;
    write_cpu_s = c1 - c0;
    read_pause_s = pause_seconds;
    read_median_ms = median_ms(calls);
    write_s = std::chrono::duration<double>(t1 - t0).count();
    read_s = std::chrono::duration<double>(t2 - t1).count();
  }
  const int64_t peak_kib = StatusKiB("VmHWM");
  if (!SameFiles(in, out)) {
    state.SkipWithError("the file read back differs from the file written");
    return;
  }
  const double raw_s = RawEnvelopeSeconds(in, cipher);
  session.ExecSQL(data, "delete from blob_bench");
  std::remove(in.c_str());
  std::remove(out.c_str());

  const double mb = static_cast<double>(size) / 1e6;
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["aes"] = cipher == kdx::Cipher::Aes256Gcm ? 1 : 0;
  state.counters["write_MBps"] = mb / write_s;
  state.counters["read_MBps"] = mb / read_s;
  state.counters["write_pause_s"] = write_pause_s;
  state.counters["read_pause_s"] = read_pause_s;
  state.counters["write_beyond_s"] = write_s - write_pause_s;
  state.counters["read_beyond_s"] = read_s - read_pause_s;
  state.counters["write_client_cpu_s"] = write_cpu_s;
  state.counters["read_client_cpu_s"] = read_cpu_s;
  state.counters["raw_envelope_s"] = raw_s;
  state.counters["write_last_call_s"] = write_last_s;
  state.counters["write_median_call_ms"] = write_median_ms;
  state.counters["read_median_call_ms"] = read_median_ms;
  state.counters["write_ratio"] = (write_s - write_pause_s) / raw_s;
  state.counters["read_ratio"] = (read_s - read_pause_s) / raw_s;
  state.counters["peak_above_idle_MiB"] = static_cast<double>(peak_kib - idle_kib) / 1024.0;
}
BENCHMARK(BM_BlobFileRoundTrip)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
