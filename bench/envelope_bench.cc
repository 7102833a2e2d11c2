// envelope_bench: sealing and opening envelopes of 64 KiB and 1 MiB messages, table-like
// text (compresses about 4x), a sparse table (mostly empty columns; expands more than
// eightfold, so opening it takes the path for highly compressible payloads) and random
// bytes (does not compress), beside what the same bytes cost through the two libraries
// alone in the same run:
//
//   Seal/<data>/<size>       EnvelopeCodec::Seal, version 1, a reused output buffer
//   Open/<data>/<size>       EnvelopeCodec::Open, version 1, a reused output buffer
//   Base.Seal/<data>/<size>  zstd level 1 (ZSTD_compressCCtx) then Blowfish-CBC encrypt
//                            (Nettle) of the compressed bytes: cipher + compression alone
//   Base.Open/<data>/<size>  Blowfish-CBC decrypt then ZSTD_decompressDCtx
//   Aes.Seal/<data>/<size>   EnvelopeCodec::Seal, version 2 (AES-256-GCM), sealed as an
//                            answer bound to a request's salt, as the service seals them
//   Aes.Open/<data>/<size>   EnvelopeCodec::Open of that answer
//   Base.Aes.Seal/...        zstd level 1 then AES-256-GCM (Nettle) under one fixed key
//   Base.Aes.Open/...        AES-256-GCM decrypt and tag, then ZSTD_decompressDCtx
//   Blowfish.Encrypt/...     Blowfish-CBC over the message itself, for scale
//   AesGcm.Encrypt/...       AES-256-GCM over the message itself, for scale
//   Zstd1.Compress/...       zstd level 1 over the message itself, for scale
//   [Aes.]Seal/small/64B     a 64-byte message: the fixed cost of one envelope (for
//   [Aes.]Open/small/64B     version 2 that includes deriving its key and GCM state)
//
// After the run it prints the envelope's overhead over its baseline per case, in CPU time
// (goal: at most 25 %: framing, tag and copies); CPU time, because on a shared machine the
// wall-clock time mostly measures the other processes. Figures move with the machine's load: run
// with
// --benchmark_repetitions=5 and read the medians.
#include <benchmark/benchmark.h>
#include <nettle/gcm.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "wire/envelope.h"

namespace {

using kdx::wire::EnvelopeCodec;
using kdx::wire::EnvelopeKeys;
using kdx::wire::EnvelopeOptions;
using kdx::wire::Salt;
using kdx::wire::SealParams;

const Salt kRequestSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

SealParams AnswerV2() {
  SealParams p;
  p.version = kdx::wire::kEnvelopeVersionAes;
  p.answer_to = &kRequestSalt;
  return p;
}

std::string TableText(size_t size) {
  std::string s;
  std::mt19937 gen(7);
  for (int row = 0; s.size() < size; ++row)
    s += std::to_string(row) + "\tcustomer " + std::to_string(gen() % 5000) + "\t2024-" +
         std::to_string(1 + gen() % 12) + "-" + std::to_string(1 + gen() % 28) + "\t" +
         std::to_string(gen() % 100000) + "." + std::to_string(gen() % 100) + "\tstatus " +
         std::to_string(gen() % 4) + "\n";
  s.resize(size);
  return s;
}

// Rows whose columns are mostly empty or zero, as a sparse query result.
std::string SparseText(size_t size) {
  std::string s;
  std::mt19937 gen(5);
  for (int row = 0; s.size() < size; ++row)
    s += std::to_string(row) + "\t\t\t0\t0.00\t" + (gen() % 16 ? "" : "note") + "\n";
  s.resize(size);
  return s;
}

std::string Random(size_t size) {
  std::mt19937_64 gen(11);
  std::string s(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

enum class Kind { kTable, kSparse, kRandom };

const std::string& Data(Kind kind, size_t size) {
  static std::map<std::pair<Kind, size_t>, std::string> cache;
  auto& s = cache[{kind, size}];
  if (s.empty())
    s = kind == Kind::kRandom   ? Random(size)
        : kind == Kind::kSparse ? SparseText(size)
                                : TableText(size);
  return s;
}

std::shared_ptr<const EnvelopeKeys> Keys() {
  static auto keys = std::make_shared<const EnvelopeKeys>("00112233445566778899aabbccddeeff");
  return keys;
}

uint8_t* U8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void Seal(benchmark::State& state, Kind kind, size_t size) {
  const std::string& msg = Data(kind, size);
  EnvelopeCodec codec(Keys(), EnvelopeOptions{});
  std::string out;
  for (auto _ : state) {
    codec.Seal(msg, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["wire_bytes"] = static_cast<double>(out.size());
}

void Open(benchmark::State& state, Kind kind, size_t size) {
  const std::string& msg = Data(kind, size);
  EnvelopeCodec codec(Keys(), EnvelopeOptions{});
  const std::string env = codec.Seal(msg);
  std::string out;
  for (auto _ : state) {
    codec.Open(env, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != msg) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void AesSeal(benchmark::State& state, Kind kind, size_t size) {
  const std::string& msg = Data(kind, size);
  EnvelopeCodec codec(Keys(), EnvelopeOptions{});
  std::string out;
  const SealParams params = AnswerV2();
  for (auto _ : state) {
    codec.Seal(msg, out, params);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["wire_bytes"] = static_cast<double>(out.size());
}

void AesOpen(benchmark::State& state, Kind kind, size_t size) {
  const std::string& msg = Data(kind, size);
  EnvelopeCodec codec(Keys(), EnvelopeOptions{});
  std::string env;
  codec.Seal(msg, env, AnswerV2());
  std::string out;
  for (auto _ : state) {
    codec.Open(env, out, &kRequestSalt);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != msg) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// One AES-256-GCM context under a fixed key, the nonce set per message.
struct Gcm {
  gcm_aes256_ctx ctx;
  Gcm() {
    const uint8_t key[32] = {7};
    gcm_aes256_set_key(&ctx, key);
  }
  void Start() {
    const uint8_t nonce[12] = {};
    gcm_aes256_set_iv(&ctx, sizeof nonce, nonce);
  }
};

void BaseAesSeal(benchmark::State& state, Kind kind, size_t size) {
  const std::string& msg = Data(kind, size);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::string buf(ZSTD_compressBound(size) + 16, '\0');
  Gcm gcm;
  for (auto _ : state) {
    size_t n = ZSTD_compressCCtx(cctx, buf.data(), buf.size(), msg.data(), msg.size(), 1);
    gcm.Start();
    gcm_aes256_encrypt(&gcm.ctx, n, U8(buf), U8(buf));
    gcm_aes256_digest(&gcm.ctx, 16, U8(buf) + n);
    benchmark::DoNotOptimize(buf.data());
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BaseAesOpen(benchmark::State& state, Kind kind, size_t size) {
  const std::string& msg = Data(kind, size);
  std::string ciphertext(ZSTD_compressBound(size), '\0');
  const size_t n = ZSTD_compress(ciphertext.data(), ciphertext.size(), msg.data(), msg.size(), 1);
  ciphertext.resize(n);
  Gcm gcm;
  gcm.Start();
  gcm_aes256_encrypt(&gcm.ctx, n, U8(ciphertext), U8(ciphertext));
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::string plain(n, '\0');
  std::string out(size, '\0');
  uint8_t tag[16];
  for (auto _ : state) {
    gcm.Start();
    gcm_aes256_decrypt(&gcm.ctx, n, U8(plain), U8(ciphertext));
    gcm_aes256_digest(&gcm.ctx, sizeof tag, tag);
    size_t got = ZSTD_decompressDCtx(dctx, out.data(), out.size(), plain.data(), n);
    benchmark::DoNotOptimize(got);
  }
  ZSTD_freeDCtx(dctx);
  if (out != msg) state.SkipWithError("baseline round trip differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void AesGcmEncrypt(benchmark::State& state, Kind kind, size_t size) {
  const std::string& msg = Data(kind, size);
  std::string out(size, '\0');
  Gcm gcm;
  uint8_t tag[16];
  for (auto _ : state) {
    gcm.Start();
    gcm_aes256_encrypt(&gcm.ctx, size, U8(out), U8(msg));
    gcm_aes256_digest(&gcm.ctx, sizeof tag, tag);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// zstd level 1 into a reused buffer, padded to whole blocks, encrypted in place.
void BaseSeal(benchmark::State& state, Kind kind, size_t size) {
  const std::string& msg = Data(kind, size);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::string buf(ZSTD_compressBound(size) + 8, '\0');
  const EnvelopeKeys& keys = *Keys();
  for (auto _ : state) {
    size_t n = ZSTD_compressCCtx(cctx, buf.data(), buf.size(), msg.data(), msg.size(), 1);
    size_t padded = n + 8 - n % 8;
    uint8_t iv[8] = {};
    keys.EncryptCbc(iv, padded, U8(buf), U8(buf));
    benchmark::DoNotOptimize(buf.data());
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BaseOpen(benchmark::State& state, Kind kind, size_t size) {
  const std::string& msg = Data(kind, size);
  std::string compressed(ZSTD_compressBound(size) + 8, '\0');
  size_t n = ZSTD_compress(compressed.data(), compressed.size(), msg.data(), msg.size(), 1);
  const size_t padded = n + 8 - n % 8;
  compressed.resize(padded);
  const EnvelopeKeys& keys = *Keys();
  std::string ciphertext(padded, '\0');
  uint8_t iv0[8] = {};
  keys.EncryptCbc(iv0, padded, U8(ciphertext), U8(compressed));
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::string plain(padded, '\0');
  std::string out(size, '\0');
  for (auto _ : state) {
    uint8_t iv[8] = {};
    keys.DecryptCbc(iv, padded, U8(plain), U8(ciphertext));
    size_t got = ZSTD_decompressDCtx(dctx, out.data(), out.size(), plain.data(), n);
    benchmark::DoNotOptimize(got);
  }
  ZSTD_freeDCtx(dctx);
  if (out != msg) state.SkipWithError("baseline round trip differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BlowfishEncrypt(benchmark::State& state, Kind kind, size_t size) {
  const std::string& msg = Data(kind, size);
  std::string out(size, '\0');
  const EnvelopeKeys& keys = *Keys();
  for (auto _ : state) {
    uint8_t iv[8] = {};
    keys.EncryptCbc(iv, size, U8(out), U8(msg));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void ZstdCompress(benchmark::State& state, Kind kind, size_t size) {
  const std::string& msg = Data(kind, size);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(size), '\0');
  for (auto _ : state) {
    size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), msg.data(), msg.size(), 1);
    benchmark::DoNotOptimize(n);
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Collects each run's time (the median when repeated) to print the overhead table.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string name = r.run_name.function_name;
      times_[name] = r.GetAdjustedCPUTime();
    }
  }
  void PrintOverheads() const {
    std::printf(
        "\nEnvelope overhead over zstd-1 + its cipher alone (Blowfish-CBC; Aes.: AES-256-GCM), "
        "CPU time (goal <= 25 %%):\n");
    for (const auto& [name, t] : times_) {
      if (name.rfind("Seal/", 0) != 0 && name.rfind("Open/", 0) != 0 &&
          name.rfind("Aes.Seal/", 0) != 0 && name.rfind("Aes.Open/", 0) != 0)
        continue;
      auto base = times_.find("Base." + name);
      if (base == times_.end()) continue;
      std::printf("  %-24s %+6.1f %%\n", name.c_str(), 100.0 * (t / base->second - 1.0));
    }
    std::printf("\nAES-256-GCM (version 2) time over Blowfish-CBC (version 1), CPU time:\n");
    for (const auto& [name, t] : times_) {
      if (name.rfind("Aes.Seal/", 0) != 0 && name.rfind("Aes.Open/", 0) != 0) continue;
      auto v1 = times_.find(name.substr(4));
      if (v1 == times_.end()) continue;
      std::printf("  %-24s %6.2fx  (%.2f us vs %.2f us)\n", name.c_str(), t / v1->second,
                  t, v1->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  struct NamedKind {
    const char* name;
    Kind kind;
  };
  const NamedKind kinds[] = {
      {"table", Kind::kTable}, {"sparse", Kind::kSparse}, {"random", Kind::kRandom}};
  const std::pair<const char*, size_t> sizes[] = {{"64KiB", 64 * 1024}, {"1MiB", 1024 * 1024}};
  using Fn = void (*)(benchmark::State&, Kind, size_t);
  const std::pair<const char*, Fn> fns[] = {{"Seal", Seal},
                                            {"Base.Seal", BaseSeal},
                                            {"Open", Open},
                                            {"Base.Open", BaseOpen},
                                            {"Aes.Seal", AesSeal},
                                            {"Base.Aes.Seal", BaseAesSeal},
                                            {"Aes.Open", AesOpen},
                                            {"Base.Aes.Open", BaseAesOpen},
                                            {"Blowfish.Encrypt", BlowfishEncrypt},
                                            {"AesGcm.Encrypt", AesGcmEncrypt},
                                            {"Zstd1.Compress", ZstdCompress}};
  for (const auto& [fn_name, fn] : {std::pair<const char*, Fn>{"Seal", Seal}, {"Open", Open},
                                    {"Aes.Seal", AesSeal}, {"Aes.Open", AesOpen}})
    benchmark::RegisterBenchmark((std::string(fn_name) + "/small/64B").c_str(), fn, Kind::kTable,
                                 size_t{64})
        ->Unit(benchmark::kMicrosecond);
  for (const auto& [fn_name, fn] : fns)
    for (const NamedKind& k : kinds)
      for (const auto& [size_name, size] : sizes) {
        std::string name = std::string(fn_name) + "/" + k.name + "/" + size_name;
        benchmark::RegisterBenchmark(name.c_str(), fn, k.kind, size)->Unit(benchmark::kMicrosecond);
      }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintOverheads();
  benchmark::Shutdown();
  return 0;
}
