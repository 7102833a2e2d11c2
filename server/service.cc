#include "server/service.h"

#include <spdlog/spdlog.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/utf.h"
#include "wire/dataset_stream.h"

namespace kdx::server {

namespace {

using contract::TDAStringArray;
using wire::StreamFieldType;


std::unique_ptr<TDAStringArray> ToArray(const std::vector<std::string>& v) {
  return TDAStringArray::From(v);
}

int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The parameters of an Ex call: each definition "NAME=VALUE" as NAME, then AuthorityName,
// AuthorityID and IntDBType. ArgumentError for a malformed or repeated definition.
NamedParams ParamsOf(const contract::kdxQueryFuncs* q) {
  NamedParams out;
  if (!q) return out;
  if (q->HasDefinitions()) {
    const TDAStringArray& d = q->Definitions();
    for (int32_t i = 0; i < d.Count(); ++i) {
      const std::string& def = d[i];
      const size_t eq = def.find('=');
      std::string name = eq == std::string::npos ? std::string() : Trim(def.substr(0, eq));
      bool ok = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
      for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
      if (!ok)
        throw ArgumentError("Definition " + std::to_string(i + 1) +
                            " is not written NAME=VALUE with NAME a plain identifier");
      for (const auto& [k, v] : out)
        if (EqualsNoCase(k, name))
          throw ArgumentError("The definition of " + name + " is given twice");
      out.emplace_back(std::move(name), Param::Text(def.substr(eq + 1)));
    }
  }
  auto add = [&](const char* name, Param p) {
    for (const auto& [k, v] : out)
      if (EqualsNoCase(k, name)) return;  // a definition of that name wins
    out.emplace_back(name, std::move(p));
  };
  add("AuthorityName", Param::Text(q->AuthorityName));
  add("AuthorityID", Param::Int(q->AuthorityID));
  add("IntDBType", Param::Int(q->IntDBType));
  return out;
}

// Writes the rows of `c` (at most `max_rows` when it is not negative) as the dataset
// "DynamicDataset". LimitError when the answer outgrows `max_bytes`.
void StreamRows(Cursor& c, int64_t max_rows, uint64_t max_bytes, std::string& out) {
  wire::DatasetStreamWriter w(out);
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
    if ((rows & 1023) == 0 && out.size() > max_bytes)
      throw LimitError("The result is larger than the answer limit of " +
                       std::to_string(max_bytes) + " bytes; ask for fewer rows");
  }
  w.EndDataset();
  w.Finish();
  if (out.size() > max_bytes)
    throw LimitError("The result is larger than the answer limit of " +
                     std::to_string(max_bytes) + " bytes; ask for fewer rows");
}

// The first column of the first row as a Variant of its own type; Null for SQL NULL and
// when there is no row.
kdx::Variant FirstValue(Cursor& c, BackendKind kind) {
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
      if (kind == BackendKind::SQLite && v >= INT32_MIN && v <= INT32_MAX)
        return kdx::Variant(static_cast<int32_t>(v));
      return kdx::Variant(v);
    }
    case StreamFieldType::Float: return kdx::Variant(c.Real(0));
    case StreamFieldType::Decimal: return kdx::Variant::Decimal(std::string(c.Text(0)));
    case StreamFieldType::DateTime: return kdx::Variant::DateTime(c.Micros(0));
    case StreamFieldType::Blob: return kdx::Variant::Bytes(std::string(c.Blob(0)));
    default:
      // A SQLite expression column takes the type of its value.
      switch (c.Kind(0)) {
        case CellKind::Int: return kdx::Variant(c.Int(0));
        case CellKind::Real: return kdx::Variant(c.Real(0));
        case CellKind::Blob: return kdx::Variant::Bytes(std::string(c.Blob(0)));
        default: return kdx::Variant(std::string(c.Text(0)));
      }
  }
}

// "INTO table SELECT ..." -> (table, select).
std::pair<std::string, std::string> SplitIntoRequest(const std::string& request) {
  std::string r = Trim(request);
  if (r.size() < 5 || !EqualsNoCase(r.substr(0, 4), "INTO") ||
      !std::isspace(static_cast<unsigned char>(r[4])))
    throw ArgumentError("The data request is written \"INTO <table> <SELECT statement>\"");
  size_t b = r.find_first_not_of(" \t\r\n", 4);
  size_t e = r.find_first_of(" \t\r\n", b);
  if (e == std::string::npos)
    throw ArgumentError("The data request is written \"INTO <table> <SELECT statement>\"");
  return {r.substr(b, e - b), Trim(r.substr(e))};
}

// Copies every row of `src` into `table` of `dest` (columns matched by name, or the
// given pairs), in one transaction; checks `cancelled` per row. Answers the rows copied.
int64_t CopyRows(Cursor& src, Connection& dest, const std::string& table,
                 const std::vector<std::string>& source_fields,
                 const std::vector<std::string>& dest_fields, int64_t limit,
                 const std::function<void(int64_t)>& per_row) {
  TableInfo t = dest.DescribeTable(table);
  std::vector<std::string> sf = source_fields, df = dest_fields;
  if (sf.size() != df.size())
    throw ArgumentError("The source and destination field lists differ in length (" +
                        std::to_string(sf.size()) + " and " + std::to_string(df.size()) + ")");
  if (sf.empty())
    for (const auto& f : src.Fields()) sf.push_back(f.name), df.push_back(f.name);
  std::vector<int> cols;
  std::string names, values;
  for (size_t i = 0; i < sf.size(); ++i) {
    int found = -1;
    for (int c = 0; c < src.ColumnCount() && found < 0; ++c)
      if (EqualsNoCase(src.Fields()[static_cast<size_t>(c)].name, sf[i])) found = c;
    if (found < 0) throw ArgumentError("The source has no field \"" + sf[i] + "\"");
    const ColumnInfo* dc = t.Find(df[i]);
    if (!dc)
      throw ArgumentError("Table \"" + t.name + "\" has no field \"" + df[i] + "\"");
    cols.push_back(found);
    if (i) names += ", ", values += ", ";
    names += QuoteIdentifier(dc->name);
    values += dest.Placeholder(static_cast<int>(i + 1));
  }
  dest.Begin();
  try {
    auto ins = dest.Prepare("INSERT INTO " + t.QuotedName() + " (" + names + ") VALUES (" +
                            values + ")");
    int64_t n = 0;
    while ((limit <= 0 || n < limit) && src.Next()) {
      for (size_t i = 0; i < cols.size(); ++i) ins->BindCell(static_cast<int>(i + 1), src, cols[i]);
      ins->Run();
      ++n;
      if (per_row) per_row(n);
    }
    ins.reset();
    dest.Commit();
    return n;
  } catch (...) {
    dest.Rollback();
    throw;
  }
}

// A cell of a CSV file, fed to Statement::BindCell through this one-row cursor.
class RowCursor final : public Cursor {
 public:
  std::vector<wire::StreamField> fields;
  std::vector<std::optional<std::string>> row;
  int ColumnCount() const override { return static_cast<int>(fields.size()); }
  const std::vector<wire::StreamField>& Fields() const override { return fields; }
  bool Next() override { return false; }
  CellKind Kind(int c) const override {
    return row[static_cast<size_t>(c)] ? CellKind::Text : CellKind::Null;
  }
  int64_t Int(int c) override { return std::atoll(row[static_cast<size_t>(c)]->c_str()); }
  double Real(int c) override { return std::atof(row[static_cast<size_t>(c)]->c_str()); }
  std::string_view Text(int c) override { return *row[static_cast<size_t>(c)]; }
  std::string_view Blob(int c) override { return *row[static_cast<size_t>(c)]; }
  int64_t Micros(int) override { return 0; }
};

// Reads one CSV record (RFC 4180: comma-separated, "quoted" fields with "" for a quote,
// CRLF or LF line ends). An empty unquoted field is NULL. False at the end of the input.
// Written by hand: no CSV parser is among the project's dependencies and the format is
// small.
bool ReadCsvRecord(std::istream& in, std::vector<std::optional<std::string>>& out, int64_t& line) {
  out.clear();
  int ch = in.get();
  if (ch == EOF) return false;
  ++line;
  std::string cur;
  bool quoted = false, was_quoted = false;
  while (true) {
    if (quoted) {
      if (ch == EOF) throw ArgumentError("Line " + std::to_string(line) + " of the CSV file ends inside quotes");
      if (ch == '"') {
        if (in.peek() == '"') {
          cur += '"';
          in.get();
        } else {
          quoted = false;
        }
      } else {
        if (ch == '\n') ++line;
        cur += static_cast<char>(ch);
      }
    } else if (ch == '"' && cur.empty() && !was_quoted) {
      quoted = was_quoted = true;
    } else if (ch == ',' || ch == '\n' || ch == EOF || (ch == '\r' && (in.peek() == '\n' || in.peek() == EOF))) {
      if (ch == '\r') in.get();
      if (cur.empty() && !was_quoted) out.emplace_back(std::nullopt);
      else out.emplace_back(std::move(cur));
      cur.clear();
      was_quoted = false;
      if (ch != ',') return true;
    } else {
      cur += static_cast<char>(ch);
    }
    ch = in.get();
  }
}

// Overwrites a secret's bytes before its memory is given back.
void Wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
  s.shrink_to_fit();
}

}  // namespace

struct KDXDataservice::Field {
  DataSource* source;
  TableInfo table;
  ColumnInfo content;
  ColumnInfo ref;
};

KDXDataservice::KDXDataservice(const ServerConfig& config)
    : config_(config),
      uploads_(config.staging_dir.empty() ? config.data_dir + "/kdx-staging" : config.staging_dir,
               std::chrono::milliseconds(config.upload_idle_ms), config.max_uploads),
      jobs_(config.job_workers, config.max_jobs) {
  SetStatementLimit(std::chrono::milliseconds(config.statement_timeout_ms));
  const int pool = std::max(2, config.pool_size > 0 ? config.pool_size
                                                    : config.workers + config.job_workers);
  for (const auto& d : config.data) {
    if (d.uri.rfind("sqlite:", 0) != 0 && d.uri.rfind("postgresql://", 0) != 0 &&
        d.uri.rfind("postgres://", 0) != 0)
      throw Exception("Data name " + d.name +
                      ": the URI must start with sqlite: or postgresql://");
    if (d.uri.rfind("sqlite:", 0) == 0) {
      // SQLite would only say "unable to open database file".
      const std::filesystem::path file(d.uri.substr(7));
      const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
      std::error_code ec;
      if (!std::filesystem::is_directory(folder, ec))
        throw Exception("Data name " + d.name + ": cannot open " + file.string() + ": the folder " +
                        folder.string() + " does not exist");
    }
    sources_.Add(d.name, d.uri, pool);
    // One connection now, so that a data name that cannot be reached is refused at start
    // with its reason rather than at its first call.
    try {
      sources_.Get(d.name).Acquire();
    } catch (const std::exception& e) {
      throw Exception("Data name " + d.name + " (" + RedactUri(d.uri) + ") cannot be opened: " +
                      e.what());
    }
  }
}

KDXDataservice::~KDXDataservice() { Stop(); }

void KDXDataservice::Stop() {
  jobs_.Stop();
  uploads_.Stop();
}

// ---- connection and catalogue ----

KDXDataservice::R<contract::CT::Integer> KDXDataservice::CheckConnection() { return 1; }

KDXDataservice::R<contract::CT::TDAStringArray> KDXDataservice::GetAvailableDatabases() {
  return ToArray(sources_.Names());
}

KDXDataservice::R<contract::CT::TDAStringArray> KDXDataservice::GetTableNames(
    const std::string& vDataname) {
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
  NamedParams params = ParamsOf(vQueryFuncs);
  auto c = sources_.Get(vDataname).Acquire();
  if (Trim(vInsertStr).empty()) return ClampToInt32(c->Execute(vSQL, &params));
  // The insert string runs after the statement, in the same transaction, with the same
  // parameters.
  c->Begin();
  try {
    int64_t n = c->Execute(vSQL, &params);
    n += c->Execute(vInsertStr, &params);
    c->Commit();
    return ClampToInt32(n);
  } catch (...) {
    c->Rollback();
    throw;
  }
}

KDXDataservice::R<contract::CT::Boolean> KDXDataservice::TestSQL(const std::string& vDataname,
                                                                  const std::string& vSQL) {
  std::string error;
  const bool ok = sources_.Get(vDataname).Acquire()->Test(vSQL, &error);
  if (!ok) spdlog::debug("TestSQL on {}: {}", vDataname, error);
  return ok;
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::GetIntegerFromSQL(
    const std::string& vDataname, const std::string& vSQL) {
  auto c = sources_.Get(vDataname).Acquire();
  auto cur = c->Query(vSQL);
  if (cur->ColumnCount() == 0 || !cur->Next()) return 0;
  int64_t v = 0;
  switch (cur->Kind(0)) {
    case CellKind::Null: return 0;
    case CellKind::Int: v = cur->Int(0); break;
    case CellKind::Real: {
      const double d = cur->Real(0);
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
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size())
        throw ArgumentError("The value \"" + std::string(t.substr(0, 64)) + "\" is not an integer");
    }
  }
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

KDXDataservice::R<contract::CT::Binary> KDXDataservice::GetDataAndSchema(
    const std::string& vDataname, const std::string& vSQL, int32_t vMaxRows) {
  return FetchDataset(vDataname, vSQL, vMaxRows, nullptr);
}

KDXDataservice::R<contract::CT::Binary> KDXDataservice::GetDataAndSchemaEx(
    const std::string& vDataname, const std::string& vSQL, int32_t vMaxRows,
    QueryFuncs vQueryFuncs) {
  NamedParams params = ParamsOf(vQueryFuncs);
  return FetchDataset(vDataname, vSQL, vMaxRows, &params);
}

// ---- large fields ----

KDXDataservice::Field KDXDataservice::ResolveField(const std::string& data_name,
                                                   const std::string& table,
                                                   const std::string& content_field,
                                                   const std::string& ref_field) {
  CheckIdentifier(table, "The table name");
  CheckIdentifier(content_field, "The content field name");
  CheckIdentifier(ref_field, "The reference field name");
  Field f{&sources_.Get(data_name), {}, {}, {}};
  f.table = f.source->Acquire()->DescribeTable(table);
  const ColumnInfo* c = f.table.Find(content_field);
  if (!c) throw ArgumentError("Table \"" + f.table.name + "\" has no field \"" + content_field + "\"");
  const ColumnInfo* r = f.table.Find(ref_field);
  if (!r) throw ArgumentError("Table \"" + f.table.name + "\" has no field \"" + ref_field + "\"");
  f.content = *c;
  f.ref = *r;
  return f;
}

namespace {

Param RefParam(const kdx::Variant& v) {
  switch (v.Type()) {
    case kdx::VariantType::Empty:
    case kdx::VariantType::Null:
      throw ArgumentError("The reference value is null; it must name a row");
    case kdx::VariantType::Boolean:
    case kdx::VariantType::Int32:
    case kdx::VariantType::Int64: return Param::Int(v.Int64Value());
    case kdx::VariantType::Double: return Param::Real(v.DoubleValue());
    case kdx::VariantType::Bytes: return Param::Blob(v.TextValue());
    default: return Param::Text(v.ToString());
  }
}

std::string NoRow(const std::string& table, const std::string& field, const std::string& value) {
  return "No row of table \"" + table + "\" has " + field + " = '" + value.substr(0, 200) + "'";
}

}  // namespace

KDXDataservice::R<contract::CT::Integer> KDXDataservice::SaveTextField(
    const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName1,
    const std::string& vFieldName2, const std::string& vContent1, const std::string& vContent2) {
  Field f = ResolveField(vDataName, vTableName, vFieldName2, vFieldName1);
  auto c = f.source->Acquire();
  NamedParams p{{"v", f.content.binary ? Param::Blob(vContent2) : Param::Text(vContent2)},
                {"ref", Param::Text(vContent1)}};
  const int64_t n = c->Execute("UPDATE " + f.table.QuotedName() + " SET " +
                                   QuoteIdentifier(f.content.name) + " = :v WHERE " +
                                   QuoteIdentifier(f.ref.name) + " = :ref",
                               &p);
  if (n == 0) throw ArgumentError(NoRow(f.table.name, f.ref.name, vContent1));
  return ClampToInt32(n);
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::SaveBlobField(
    const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName1,
    const std::string& vFieldName2, const std::string& vContent1, const wire::Binary& vContent2) {
  Field f = ResolveField(vDataName, vTableName, vFieldName2, vFieldName1);
  auto c = f.source->Acquire();
  NamedParams p{{"v", !vContent2 ? Param::Null()
                      : f.content.binary ? Param::Blob(*vContent2)
                                         : Param::Text(*vContent2)},
                {"ref", Param::Text(vContent1)}};
  const int64_t n = c->Execute("UPDATE " + f.table.QuotedName() + " SET " +
                                   QuoteIdentifier(f.content.name) + " = :v WHERE " +
                                   QuoteIdentifier(f.ref.name) + " = :ref",
                               &p);
  if (n == 0) throw ArgumentError(NoRow(f.table.name, f.ref.name, vContent1));
  return ClampToInt32(n);
}

KDXDataservice::R<contract::CT::BlobPointerArray> KDXDataservice::SaveLargeBlobFieldStart(
    const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName1,
    const std::string& vFieldName2, const std::string& vContent1,
    const std::string& vContent2Chunk, int32_t vDataLength) {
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
    if (!c->ValueLength(f.table, f.content, f.ref, t.ref))
      throw ArgumentError(NoRow(f.table.name, f.ref.name, vContent1));
    t.max_bytes = std::min<int64_t>(config_.max_upload_bytes, c->MaxValueBytes());
  }
  t.table = std::move(f.table);
  t.column = std::move(f.content);
  t.ref_column = std::move(f.ref);
  return uploads_.Start(std::move(t), vContent2Chunk);
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::SaveLargeBlobFieldAddChunk(
    const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName2,
    const std::string& vContentChunk, int32_t vOffset,
    const contract::BlobPointerArray* vBlobPointer, int32_t vDataLength) {
  return uploads_.AddChunk(vDataName, vTableName, vFieldName2, vContentChunk, vOffset,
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
  return static_cast<int32_t>(*n * 2);
}

KDXDataservice::R<contract::CT::Binary> KDXDataservice::ReadLargeTextField(
    const std::string& vDataName, const std::string& vTableName,
    const std::string& vContentFieldName, const std::string& vReferenceFieldName,
    const kdx::Variant& vReferenceValue, int32_t vStartPos, int32_t vLength) {
  if (vStartPos < 0 || vLength < 0)
    throw ArgumentError("vStartPos and vLength must not be negative");
  const int64_t max_piece = static_cast<int64_t>(std::min<uint64_t>(config_.max_answer_bytes, 1u << 30)) - 4096;
  if (vLength > max_piece)
    throw LimitError("A piece is at most " + std::to_string(max_piece) + " bytes");
  Field f = ResolveField(vDataName, vTableName, vContentFieldName, vReferenceFieldName);
  Param ref = RefParam(vReferenceValue);
  auto piece = f.source->Acquire()->ReadRange(f.table, f.content, f.ref, ref, vStartPos, vLength);
  if (!piece) throw ArgumentError(NoRow(f.table.name, f.ref.name, vReferenceValue.ToString()));
  return std::move(*piece);
}

// ---- pump ----

KDXDataservice::R<contract::CT::Integer> KDXDataservice::PumpData(
    const std::string& vSourceDataName, const std::string& vDestDataName,
    const std::string& vSourceDatasetSQL, const std::string& vDestTableName,
    StringArray vSourceFields, StringArray vDestFields, int32_t vLimitRecords) {
  DataSource& s = sources_.Get(vSourceDataName);
  DataSource& d = sources_.Get(vDestDataName);
  std::vector<std::string> sf = vSourceFields ? vSourceFields->ToVector() : std::vector<std::string>{};
  std::vector<std::string> df = vDestFields ? vDestFields->ToVector() : std::vector<std::string>{};
  auto dest = d.Acquire();
  auto src = s.Acquire();
  auto cur = src->Query(vSourceDatasetSQL);
  return ClampToInt32(CopyRows(*cur, *dest, vDestTableName, sf, df, vLimitRecords, nullptr));
}

// ---- jobs ----

KDXDataservice::R<contract::CT::Integer> KDXDataservice::ExternalDataInit(
    const std::string& vDataname, const std::string& vAlias, const std::string& vLogin,
    const std::string& vPassword, const std::string& vDataRequest) {
  DataSource& dest = sources_.Get(vDataname);
  auto [table, select] = SplitIntoRequest(vDataRequest);
  CheckIdentifier(table, "The destination table name");
  DataSource* named = sources_.Find(vAlias);
  std::string uri;
  if (!named) {
    if (vAlias.rfind("postgresql://", 0) != 0 && vAlias.rfind("postgres://", 0) != 0)
      throw ArgumentError("vAlias names neither a data name nor a postgresql:// source");
    const size_t auth_end = vAlias.find_first_of("/?", vAlias.find("://") + 3);
    const std::string auth = vAlias.substr(0, auth_end);
    if (auth.find('@') != std::string::npos || vAlias.find("password=") != std::string::npos ||
        vAlias.find("user=") != std::string::npos)
      throw ArgumentError("The source URI must not carry credentials; pass them as vLogin and vPassword");
    const std::string host = UriHost(vAlias);
    bool allowed = std::find(config_.allowed_source_hosts.begin(),
                             config_.allowed_source_hosts.end(), host) !=
                   config_.allowed_source_hosts.end();
    for (const auto& d : config_.data) allowed = allowed || (!host.empty() && UriHost(d.uri) == host);
    if (!allowed)
      throw ArgumentError("The source host \"" + host + "\" is not among the allowed source hosts");
    uri = vAlias;
  }
  auto login = std::make_shared<std::string>(vLogin);
  auto password = std::make_shared<std::string>(vPassword);
  DataSource* dest_ptr = &dest;
  return jobs_.Submit(JobKind::External, [=, table = table, select = select](JobContext& ctx) {
    std::unique_ptr<Connection> own;
    std::optional<DataSource::Lease> lease;
    Connection* src;
    if (named) {
      lease.emplace(named->Acquire());
      src = &**lease;
    } else {
      try {
        own = OpenPostgres(uri, *login, *password);
      } catch (...) {
        Wipe(*password);
        throw;
      }
      Wipe(*password);
      src = own.get();
    }
    auto d = dest_ptr->Acquire();
    auto s_int = src->Interrupter();
    auto d_int = d->Interrupter();
    InterruptScope scope(ctx, [s_int, d_int] { s_int(); d_int(); });
    ctx.CheckCancelled();
    ctx.SetProgress("Reading the source");
    auto cur = src->Query(select);
    const int64_t n = CopyRows(*cur, *d, table, {}, {}, -1, [&](int64_t rows) {
      ctx.CheckCancelled();
      if (rows % 1000 == 0) ctx.SetProgress(std::to_string(rows) + " rows copied");
    });
    return "Copied " + std::to_string(n) + " rows into " + table;
  });
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::ExternalDataStatus(
    int32_t vID, std::u16string& ErrorMsg) {
  std::string msg;
  const int32_t status = jobs_.Status(JobKind::External, vID, msg);
  ErrorMsg = base::Utf8ToUtf16(msg);
  return status;
}

void KDXDataservice::ExternalDataCancel(int32_t vID) { jobs_.Cancel(JobKind::External, vID); }

KDXDataservice::R<contract::CT::Integer> KDXDataservice::BespokeDataInit(
    const std::string& vClassName, const std::string& /*vAlias*/, const std::string& vDataName,
    const std::string& vConnectionString, const std::string& vDataRequest) {
  DataSource* dest = &sources_.Get(vDataName);
  if (vClassName == "SqlScript") {
    std::string script = vDataRequest;
    if (Trim(script).empty()) throw ArgumentError("SqlScript: the data request holds no statement");
    return jobs_.Submit(JobKind::Bespoke, [dest, script](JobContext& ctx) {
      auto c = dest->Acquire();
      InterruptScope scope(ctx, c->Interrupter());
      ctx.SetProgress("Running the script");
      c->Begin();
      try {
        const int64_t n = c->Execute(script);
        ctx.CheckCancelled();
        c->Commit();
        return "Script done; " + std::to_string(n) + " rows changed";
      } catch (...) {
        c->Rollback();
        throw;
      }
    });
  }
  if (vClassName == "CsvImport") {
    const std::string table = Trim(vDataRequest);
    CheckIdentifier(table, "CsvImport: the destination table name (vDataRequest)");
    namespace fs = std::filesystem;
    const fs::path base = fs::weakly_canonical(
        config_.import_dir.empty() ? fs::path(config_.data_dir) / "import" : fs::path(config_.import_dir));
    const fs::path rel(vConnectionString);
    if (vConnectionString.empty() || rel.is_absolute())
      throw ArgumentError("CsvImport: vConnectionString names a file inside the import folder");
    const fs::path file = fs::weakly_canonical(base / rel);
    const auto [b_end, f_it] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    if (b_end != base.end())
      throw ArgumentError("CsvImport: the file must lie inside the import folder");
    if (!fs::is_regular_file(file))
      throw ArgumentError("CsvImport: no file \"" + vConnectionString + "\" in the import folder");
    return jobs_.Submit(JobKind::Bespoke, [dest, table, file](JobContext& ctx) {
      std::ifstream in(file, std::ios::binary);
      if (!in) throw ServiceError(kServerErrorClass, "CsvImport: the file cannot be opened");
      RowCursor row;
      int64_t line = 0;
      if (!ReadCsvRecord(in, row.row, line)) throw ArgumentError("CsvImport: the file is empty");
      std::vector<std::string> names;
      for (auto& h : row.row) {
        names.push_back(h ? *h : std::string());
        row.fields.push_back({names.back(), StreamFieldType::String, 0, false});
      }
      auto d = dest->Acquire();
      InterruptScope scope(ctx, d->Interrupter());
      TableInfo t = d->DescribeTable(table);
      std::string cols, vals;
      for (size_t i = 0; i < names.size(); ++i) {
        const ColumnInfo* c = t.Find(names[i]);
        if (!c) throw ArgumentError("CsvImport: table \"" + t.name + "\" has no field \"" + names[i] + "\"");
        if (i) cols += ", ", vals += ", ";
        cols += QuoteIdentifier(c->name);
        vals += d->Placeholder(static_cast<int>(i + 1));
      }
      d->Begin();
      try {
        auto ins = d->Prepare("INSERT INTO " + t.QuotedName() + " (" + cols + ") VALUES (" + vals + ")");
        int64_t n = 0;
        while (ReadCsvRecord(in, row.row, line)) {
          ctx.CheckCancelled();
          if (row.row.size() == 1 && !row.row[0] && names.size() > 1) continue;  // blank line
          if (row.row.size() != names.size())
            throw ArgumentError("CsvImport: line " + std::to_string(line) + " has " +
                                std::to_string(row.row.size()) + " fields, the header " +
                                std::to_string(names.size()));
          for (size_t i = 0; i < names.size(); ++i) ins->BindCell(static_cast<int>(i + 1), row, static_cast<int>(i));
          ins->Run();
          if (++n % 1000 == 0) ctx.SetProgress(std::to_string(n) + " rows imported");
        }
        ins.reset();
        d->Commit();
        return "Imported " + std::to_string(n) + " rows into " + t.name;
      } catch (...) {
        d->Rollback();
        throw;
      }
    });
  }
  throw ArgumentError("Unknown bespoke job class \"" + vClassName +
                      "\" (known: CsvImport, SqlScript)");
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::BespokeDataStatus(
    int32_t vID, std::u16string& vErrMsg) {
  std::string msg;
  const int32_t status = jobs_.Status(JobKind::Bespoke, vID, msg);
  vErrMsg = base::Utf8ToUtf16(msg);
  return status;
}

void KDXDataservice::BespokeDataCancel(int32_t vID) { jobs_.Cancel(JobKind::Bespoke, vID); }

}  // namespace kdx::server
