/*
 * Carries out the service's operations on the configured databases. The constructor opens the data
 * names, then builds the upload and job stores (local ones, or ones on a state database when one
 * is set) and last the transactions. An operation looks up its DataSource, borrows a connection
 * for as long as it needs it, runs its statement and turns the result into the type the contract
 * asks for. Datasets go through StreamRows, into a string or into a Spill; the large-field
 * operations first pass through ResolveField; uploads and jobs are handed to their stores. Stop()
 * ends transactions, jobs and uploads, the reverse of the order in which they were built.
 */
#include "server/service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "base/names.h"
#include "base/utf.h"
#include "server/job_bodies.h"
#include "server/log_text.h"
#include "server/state_jobs.h"
#include "server/state_uploads.h"
#include "server/transaction.h"
#include "wire/dataset_stream.h"

namespace kdx::server {

namespace {

// What the PostgreSQL role of a data name may do beyond its own database, as the phrases
// of the start-up refusal; empty for an ordinary role. A superuser, a member of
// pg_execute_server_program or pg_write_server_files, or a role granted the server-side
// lo_export could make SQL of any caller run programs or write files on the database
// server.
std::vector<std::string> ServerSidePowers(Connection& c, std::string& role) {
  // 'MEMBER' counts direct and indirect membership even when the role does not inherit the
  // privileges, where 'USAGE' would miss it. The calls name no role, or current_user, so the
  // answers hold for the role this connection really runs as.
  auto cur = c.Query(
      "SELECT current_user::text, rolsuper, "
      "pg_has_role(current_user, 'pg_execute_server_program', 'MEMBER'), "
      "pg_has_role(current_user, 'pg_write_server_files', 'MEMBER'), "
      "has_function_privilege('lo_export(oid, text)', 'EXECUTE') "
      "FROM pg_roles WHERE rolname = current_user");
  if (!cur->Next()) throw DatabaseError("The data name's role is not in pg_roles");
  role = std::string(cur->Text(0));
  // PostgreSQL writes a boolean as "t" or "f" in text form. The column numbers follow the select
  // list above, so a column added in its middle shifts the tests below.
  auto yes = [&](int column) { return cur->Text(column) == "t"; };
  // PostgreSQL answers yes to privilege questions about a superuser, so going on would only list
  // powers this phrase already covers.
  if (yes(1)) return {"is a superuser"};
  std::vector<std::string> out;
  if (yes(2)) out.emplace_back("may run programs on the database server (pg_execute_server_program)");
  if (yes(3)) out.emplace_back("may write files on the database server (pg_write_server_files)");
  if (yes(4)) out.emplace_back("may write files on the database server (lo_export)");
  return out;
}

using contract::TDAStringArray;
using wire::StreamFieldType;


std::unique_ptr<TDAStringArray> ToArray(const std::vector<std::string>& v) {
  return TDAStringArray::From(v);
}

// Row counts are 64-bit but the contract answers 32 bits. Clamping before the cast makes
// 3,000,000,000 rows read as 2,147,483,647 instead of wrapping to a negative number.
int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The parameters of an Ex call: each definition "NAME=VALUE" as NAME, then AuthorityName,
// AuthorityID and IntDBType. LimitError for more than `max_definitions` definitions (before
// any is read), ArgumentError for a malformed or repeated definition. Linear in the number
// of definitions.
NamedParams ParamsOf(const contract::kdxQueryFuncs* q, int max_definitions) {
  NamedParams out;
  // Without a query-functions object the list stays empty: not even AuthorityName, AuthorityID and
  // IntDBType are defined.
  if (!q) return out;
  std::unordered_set<std::string> seen;  // folded names
  if (q->HasDefinitions()) {
    const TDAStringArray& d = q->Definitions();
    if (d.Count() > max_definitions)
      throw LimitError("The call carries " + std::to_string(d.Count()) +
                       " query-function definitions; at most " +
                       std::to_string(max_definitions) + " are taken (max_query_definitions)");
    // The 3 leaves room for the parameters appended after the definitions.
    out.reserve(static_cast<size_t>(d.Count()) + 3);
    seen.reserve(static_cast<size_t>(d.Count()) + 3);
    for (int32_t i = 0; i < d.Count(); ++i) {
      const std::string& def = d[i];
      // Only the first '=' splits, so "Filter=a=b" gives the name Filter and the value "a=b". The
      // name is trimmed, the value is kept as sent. A definition without '=' gets an empty name
      // and is refused below, so substr(eq + 1) is not reached with npos.
      const size_t eq = def.find('=');
      std::string name = eq == std::string::npos ? std::string() : Trim(def.substr(0, eq));
      // The first character must be a letter or '_', later ones may also be digits: "x1" passes,
      // "1x" does not. The casts matter because isalpha and isalnum are undefined for a negative
      // char.
      bool ok = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
      for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
      if (!ok)
        throw ArgumentError("Definition " + std::to_string(i + 1) +
                            " is not written NAME=VALUE with NAME a plain identifier");
      // Insertion doubles as the duplicate test. It must come before the name is moved into the
      // list, since both the folding and the message still read it.
      if (!seen.insert(FoldedName(name)).second)
        throw ArgumentError("The definition of " + name + " is given twice");
      out.emplace_back(std::move(name), Param::Text(def.substr(eq + 1)));
    }
  }
  auto add = [&](const char* name, Param p) {
    if (seen.count(FoldedName(name))) return;  // a definition of that name wins
    out.emplace_back(name, std::move(p));
  };
  add("AuthorityName", Param::Text(q->AuthorityName));
  add("AuthorityID", Param::Int(q->AuthorityID));
  add("IntDBType", Param::Int(q->IntDBType));
  return out;
}

// With a spill, the stream passes through the caller's buffer in pieces of about this size.
constexpr size_t kSpillPieceBytes = 256 * 1024;

// Writes the rows of `c` (at most `max_rows` when it is not negative) as the dataset
// "DynamicDataset": whole into `out`, or, with a `spill`, into the spill with `out` as a
// buffer that is emptied every kSpillPieceBytes. LimitError when the stream outgrows
// `max_bytes`.
void StreamRows(Cursor& c, int64_t max_rows, uint64_t max_bytes, std::string& out,
                Spill* spill = nullptr) {
  // The writer appends to `out`, and flush empties that same string, so flush runs only between
  // whole rows or after Finish().
  wire::DatasetStreamWriter w(out, 1);
  uint64_t spilled = 0;
  auto flush = [&] {
    spill->Append(out);
    spilled += out.size();
    out.clear();
  };
  // Counts what has left the buffer together with what is still in it, so the limit is the same
  // with and without a spill: 512 KiB spilled and 100 KiB buffered count as 612 KiB. A stream of
  // exactly `max_bytes` passes.
  auto over = [&] {
    if (spilled + out.size() > max_bytes)
      throw LimitError("The result is larger than the answer limit of " +
                       std::to_string(max_bytes) + " bytes; ask for fewer rows");
  };
  const std::vector<wire::StreamField>& fields = c.Fields();
  // The schema is written before the first row is asked for, so a result without rows is still a
  // dataset with its fields.
  w.BeginDataset("DynamicDataset", fields);
  const int n = static_cast<int>(fields.size());
  int64_t rows = 0;
  // The row limit is tested before Next(), so no row beyond it is fetched. A limit of 0 gives the
  // schema alone.
  while ((max_rows < 0 || rows < max_rows) && c.Next()) {
    w.BeginRow();
    for (int i = 0; i < n; ++i) {
      if (c.Kind(i) == CellKind::Null) {
        w.Null();
        continue;
      }
      // The field's declared type picks the encoding, not the kind of the single cell, because a
      // reader decodes each row by the schema written above. Types without a case of their own,
      // Decimal among them, go as text.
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
    // The limit is checked before the flush, so the piece that crosses it is not added to the
    // spill.
    if (spill && out.size() >= kSpillPieceBytes) {
      over();
      flush();
    }
    // Results without a spill, and small rows that have not filled a piece, are measured at rows
    // 1024, 2048 and so on, which keeps the check cheap. The check after Finish() covers what lies
    // between.
    if ((rows & 1023) == 0) over();
  }
  w.EndDataset();
  w.Finish();
  // The end of the stream counts towards the limit too, and a result of fewer than 1024 rows that
  // filled no piece is checked only here.
  over();
  // Moves the tail out of the buffer. Callers with a spill discard their buffer afterwards, so
  // without this the end of the stream would be lost.
  if (spill) flush();
}

// The first column of the first row as a Variant of its own type; Null for SQL NULL and
// when there is no row.
kdx::Variant FirstValue(Cursor& c, BackendKind kind) {
  // The order of the tests matters: a cell may be looked at only once there is a column and Next()
  // has found a row.
  if (c.ColumnCount() == 0 || !c.Next() || c.Kind(0) == CellKind::Null)
    return kdx::Variant::Null();
  const wire::StreamField& f = c.Fields()[0];
  switch (f.type) {
    case StreamFieldType::Boolean: return kdx::Variant(c.Int(0) != 0);
    case StreamFieldType::Integer:
    case StreamFieldType::AutoInc: return kdx::Variant(static_cast<int32_t>(c.Int(0)));
    case StreamFieldType::LargeInt: {
      // SQLite integers have no fixed width: the narrowest type that holds the value.
      const int64_t v = c.Int(0);
      // From SQLite 5 becomes an Int32 and 3,000,000,000 an Int64. A 64-bit column of PostgreSQL
      // stays Int64 whatever its value, so its type does not change from row to row.
      if (kind == BackendKind::SQLite && v >= INT32_MIN && v <= INT32_MAX)
        return kdx::Variant(static_cast<int32_t>(v));
      return kdx::Variant(v);
    }
    case StreamFieldType::Float: return kdx::Variant(c.Real(0));
    // Passed on as text, so the digits are not rounded through a double.
    case StreamFieldType::Decimal: return kdx::Variant::Decimal(std::string(c.Text(0)));
    case StreamFieldType::DateTime: return kdx::Variant::DateTime(c.Micros(0));
    case StreamFieldType::Blob: return kdx::Variant::Bytes(std::string(c.Blob(0)));
    default:
      // A SQLite expression column takes the type of its value.
      switch (c.Kind(0)) {
        // An integer stays 64-bit here even when it is small; the narrowing above applies to
        // fields typed LargeInt.
        case CellKind::Int: return kdx::Variant(c.Int(0));
        case CellKind::Real: return kdx::Variant(c.Real(0));
        case CellKind::Blob: return kdx::Variant::Bytes(std::string(c.Blob(0)));
        default: return kdx::Variant(std::string(c.Text(0)));
      }
  }
}

}  // namespace

// What ResolveField found out about a large field: `content` is the column read or written, `ref`
// the column whose value picks the row. Both are copies, so they stay valid when `table` is moved
// away. `source` points into the service's sources and is not owned.
struct KDXDataservice::Field {
  DataSource* source;
  TableInfo table;
  ColumnInfo content;
  ColumnInfo ref;
};

// The sources come first because the stores, the jobs and the transactions work on them. When a
// data name is refused the constructor throws, and C++ then does not run the destructor, so Stop()
// never meets parts that were not built.
KDXDataservice::KDXDataservice(const ServerConfig& config) : config_(config) {
  SetStatementLimit(std::chrono::milliseconds(config.statement_timeout_ms));
  const std::string staging =
      config.staging_dir.empty() ? config.data_dir + "/kdx-staging" : config.staging_dir;
  // By default one connection for each worker and job worker: 8 and 2 make 10. The minimum is 2
  // because PumpData holds a source and a destination connection at once, and both may belong to
  // the same data name.
  const int pool = std::max(2, config.pool_size > 0 ? config.pool_size
                                                    : config.workers + config.job_workers);
  for (const auto& d : config.data) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (d.uri.rfind("sqlite:", 0) != 0 && d.uri.rfind("postgresql://", 0) != 0 &&
        d.uri.rfind("postgres://", 0) != 0)
      throw Exception("Data name " + d.name +
                      ": the URI must start with sqlite: or postgresql://");
    if (d.uri.rfind("sqlite:", 0) == 0) {
      // SQLite would only say "unable to open database file".
      const std::filesystem::path file(d.uri.substr(7));
      // "sqlite:kdx.db" has no parent path and is looked for in the current folder;
      // "sqlite:/srv/data/kdx.db" needs /srv/data to exist.
      const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
      std::error_code ec;
      // With an error_code the test answers false instead of throwing, so a folder that cannot be
      // examined ends in the same refusal as one that is missing.
      if (!std::filesystem::is_directory(folder, ec))
        throw Exception("Data name " + d.name + ": cannot open " + file.string() + ": the folder " +
                        folder.string() + " does not exist");
    }
    sources_.Add(d.name, d.uri, pool);
    // One connection now, so that a data name that cannot be reached is refused at start
    // with its reason rather than at its first call.
    std::vector<std::string> powers;
    std::string role;
    // Covers both the connection and the role query, and gives the connection up at the end of the
    // block. The decision about the powers stands after it, so that a refusal for them is not
    // reworded as "cannot be opened".
    try {
      auto c = sources_.Get(d.name).Acquire();
      if (c->kind() == BackendKind::PostgreSQL) powers = ServerSidePowers(*c, role);
    } catch (const std::exception& e) {
      throw Exception("Data name " + d.name + " (" + RedactUri(d.uri) + ") cannot be opened: " +
                      e.what());
    }
    if (!powers.empty()) {
      std::string what;
      for (const auto& p : powers) what += (what.empty() ? "" : ", ") + p;
      const std::string text = "Data name " + d.name + " (" + RedactUri(d.uri) + "): its role " +
                               role.substr(0, 64) + " " + what;
      if (!config.allow_privileged_data_roles)
        throw Exception(text +
                        ", so the SQL of any caller could run programs or write files on the "
                        "database server; give it an ordinary role that owns its database "
                        "(docs/deployment.md), or set allow_privileged_data_roles = true");
      spdlog::warn("{}; allowed by allow_privileged_data_roles", text);
    }
  }
  // The job workers start last: a job they claim may name any data name.
  JobFactory factory = [this](const JobRequest& r) {
    // The positions in `args` are an agreement with ExternalDataInit and BespokeDataInit, which
    // fill them. For an external job they are data name, alias, login and data request, with the
    // password apart in `secret`.
    if (r.kind == JobKind::External)
      return ExternalJob(config_, sources_, r.args[0], r.args[1], r.args[2], r.secret, r.args[3]);
    // Here the positions mean class name, data name, connection string and data request; the data
    // name is second, not first as above.
    return BespokeJob(config_, sources_, r.args[0], r.args[1], r.args[2], r.args[3]);
  };
  if (config.state.empty()) {
    local_uploads_ = std::make_unique<UploadManager>(
        staging, std::chrono::milliseconds(config.upload_idle_ms), config.max_uploads,
        config.max_uploads_per_address, std::chrono::milliseconds(config.upload_pressure_idle_ms));
    // A plain pointer to whichever store was built; local_uploads_ or state_uploads_ owns it. The
    // operations use this pointer and need not know which kind it is.
    upload_store_ = local_uploads_.get();
    jobs_ = std::make_unique<JobManager>(config.job_workers, config.max_jobs, factory);
  } else {
    // Workers and job workers each hold at most one state connection at a time; the
    // watcher and the sweeper one each.
    StateDbOptions so;
    so.timeout = std::chrono::milliseconds(config.state_timeout_ms);
    // Without a setting, half the workers: 8 give 4 slots, and a single worker, whose half rounds
    // down to 0, still gets 1.
    so.call_slots = config.state_workers > 0 ? config.state_workers : std::max(1, config.workers / 2);
    // Must exist before the uploads and jobs below, which are handed a reference to it. With 8
    // workers and 2 job workers it is given 12 connections.
    state_ = std::make_unique<StateDb>(config.state, config.workers + config.job_workers + 2, so);
    spdlog::info("state database {}: schema {}, this instance {}", state_->redacted_uri(),
                 kStateSchemaVersion, state_->instance_name());
    state_uploads_ = std::make_unique<StateUploads>(
        *state_, sources_, staging, std::chrono::milliseconds(config.upload_idle_ms),
        config.max_uploads, config.max_uploads_per_address,
        std::chrono::milliseconds(config.upload_pressure_idle_ms));
    upload_store_ = state_uploads_.get();
    StateJobSettings js;
    js.workers = config.job_workers;
    js.max_jobs = config.max_jobs;
    js.owner_timeout = std::chrono::milliseconds(config.job_owner_timeout_ms);
    // A quarter of the owner time-out, but at most 200 ms, so that several ticks fit into one
    // time-out: 400 ms gives a tick of 100 ms, 10 seconds gives 200 ms.
    js.tick = std::min(std::chrono::milliseconds(200), js.owner_timeout / 4);
    jobs_ = std::make_unique<StateJobs>(*state_, factory, js);
  }
  TransactionLimits tl;
  // These two settings are in seconds, unlike the time-outs in milliseconds above.
  tl.idle = std::chrono::seconds(config.transaction_idle_timeout_s);
  tl.lifetime = std::chrono::seconds(config.transaction_max_lifetime_s);
  tl.max_total = config.max_transactions;
  tl.max_per_address = config.max_transactions_per_address;
  // Built last because it is given the service itself, whose sources and stores must be in place
  // by then.
  transactions_ = std::make_unique<TransactionService>(*this, tl, config.instance_name);
}

KDXDataservice::~KDXDataservice() { Stop(); }

// May run twice, once from Server::Stop() and again from the destructor, so the Stop() of each
// part called here must bear a second call.
void KDXDataservice::Stop() {
  transactions_->Stop();
  jobs_->Stop();
  upload_store_->Stop();
}

// ---- connection and catalogue ----

KDXDataservice::R<contract::CT::Integer> KDXDataservice::CheckConnection() { return 1; }

KDXDataservice::R<contract::CT::TDAStringArray> KDXDataservice::GetAvailableDatabases() {
  return ToArray(sources_.Names());
}

KDXDataservice::R<contract::CT::TDAStringArray> KDXDataservice::GetTableNames(
    const std::string& vDataname) {
  // The borrowed connection is a temporary that lives to the end of this statement, so it is held
  // for this one lookup only. The other one-line operations work the same way.
  return ToArray(sources_.Get(vDataname).Acquire()->TableNames());
}

KDXDataservice::R<contract::CT::TDAStringArray> KDXDataservice::GetProcedureNames(
    const std::string& vDataname) {
  return ToArray(sources_.Get(vDataname).Acquire()->ProcedureNames());
}

KDXDataservice::R<contract::CT::TDAStringArray> KDXDataservice::GetViewNames(
    const std::string& vDataname) {
  return ToArray(sources_.Get(vDataname).Acquire()->ViewNames());
}

KDXDataservice::R<contract::CT::String> KDXDataservice::GetStoredProcText(
    const std::string& vDataname, const std::string& vStoredprocName) {
  return sources_.Get(vDataname).Acquire()->StoredProcText(vStoredprocName);
}

KDXDataservice::R<contract::CT::WideString> KDXDataservice::GetMSCatalogName(
    const std::string& vDataName) {
  return base::Utf8ToUtf16(sources_.Get(vDataName).Acquire()->CatalogName());
}

KDXDataservice::R<contract::CT::Boolean> KDXDataservice::TableExists(
    const std::string& vDataname, const std::string& vTablename) {
  return sources_.Get(vDataname).Acquire()->TableExists(vTablename);
}

// ---- statements ----

KDXDataservice::R<contract::CT::Integer> KDXDataservice::ExecuteSQL(const std::string& vDataname,
                                                                     const std::string& vSQL) {
  return ClampToInt32(sources_.Get(vDataname).Acquire()->Execute(vSQL));
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::ExecuteSQLEx(
    const std::string& vDataname, const std::string& vSQL, QueryFuncs vQueryFuncs,
    const std::string& vInsertStr) {
  // Both texts before either runs.
  CheckNoNul(vSQL, "The SQL text");
  CheckNoNul(vInsertStr, "The insert text");
  NamedParams params = ParamsOf(vQueryFuncs, config_.max_query_definitions);
  auto c = sources_.Get(vDataname).Acquire();
  // A blank insert string counts as none: the statement then runs alone, without an explicit
  // transaction.
  if (Trim(vInsertStr).empty()) return ClampToInt32(c->Execute(vSQL, &params));
  // The insert string runs after the statement, in the same transaction, with the same
  // parameters.
  Transaction tx(*c);
  int64_t n = c->Execute(vSQL, &params);
  // The answer is the sum of both: 3 rows updated and 2 inserted give 5. Commit() is reached only
  // when neither statement threw.
  n += c->Execute(vInsertStr, &params);
  tx.Commit();
  return ClampToInt32(n);
}

KDXDataservice::R<contract::CT::Boolean> KDXDataservice::TestSQL(const std::string& vDataname,
                                                                  const std::string& vSQL) {
  std::string error;
  // A failing statement is an answer here, not an error: the caller gets false, and the reason
  // goes only to the debug log.
  const bool ok = sources_.Get(vDataname).Acquire()->Test(vSQL, &error);
  if (!ok) spdlog::debug("TestSQL on {}: {}", LogText(vDataname), LogText(error, kLogErrorChars));
  return ok;
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::GetIntegerFromSQL(
    const std::string& vDataname, const std::string& vSQL) {
  // The connection is declared before the cursor, so the cursor is destroyed first and does not
  // outlive the connection it reads from. The functions below that hold both keep the same order.
  auto c = sources_.Get(vDataname).Acquire();
  auto cur = c->Query(vSQL);
  // No column, no row and SQL NULL all answer 0, so a caller cannot tell them from a real zero.
  if (cur->ColumnCount() == 0 || !cur->Next()) return 0;
  int64_t v = 0;
  switch (cur->Kind(0)) {
    case CellKind::Null: return 0;
    case CellKind::Int: v = cur->Int(0); break;
    case CellKind::Real: {
      const double d = cur->Real(0);
      // NaN fails the first comparison, as it equals nothing. Infinity equals its own trunc and
      // needs isfinite. The bound lies just under 2^63, about 9.223e18, so the cast below is
      // defined. 42.0 gives 42; 42.5 is refused.
      if (d != std::trunc(d) || !std::isfinite(d) || std::fabs(d) > 9.2e18)
        throw ArgumentError("The value " + std::string(cur->Text(0)) + " is not an integer");
      v = static_cast<int64_t>(d);
      break;
    }
    default: {
      std::string_view t = cur->Text(0);
      if (t == "t" || t == "f") {  // PostgreSQL booleans
        v = t == "t";
        break;
      }
      // from_chars skips no blanks and takes no '+', and the test of r.ptr refuses anything left
      // over: "12" passes, while "12.0" and "12 " do not.
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size())
        throw ArgumentError("The value \"" + std::string(t.substr(0, 64)) + "\" is not an integer");
    }
  }
  // Refused rather than clamped as row counts are: this is a value the caller asked for, and
  // 3,000,000,000 shown as 2,147,483,647 would be a wrong answer.
  if (v < INT32_MIN || v > INT32_MAX)
    throw ArgumentError("The value " + std::to_string(v) + " does not fit in an Integer");
  return static_cast<int32_t>(v);
}

KDXDataservice::R<contract::CT::Variant> KDXDataservice::GetValueFromSQL(
    const std::string& vDataname, const std::string& vSQL) {
  auto& src = sources_.Get(vDataname);
  auto c = src.Acquire();
  auto cur = c->Query(vSQL);
  return FirstValue(*cur, src.kind());
}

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
  // Only the extended call binds parameters. Otherwise Query gets a null pointer, and any
  // `query_funcs` are ignored.
  if (extended) params = ParamsOf(query_funcs, config_.max_query_definitions);
  auto c = sources_.Get(data_name).Acquire();
  auto cur = c->Query(sql, extended ? &params : nullptr);
  // Created after the query has been accepted, so a statement that fails there leaves no spill
  // behind.
  auto spill = std::make_unique<Spill>(
      config_.staging_dir.empty() ? config_.data_dir + "/kdx-staging" : config_.staging_dir,
      Spill::kDefaultMemoryBytes, std::move(account));
  std::string buffer;
  // A piece is flushed only after the row that takes it to 256 KiB, so the extra 64 KiB lets that
  // last row fit without the buffer growing. Larger rows still work; the string then grows.
  buffer.reserve(kSpillPieceBytes + 64 * 1024);
  StreamRows(*cur, max_rows, config_.max_answer_bytes, buffer, spill.get());
  return spill;
}

// Uses the caller's connection instead of borrowing one, so the query sees the uncommitted work of
// a transaction open on it. The connection stays the caller's.
KDXDataservice::R<contract::CT::Binary> KDXDataservice::FetchOn(Connection& c,
                                                                 const std::string& sql,
                                                                 int32_t max_rows) {
  auto cur = c.Query(sql);
  std::string out;
  out.reserve(64 * 1024);
  StreamRows(*cur, max_rows, config_.max_answer_bytes, out);
  return out;
}

// The counterpart of FetchOn for large answers: the same connection rule, but the stream leaves
// memory piece by piece as in FetchDatasetToSpill.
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

// ---- large fields ----

KDXDataservice::Field KDXDataservice::ResolveField(const std::string& data_name,
                                                   const std::string& table,
                                                   const std::string& content_field,
                                                   const std::string& ref_field) {
  // The names are checked before a connection is borrowed, so a malformed one costs no database
  // work.
  CheckIdentifier(table, "The table name");
  CheckIdentifier(content_field, "The content field name");
  CheckIdentifier(ref_field, "The reference field name");
  Field f{&sources_.Get(data_name), {}, {}, {}};
  // This connection is given up at the end of the statement. Callers borrow their own afterwards,
  // so a large-field call holds one at a time.
  f.table = f.source->Acquire()->DescribeTable(table);
  const ColumnInfo* c = f.table.Find(content_field);
  if (!c) throw ArgumentError("Table \"" + f.table.name + "\" has no field \"" + content_field + "\"");
  const ColumnInfo* r = f.table.Find(ref_field);
  if (!r) throw ArgumentError("Table \"" + f.table.name + "\" has no field \"" + ref_field + "\"");
  // From here on the SQL uses the names as the table's description spells them, not as the caller
  // wrote them.
  f.content = *c;
  f.ref = *r;
  return f;
}

namespace {

Param RefParam(const kdx::Variant& v) {
  switch (v.Type()) {
    case kdx::VariantType::Empty:
    case kdx::VariantType::Null:
      // In SQL a comparison with NULL is never true, so such a reference could match no row.
      throw ArgumentError("The reference value is null; it must name a row");
    case kdx::VariantType::Boolean:
    case kdx::VariantType::Int32:
    // Booleans are bound as integers, like the two integer types.
    case kdx::VariantType::Int64: return Param::Int(v.Int64Value());
    case kdx::VariantType::Double: return Param::Real(v.DoubleValue());
    case kdx::VariantType::Bytes: return Param::Blob(v.TextValue());
    // What has no case above, a decimal for instance, is bound as its text.
    default: return Param::Text(v.ToString());
  }
}

// Cuts the value to 200 bytes, so that a huge reference value does not swell the error message.
std::string NoRow(const std::string& table, const std::string& field, const std::string& value) {
  return "No row of table \"" + table + "\" has " + field + " = '" + value.substr(0, 200) + "'";
}

}  // namespace

KDXDataservice::R<contract::CT::Integer> KDXDataservice::SaveField(
    const std::string& data_name, const std::string& table, const std::string& ref_field,
    const std::string& content_field, const std::string& ref_value,
    const std::string* content) {
  // ResolveField takes the content field before the reference field, the reverse of this
  // function's own parameters. They are all strings, so the compiler would not notice a swap.
  Field f = ResolveField(data_name, table, content_field, ref_field);
  auto c = f.source->Acquire();
  // A null `content` writes SQL NULL, whereas an empty string writes an empty value. The column's
  // own type, not the calling operation, decides between blob and text.
  NamedParams p{{"v", !content            ? Param::Null()
                      : f.content.binary ? Param::Blob(*content)
                                         : Param::Text(*content)},
                {"ref", Param::Text(ref_value)}};
  // Table and column names cannot be bound, so they go into the text quoted; the two values are
  // bound as :v and :ref.
  const int64_t n = c->Execute("UPDATE " + f.table.QuotedName() + " SET " +
                                   QuoteIdentifier(f.content.name) + " = :v WHERE " +
                                   QuoteIdentifier(f.ref.name) + " = :ref",
                               &p);
  // An update that hits nothing is an error, not an answer of 0. If the reference value is not
  // unique, all matching rows are written and counted.
  if (n == 0) throw ArgumentError(NoRow(f.table.name, f.ref.name, ref_value));
  return ClampToInt32(n);
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::SaveTextField(
    const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName1,
    const std::string& vFieldName2, const std::string& vContent1, const std::string& vContent2) {
  // vFieldName1 with vContent1 picks the row; vFieldName2 with vContent2 is what gets written.
  return SaveField(vDataName, vTableName, vFieldName1, vFieldName2, vContent1, &vContent2);
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::SaveBlobField(
    const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName1,
    const std::string& vFieldName2, const std::string& vContent1, const wire::Binary& vContent2) {
  // A Binary without a value becomes a null pointer, which SaveField writes as SQL NULL.
  return SaveField(vDataName, vTableName, vFieldName1, vFieldName2, vContent1,
                   vContent2 ? &*vContent2 : nullptr);
}

KDXDataservice::R<contract::CT::BlobPointerArray> KDXDataservice::SaveLargeBlobFieldStart(
    const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName1,
    const std::string& vFieldName2, const std::string& vContent1,
    const std::string& vContent2Chunk, int32_t vDataLength) {
  // vDataLength describes this chunk, not the whole value, and must agree with the bytes received.
  // A negative length can never match.
  if (vDataLength != static_cast<int64_t>(vContent2Chunk.size()))
    throw ArgumentError("vDataLength (" + std::to_string(vDataLength) +
                        ") is not the length of the chunk (" +
                        std::to_string(vContent2Chunk.size()) + " bytes)");
  Field f = ResolveField(vDataName, vTableName, vFieldName2, vFieldName1);
  UploadTarget t;
  t.source = f.source;
  t.ref = Param::Text(vContent1);
  {
    auto c = f.source->Acquire();
    // The length itself is not used; the lookup proves that the row exists, so a wrong reference
    // value is refused now and not after the remaining chunks have been sent.
    if (!c->ValueLength(f.table, f.content, f.ref, t.ref))
      throw ArgumentError(NoRow(f.table.name, f.ref.name, vContent1));
    // The smaller of the setting and what the database can hold: a setting of 4 GB on a database
    // that takes 1 GB allows 1 GB.
    t.max_bytes = std::min<int64_t>(config_.max_upload_bytes, c->MaxValueBytes());
  }
  // Moved only now, because the row check above still needs the table and both columns.
  t.table = std::move(f.table);
  t.column = std::move(f.content);
  t.ref_column = std::move(f.ref);
  return upload_store_->Start(std::move(t), vContent2Chunk, std::string(CallAddress::Current()));
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::SaveLargeBlobFieldAddChunk(
    const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName2,
    const std::string& vContentChunk, int32_t vOffset,
    const contract::BlobPointerArray* vBlobPointer, int32_t vDataLength) {
  // Start() already gave the store the resolved target, so a chunk needs no catalogue lookup here.
  return upload_store_->AddChunk(vDataName, vTableName, vFieldName2, vContentChunk, vOffset,
                           vBlobPointer, vDataLength);
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::GetBlobLength(
    const std::string& vDataName, const std::string& vTableName,
    const std::string& vContentFieldName, const std::string& vReferenceFieldName,
    const kdx::Variant& vReferenceValue) {
  Field f = ResolveField(vDataName, vTableName, vContentFieldName, vReferenceFieldName);
  Param ref = RefParam(vReferenceValue);
  auto n = f.source->Acquire()->ValueLength(f.table, f.content, f.ref, ref);
  if (!n) throw ArgumentError(NoRow(f.table.name, f.ref.name, vReferenceValue.ToString()));
  // Twice the byte count: the reader halves it and asks for that many bytes.
  if (*n > INT32_MAX / 2)
    throw LimitError("The field holds " + std::to_string(*n) +
                     " bytes; GetBlobLength can report at most " + std::to_string(INT32_MAX / 2));
  // 1,000 bytes are reported as 2,000. The largest length let through, 1,073,741,823, doubles to
  // 2,147,483,646 and still fits.
  return static_cast<int32_t>(*n * 2);
}

KDXDataservice::R<contract::CT::Binary> KDXDataservice::ReadLargeTextField(
    const std::string& vDataName, const std::string& vTableName,
    const std::string& vContentFieldName, const std::string& vReferenceFieldName,
    const kdx::Variant& vReferenceValue, int32_t vStartPos, int32_t vLength) {
  if (vStartPos < 0 || vLength < 0)
    throw ArgumentError("vStartPos and vLength must not be negative");
  // The smaller of the answer limit and 1 GiB, less 4096 bytes: a limit of 64 MiB allows
  // 67,104,768. The minimum is taken unsigned, then made signed for the subtraction and the
  // comparison with vLength.
  const int64_t max_piece = static_cast<int64_t>(std::min<uint64_t>(config_.max_answer_bytes, 1u << 30)) - 4096;
  if (vLength > max_piece)
    throw LimitError("A piece is at most " + std::to_string(max_piece) + " bytes");
  Field f = ResolveField(vDataName, vTableName, vContentFieldName, vReferenceFieldName);
  Param ref = RefParam(vReferenceValue);
  auto piece = f.source->Acquire()->ReadRange(f.table, f.content, f.ref, ref, vStartPos, vLength);
  if (!piece) throw ArgumentError(NoRow(f.table.name, f.ref.name, vReferenceValue.ToString()));
  // Moved, so that a piece of possibly many megabytes is not copied.
  return std::move(*piece);
}

// ---- pump ----

KDXDataservice::R<contract::CT::Integer> KDXDataservice::PumpData(
    const std::string& vSourceDataName, const std::string& vDestDataName,
    const std::string& vSourceDatasetSQL, const std::string& vDestTableName,
    StringArray vSourceFields, StringArray vDestFields, int32_t vLimitRecords) {
  // Both data names are looked up and the texts checked before either connection is borrowed.
  DataSource& s = sources_.Get(vSourceDataName);
  DataSource& d = sources_.Get(vDestDataName);
  CheckNoNul(vSourceDatasetSQL, "The SQL text");
  CheckIdentifier(vDestTableName, "The destination table name");
  // A missing array and an empty one look the same to CopyRows: both arrive as an empty list.
  std::vector<std::string> sf = vSourceFields ? vSourceFields->ToVector() : std::vector<std::string>{};
  std::vector<std::string> df = vDestFields ? vDestFields->ToVector() : std::vector<std::string>{};
  // Both connections are held until the copy ends. If source and destination are one data name,
  // both come from one pool, hence the minimum of 2 in the constructor.
  auto dest = d.Acquire();
  auto src = s.Acquire();
  auto cur = src->Query(vSourceDatasetSQL);
  return ClampToInt32(CopyRows(*cur, *dest, vDestTableName, sf, df, vLimitRecords, nullptr));
}

// ---- jobs ----

KDXDataservice::R<contract::CT::Integer> KDXDataservice::ExternalDataInit(
    const std::string& vDataname, const std::string& vAlias, const std::string& vLogin,
    const std::string& vPassword, const std::string& vDataRequest) {
  JobRequest r;
  r.kind = JobKind::External;
  // The order must match what the job factory in the constructor reads back.
  r.args[0] = vDataname;
  r.args[1] = vAlias;
  r.args[2] = vLogin;
  r.args[3] = vDataRequest;
  r.secret = vPassword;
  // The number answered is the vID that the status and cancel calls take.
  return jobs_->Submit(r);
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::ExternalDataStatus(
    int32_t vID, std::u16string& ErrorMsg) {
  // External and bespoke jobs share one queue, so the kind is passed along with the number.
  return JobStatusAnswer(JobKind::External, vID, ErrorMsg);
}

void KDXDataservice::ExternalDataCancel(int32_t vID) { jobs_->Cancel(JobKind::External, vID); }

KDXDataservice::R<contract::CT::Integer> KDXDataservice::BespokeDataInit(
    const std::string& vClassName, const std::string& /*vAlias*/, const std::string& vDataName,
    const std::string& vConnectionString, const std::string& vDataRequest) {
  JobRequest r;
  r.kind = JobKind::Bespoke;
  // vAlias is accepted but plays no part in the job.
  r.args[0] = vClassName;
  r.args[1] = vDataName;
  r.args[2] = vConnectionString;
  r.args[3] = vDataRequest;
  return jobs_->Submit(r);
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::BespokeDataStatus(
    int32_t vID, std::u16string& vErrMsg) {
  return JobStatusAnswer(JobKind::Bespoke, vID, vErrMsg);
}

void KDXDataservice::BespokeDataCancel(int32_t vID) { jobs_->Cancel(JobKind::Bespoke, vID); }

KDXDataservice::R<contract::CT::Integer> KDXDataservice::JobStatusAnswer(JobKind kind, int32_t id,
                                                                          std::u16string& message) {
  std::string text;
  const JobStatus status = jobs_->Status(kind, id, text);
  // The message is overwritten on every call, so an empty text from the queue clears what the
  // caller's string held before.
  message = base::Utf8ToUtf16(text);
  return JobStatusCode(status);
}

}  // namespace kdx::server
