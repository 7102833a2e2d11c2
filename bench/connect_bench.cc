// connect_bench: CheckConnection round trips on loopback, beside a bare libcurl POST.
//
// One cpp-httplib server on 127.0.0.1 (port 0, TCP_NODELAY) opens every request envelope,
// reads the message header and answers with a sealed CheckConnection response of 1, in the
// request's envelope version (version 2: bound to the request's salt; this stand-in keeps
// no replay store, so a resent request is answered too): the service's work is the same
// for every client below.
//
//   BM_CheckConnection/cipher:C/keep:0|1  a client module's service link (envelope,
//                                message, HTTP channel) with TransportSettings::cipher
//                                C (0 Blowfish, 1 AES-256-GCM), a new connection per
//                                call or a kept one
//   BM_BarePost/cipher:C/keep:0|1  libcurl alone posting a request sealed once in that
//                                version (the same size) and reading the answer, nothing
//                                else (one reused easy handle, the same headers)
//
// After the run it prints, per cipher and mode, the ratio of the two times, real and CPU
// (the medians when run with --benchmark_repetitions; goal: at most 1.3). Figures move with the machine's load:
// run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/fClientDataModule.h"
#include "contract/KDXDataServerLib_Intf.h"
#include "kdx/settings.h"
#include "wire/envelope.h"
#include "wire/message.h"

namespace {

// The loopback service: one per process, started on first use.
class Server {
 public:
  Server() : codec_(std::make_shared<const kdx::wire::EnvelopeKeys>(kdx::kDefaultKeyText), {}) {
    http_.set_tcp_nodelay(true);
    http_.set_keep_alive_max_count(100000000);
    http_.Post("/BIN", [this](const httplib::Request& req, httplib::Response& res) {
      std::string message, answer;
      kdx::wire::Writer w(answer);
      {
        std::lock_guard lock(mu_);
        const kdx::wire::EnvelopeInfo request = codec_.Open(req.body, message);
        kdx::wire::SealParams seal;
        seal.version = request.version;
        seal.answer_to = &request.salt;
        kdx::wire::Reader r(message);
        kdx::wire::MessageHeader h = kdx::wire::ReadMessageHeader(r);
        kdx::wire::WriteMessageHeader(w, kdx::wire::MessageKind::Response, h.interface_name,
                                      h.method_name);
        w.Int32(1);
        std::string body;
        codec_.Seal(answer, body, seal);
        res.set_content(body, "application/octet-stream");
      }
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    http_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/BIN"; }

  static Server& Get() {
    static Server server;
    return server;
  }

 private:
  std::mutex mu_;
  kdx::wire::EnvelopeCodec codec_;
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
};

void BM_CheckConnection(benchmark::State& state) {
  kdx::TransportSettings s;
  s.target_url = Server::Get().Url();
  s.cipher = state.range(0) != 0 ? kdx::Cipher::Aes256Gcm : kdx::Cipher::Blowfish;
  s.keep_connection = state.range(1) != 0;
  kdx::client::TClientDataModule module(s);
  kdx::contract::IKDXDataservice& link = module.GetService();
  for (auto _ : state) {
    if (link.CheckConnection() != 1) state.SkipWithError("unexpected answer");
  }
}
BENCHMARK(BM_CheckConnection)
    ->ArgNames({"cipher", "keep"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime();

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_BarePost(benchmark::State& state) {
  // The same bytes the module sends: a sealed CheckConnection request.
  kdx::wire::EnvelopeCodec codec(
      std::make_shared<const kdx::wire::EnvelopeKeys>(kdx::kDefaultKeyText), {});
  std::string message;
  kdx::wire::Writer w(message);
  kdx::wire::WriteMessageHeader(w, kdx::wire::MessageKind::Request, "KDXDataservice",
                                "CheckConnection");
  kdx::wire::SealParams seal;
  seal.version = state.range(0) != 0 ? kdx::wire::kEnvelopeVersionAes : kdx::wire::kEnvelopeVersion;
  std::string body;
  codec.Seal(message, body, seal);

  const std::string url = Server::Get().Url();
  const long fresh = state.range(1) != 0 ? 0L : 1L;
  CURL* e = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, "Expect:");
  std::string answer;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "RemObjects SDK");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, fresh);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, fresh);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  for (auto _ : state) {
    answer.clear();
    long status = 0;
    if (curl_easy_perform(e) != CURLE_OK ||
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
      state.SkipWithError("POST failed");
  }
  state.counters["request_bytes"] = static_cast<double>(body.size());
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_BarePost)->ArgNames({"cipher", "keep"})->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();

// Console output plus the ratio of the module's time to the bare POST's, per mode, in real
// time and in the calling thread's CPU time (the client's own work; under load the real
// time mostly measures the other processes).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions, the medians; else the single run.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const Times t{r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians_[r.run_name.str()] = t;
      else if (r.run_type == Run::RT_Iteration)
        times_[r.run_name.str()] = t;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, median] : medians_) times_[name] = median;
    for (const char* mode : {"cipher:0/keep:0", "cipher:0/keep:1", "cipher:1/keep:0",
                             "cipher:1/keep:1"}) {
      const std::string suffix = std::string("/") + mode + "/real_time";
      auto ours = times_.find("BM_CheckConnection" + suffix);
      auto bare = times_.find("BM_BarePost" + suffix);
      if (ours == times_.end() || bare == times_.end()) continue;
      const Times& o = ours->second;
      const Times& b = bare->second;
      std::printf(
          "%s: CheckConnection %.1f us (cpu %.1f), bare POST %.1f us (cpu %.1f), "
          "ratio real %.2f, cpu %.2f (goal <= 1.3)\n",
          mode, o.real / 1000.0, o.cpu / 1000.0, b.real / 1000.0, b.cpu / 1000.0, o.real / b.real,
          o.cpu / b.cpu);
    }
  }

 private:
  struct Times {
    double real;
    double cpu;
  };
  std::map<std::string, Times> times_;
  std::map<std::string, Times> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
