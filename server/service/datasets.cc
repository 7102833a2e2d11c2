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
#include "server/backends/transaction.h"
#include "wire/dataset_stream.h"

namespace kdx::server {

namespace {

using wire::StreamFieldType;

// With a spill, the stream passes through the caller's buffer in pieces of about this size.
constexpr size_t kSpillPieceBytes = 256 * 1024;

// Writes the rows of `c` (at most `max_rows` when it is not negative) as the dataset
// "DynamicDataset": whole into `out`, or, with a `spill`, into the spill with `out` as a
// buffer that is emptied every kSpillPieceBytes. LimitError when the stream outgrows
// `max_bytes`.
void StreamRows(Cursor& c, int64_t max_rows, uint64_t max_bytes, std::string& out,
                Spill* spill = nullptr) {
  wire::DatasetStreamWriter w(out, 1);
  uint64_t spilled = 0;
  auto flush = [&] {
    spill->Append(out);
    spilled += out.size();
    out.clear();
  };
  auto over = [&] {
    if (spilled + out.size() > max_bytes)
      throw LimitError("The result is larger than the answer limit of " +
                       std::to_string(max_bytes) + " bytes; ask for fewer rows");
  };
  const std::vector<wire::StreamField>& fields = c.Fields();
  w.BeginDataset("DynamicDataset", fields);
  const int n = static_cast<int>(fields.size());
  int64_t rows = 0;
  while ((max_rows < 0 || rows < max_rows) && c.Next()) {
    w.BeginRow();
    for (int i = 0; i < n; ++i) {
      if (c.Kind(i) == CellKind::Null) {
        w.Null();
        continue;
      }
      switch (fields[static_cast<size_t>(i)].type) {
        case StreamFieldType::Integer:
        case StreamFieldType::AutoInc: w.Int32(static_cast<int32_t>(c.Int(i))); break;
        case StreamFieldType::LargeInt:
        case StreamFieldType::Currency: w.Int64(c.Int(i)); break;
        case StreamFieldType::DateTime: w.Int64(c.Micros(i)); break;
        case StreamFieldType::Float: w.Double(c.Real(i)); break;
        case StreamFieldType::Boolean: w.Boolean(c.Int(i) != 0); break;
        case StreamFieldType::Blob: w.String(c.Blob(i)); break;
        case StreamFieldType::WideString:
        case StreamFieldType::WideMemo: w.WideString(base::Utf8ToUtf16(c.Text(i))); break;
        default: w.String(c.Text(i)); break;
      }
    }
    ++rows;
    if (spill && out.size() >= kSpillPieceBytes) {
      over();
      flush();
    }
    if ((rows & 1023) == 0) over();
  }
  w.EndDataset();
  w.Finish();
  over();
  if (spill) flush();
}

}  // namespace

// ---- datasets ----

KDXDataservice::R<contract::CT::Binary> KDXDataservice::FetchDataset(const std::string& data_name,
                                                                      const std::string& sql,
                                                                      int32_t max_rows,
                                                                      const NamedParams* params) {
  auto c = sources_.Get(data_name).Acquire();
  auto cur = c->Query(sql, params);
  std::string out;
  out.reserve(64 * 1024);
  StreamRows(*cur, max_rows, config_.max_answer_bytes, out);
  return out;
}

std::unique_ptr<Spill> KDXDataservice::FetchDatasetToSpill(const std::string& data_name,
                                                           const std::string& sql,
                                                           int32_t max_rows,
                                                           const contract::kdxQueryFuncs* query_funcs,
                                                           bool extended, SpillAccount account) {
  NamedParams params;
  if (extended) params = ParamsOf(query_funcs, config_.max_query_definitions);
  auto c = sources_.Get(data_name).Acquire();
  auto cur = c->Query(sql, extended ? &params : nullptr);
  auto spill = std::make_unique<Spill>(
      config_.staging_dir.empty() ? config_.data_dir + "/kdx-staging" : config_.staging_dir,
      Spill::kDefaultMemoryBytes, std::move(account));
  std::string buffer;
  buffer.reserve(kSpillPieceBytes + 64 * 1024);
  StreamRows(*cur, max_rows, config_.max_answer_bytes, buffer, spill.get());
  return spill;
}

KDXDataservice::R<contract::CT::Binary> KDXDataservice::FetchOn(Connection& c,
                                                                 const std::string& sql,
                                                                 int32_t max_rows) {
  auto cur = c.Query(sql);
  std::string out;
  out.reserve(64 * 1024);
  StreamRows(*cur, max_rows, config_.max_answer_bytes, out);
  return out;
}

std::unique_ptr<Spill> KDXDataservice::FetchToSpillOn(Connection& c, const std::string& sql,
                                                      int32_t max_rows, SpillAccount account) {
  auto cur = c.Query(sql);
  auto spill = std::make_unique<Spill>(
      config_.staging_dir.empty() ? config_.data_dir + "/kdx-staging" : config_.staging_dir,
      Spill::kDefaultMemoryBytes, std::move(account));
  std::string buffer;
  buffer.reserve(kSpillPieceBytes + 64 * 1024);
  StreamRows(*cur, max_rows, config_.max_answer_bytes, buffer, spill.get());
  return spill;
}

KDXDataservice::R<contract::CT::Binary> KDXDataservice::GetDataAndSchema(
    const std::string& vDataname, const std::string& vSQL, int32_t vMaxRows) {
  return FetchDataset(vDataname, vSQL, vMaxRows, nullptr);
}

KDXDataservice::R<contract::CT::Binary> KDXDataservice::GetDataAndSchemaEx(
    const std::string& vDataname, const std::string& vSQL, int32_t vMaxRows,
    QueryFuncs vQueryFuncs) {
  NamedParams params = ParamsOf(vQueryFuncs, config_.max_query_definitions);
  return FetchDataset(vDataname, vSQL, vMaxRows, &params);
}

}  // namespace kdx::server
