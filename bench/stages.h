// The stages of a whole answer, each timed once in this process: the service's query and
// dataset stream, its sealing (as `seal` says), the client's opening and its loading into a
// data table. Where a remote fetch's time goes when nothing overlaps.
#ifndef KDX_BENCH_STAGES_H_
#define KDX_BENCH_STAGES_H_

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "data/bin_adapter.h"
#include "data/data_table.h"
#include "kdx/settings.h"
#include "server/server.h"
#include "wire/envelope.h"

namespace kdx::bench {

// Runs `sql` on `data_name` of a service made from `config` and prints one line, headed
// `title`, with the seconds of each stage and the stream's and sealed answer's sizes.
inline void PrintStages(const char* title, const server::ServerConfig& config,
                        const std::string& data_name, const std::string& sql,
                        const wire::SealParams& seal) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto assembled = server::AssembleService(config);
  server::KDXDataservice& service = *assembled;
  auto t0 = Clock::now();
  wire::Binary stream = service.GetDataAndSchema(data_name, sql, -1);
  const double query_s = seconds(t0);
  wire::EnvelopeCodec codec(std::make_shared<const wire::EnvelopeKeys>(kDefaultKeyText),
                            wire::EnvelopeOptions{});
  std::string sealed, opened;
  t0 = Clock::now();
  codec.Seal(*stream, sealed, seal);
  const double seal_s = seconds(t0);
  t0 = Clock::now();
  codec.Open(sealed, opened, seal.answer_to);
  const double open_s = seconds(t0);
  data::TDABINAdapter reader;
  data::TDACDSDataTable table("DTGetDataset");
  t0 = Clock::now();
  reader.ReadDataset(opened, table, true);
  const double load_s = seconds(t0);
  service.Stop();
  std::printf("%s: query+stream %.3f s, seal %.3f s, open %.3f s, load %.3f s "
              "(stream %.1f MiB, sealed %.1f MiB)\n",
              title, query_s, seal_s, open_s, load_s,
              static_cast<double>(stream->size()) / 1048576.0,
              static_cast<double>(sealed.size()) / 1048576.0);
}

}  // namespace kdx::bench

#endif  // KDX_BENCH_STAGES_H_
