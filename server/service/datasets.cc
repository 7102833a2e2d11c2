/*
 * Runs a query on a named data source and writes its rows as one dataset answer, either into a
 * string in memory or into a Spill. The outer methods read the call's parameters and lease a
 * connection; FetchOn and FetchToSpillOn do the work on a connection their caller already holds.
 * Parameters travel as a pointer into the caller's frame, and null means the query has none.
 */
#include "server/service/service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "server/service/call_values.h"
#include "base/names.h"
#include "base/utf.h"
#include "server/service/job_bodies.h"
#include "server/log_text.h"
#include "server/jobs/shared_jobs.h"
#include "server/uploads/shared_uploads.h"
#include "server/backends/rows.h"
#include "server/backends/transaction.h"
#include "wire/dataset_stream.h"

namespace kdx::server {

// ---- datasets ----

KDXDataservice::R<contract::CT::Binary> KDXDataservice::FetchDataset(const std::string& data_name,
                                                                      const std::string& sql,
                                                                      int32_t max_rows,
                                                                      const StatementParams* params) {
  // Held in a variable so that the lease outlasts the cursor, which FetchOn destroys before it
  // returns.
  auto c = sources_.Get(data_name).Acquire();
  return FetchOn(*c, sql, max_rows, params);
}

std::unique_ptr<Spill> KDXDataservice::FetchDatasetToSpill(const std::string& data_name,
                                                           const std::string& sql,
                                                           int32_t max_rows,
                                                           const contract::kdxQueryFuncs* query_funcs,
                                                           bool extended, SpillAccount account) {
  StatementParams params;
  // Read before the lease is taken, so a malformed definition throws without occupying a
  // connection. An extended call with null query_funcs still passes a list, an empty one, while a
  // plain call passes null.
  if (extended) params = ParamsOf(query_funcs, config_.max_query_definitions);
  auto c = sources_.Get(data_name).Acquire();
  return FetchToSpillOn(*c, sql, max_rows, std::move(account), extended ? &params : nullptr);
}

std::string KDXDataservice::StagingDir() const {
  return StagingFolder(config_);
}

KDXDataservice::R<contract::CT::Binary> KDXDataservice::FetchOn(Connection& c,
                                                                const std::string& sql,
                                                                int32_t max_rows,
                                                                const StatementParams* params) {
  auto cur = c.Query(sql, params);
  std::string out;
  out.reserve(64 * 1024);
  const std::string staging = StagingDir();
  // The null spill argument keeps the answer in `out`. Spills made by this lambda carry no
  // account, unlike those of FetchToSpillOn.
  WriteDatasetRows(*cur, max_rows, config_.max_answer_bytes, out, nullptr,
                   [&] { return std::make_unique<Spill>(staging); });
  return out;
}

std::unique_ptr<Spill> KDXDataservice::FetchToSpillOn(Connection& c, const std::string& sql,
                                                      int32_t max_rows, SpillAccount account,
                                                      const StatementParams* params) {
  auto cur = c.Query(sql, params);
  const std::string staging = StagingDir();
  // The answer's spill, and the store of its values should its types widen late: both
  // count against the client's limits.
  const SpillMaker make_spill = [&] {
    // `account` is passed on without a move because this lambda can run more than once.
    return std::make_unique<Spill>(staging, Spill::kDefaultMemoryBytes, account);
  };
  auto spill = make_spill();
  std::string buffer;
  buffer.reserve(kSpillPieceBytes + 64 * 1024);
  // Only `spill` is returned and `buffer` dies here, so the whole answer has to be in the spill
  // when this call ends.
  WriteDatasetRows(*cur, max_rows, config_.max_answer_bytes, buffer, &spill, make_spill);
  return spill;
}

KDXDataservice::R<contract::CT::Binary> KDXDataservice::GetDataAndSchema(
    const std::string& vDataname, const std::string& vSQL, int32_t vMaxRows) {
  return FetchDataset(vDataname, vSQL, vMaxRows, nullptr);
}

KDXDataservice::R<contract::CT::Binary> KDXDataservice::GetDataAndSchemaEx(
    const std::string& vDataname, const std::string& vSQL, int32_t vMaxRows,
    QueryFuncs vQueryFuncs) {
  // The limit counts the definitions alone: A=1 and B=2 give five parameters, the last three being
  // AuthorityName, AuthorityID and IntDBType. Had B been named IntDBType, there would be four,
  // with the caller's value kept.
  StatementParams params = ParamsOf(vQueryFuncs, config_.max_query_definitions);
  return FetchDataset(vDataname, vSQL, vMaxRows, &params);
}

}  // namespace kdx::server
