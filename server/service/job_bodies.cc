#include "server/service/job_bodies.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/names.h"
#include "server/backends/transaction.h"
#include "server/errors.h"

namespace kdx::server {

namespace {

using wire::StreamFieldType;

// "INTO table SELECT ..." -> (table, select).
std::pair<std::string, std::string> SplitIntoRequest(const std::string& request) {
  std::string r = Trim(request);
  if (r.size() < 5 || !base::SameName(r.substr(0, 4), "INTO") ||
      !std::isspace(static_cast<unsigned char>(r[4])))
    throw ArgumentError("The data request is written \"INTO <table> <SELECT statement>\"");
  size_t b = r.find_first_not_of(" \t\r\n", 4);
  size_t e = r.find_first_of(" \t\r\n", b);
  if (e == std::string::npos)
    throw ArgumentError("The data request is written \"INTO <table> <SELECT statement>\"");
  return {r.substr(b, e - b), Trim(r.substr(e))};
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

// An INSERT of one row into `columns` of `t`, with the values as positional parameters.
std::unique_ptr<Statement> PrepareInsert(Connection& c, const TableInfo& t,
                                         const std::vector<const ColumnInfo*>& columns) {
  std::string names, values;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) names += ", ", values += ", ";
    names += QuoteIdentifier(columns[i]->name);
    values += c.Placeholder(static_cast<int>(i + 1));
  }
  return c.Prepare("INSERT INTO " + t.QuotedName() + " (" + names + ") VALUES (" + values + ")");
}

}  // namespace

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
  std::vector<const ColumnInfo*> columns;
  for (size_t i = 0; i < sf.size(); ++i) {
    int found = -1;
    for (int c = 0; c < src.ColumnCount() && found < 0; ++c)
      if (base::SameName(src.Fields()[static_cast<size_t>(c)].name, sf[i])) found = c;
    if (found < 0) throw ArgumentError("The source has no field \"" + sf[i] + "\"");
    const ColumnInfo* dc = t.Find(df[i]);
    if (!dc) throw ArgumentError("Table \"" + t.name + "\" has no field \"" + df[i] + "\"");
    cols.push_back(found);
    columns.push_back(dc);
  }
  Transaction tx(dest);
  auto ins = PrepareInsert(dest, t, columns);
  int64_t n = 0;
  while ((limit <= 0 || n < limit) && src.Next()) {
    for (size_t i = 0; i < cols.size(); ++i) ins->BindCell(static_cast<int>(i + 1), src, cols[i]);
    ins->Run();
    ++n;
    if (per_row) per_row(n);
  }
  ins.reset();
  tx.Commit();
  return n;
}

namespace {

// The keywords a source may set. Everything else is refused: the login and password travel
// as vLogin and vPassword, and a keyword that names a file (passfile, sslkey, sslcert,
// sslrootcert, sslcrl, service, ...) would have the job read the service's files.
constexpr std::string_view kSourceKeywords[] = {
    "host", "hostaddr", "port", "dbname", "connect_timeout", "client_encoding", "options",
    "application_name", "fallback_application_name", "keepalives", "keepalives_idle",
    "keepalives_interval", "keepalives_count", "tcp_user_timeout", "sslmode", "sslnegotiation",
    "sslcompression", "sslsni", "ssl_min_protocol_version", "ssl_max_protocol_version",
    "gssencmode", "channel_binding", "require_auth", "target_session_attrs",
    "load_balance_hosts"};

constexpr std::string_view kCredentialKeywords[] = {"user", "password"};

// The entries of a libpq host or hostaddr list ("a,b,c").
std::vector<std::string> ListEntries(std::string_view list) {
  std::vector<std::string> out;
  size_t b = 0;
  while (true) {
    const size_t e = list.find(',', b);
    out.emplace_back(list.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) return out;
    b = e + 1;
  }
}

// The parsed keywords of a libpq connection string, freed with the object.
class ConnInfo {
 public:
  // In the body: a member initializer of error_ would run after options_'s and overwrite
  // the message that PQconninfoParse returned (and leak it).
  explicit ConnInfo(const std::string& text) { options_ = PQconninfoParse(text.c_str(), &error_); }
  ~ConnInfo() {
    if (options_) PQconninfoFree(options_);
    if (error_) PQfreemem(error_);
  }
  ConnInfo(const ConnInfo&) = delete;
  ConnInfo& operator=(const ConnInfo&) = delete;
  bool ok() const { return options_ != nullptr; }
  // Keywords given a value, with that value.
  std::vector<std::pair<std::string_view, std::string_view>> Set() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const PQconninfoOption* o = options_; o && o->keyword; ++o)
      if (o->val) out.emplace_back(o->keyword, o->val);
    return out;
  }

 private:
  PQconninfoOption* options_ = nullptr;
  char* error_ = nullptr;
};

// Every host and hostaddr entry of a configured PostgreSQL data source, folded.
std::vector<std::string> DataSourceHosts(const ServerConfig& config) {
  std::vector<std::string> out;
  for (const auto& d : config.data) {
    if (d.uri.rfind("postgresql://", 0) != 0 && d.uri.rfind("postgres://", 0) != 0) continue;
    ConnInfo info(d.uri);
    for (const auto& [k, v] : info.Set())
      if (k == "host" || k == "hostaddr")
        for (std::string& h : ListEntries(v))
          if (!h.empty() && h[0] != '/' && h[0] != '@') out.push_back(FoldedName(h));
  }
  return out;
}

// `alias` as an external job's source: a postgresql:// URI, read by libpq's own parser,
// that sets only the keywords above and names a TCP host (each entry of its host and
// hostaddr lists) among the allowed source hosts or the hosts of the configured data
// names. Error texts never quote the URI: it may hold a password.
std::string CheckedSourceUri(const ServerConfig& config, const std::string& alias) {
  CheckNoNul(alias, "vAlias");
  if (alias.rfind("postgresql://", 0) != 0 && alias.rfind("postgres://", 0) != 0)
    throw ArgumentError("vAlias names neither a data name nor a postgresql:// source");
  ConnInfo info(alias);
  if (!info.ok())
    throw ArgumentError("The source URI is not a valid postgresql:// URI");
  const auto set = info.Set();
  for (const auto& [key, value] : set) {
    if (std::find(std::begin(kCredentialKeywords), std::end(kCredentialKeywords), key) !=
        std::end(kCredentialKeywords))
      throw ArgumentError(
          "The source URI must not carry credentials; pass them as vLogin and vPassword");
    if (std::find(std::begin(kSourceKeywords), std::end(kSourceKeywords), key) ==
        std::end(kSourceKeywords))
      throw ArgumentError("The source URI must not set " + std::string(key) +
                          "; a source names a host, a port, a database and connection options");
  }
  std::vector<std::string> hosts;
  for (const auto& [key, value] : set) {
    if (key != "host" && key != "hostaddr") continue;
    for (std::string& h : ListEntries(value)) {
      if (h.empty()) throw ArgumentError("The source URI names an empty host");
      if (h[0] == '/' || h[0] == '@')
        throw ArgumentError("The source host \"" + h +
                            "\" is a Unix socket; a source names a TCP host");
      hosts.push_back(std::move(h));
    }
  }
  if (hosts.empty()) throw ArgumentError("The source URI names no host");
  const std::vector<std::string> data_hosts = DataSourceHosts(config);
  for (const std::string& h : hosts) {
    const std::string folded = FoldedName(h);
    bool allowed = std::find(data_hosts.begin(), data_hosts.end(), folded) != data_hosts.end();
    for (const auto& a : config.allowed_source_hosts) allowed = allowed || FoldedName(a) == folded;
    if (!allowed)
      throw ArgumentError("The source host \"" + h + "\" is not among the allowed source hosts");
  }
  return alias;
}

// The SELECT of an INTO request: a query, not any statement (the source runs it as given).
void CheckSourceQuery(const std::string& select) {
  const size_t e = select.find_first_not_of(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const std::string_view word = std::string_view(select).substr(0, e);
  if (!base::SameName(word, "SELECT") && !base::SameName(word, "WITH") &&
      !base::SameName(word, "VALUES"))
    throw ArgumentError("The data request is written \"INTO <table> <SELECT statement>\"");
}

}  // namespace

JobBody ExternalJob(const ServerConfig& config, DataSources& sources,
                    const std::string& dest_name, const std::string& alias,
                    const std::string& login, const std::string& password,
                    const std::string& request) {
  DataSource* dest = &sources.Get(dest_name);
  auto [name, select] = SplitIntoRequest(request);
  CheckIdentifier(name, "The destination table name");
  CheckSourceQuery(select);
  CheckNoNul(alias, "vAlias");
  DataSource* named = sources.Find(alias);
  const std::string uri = named ? std::string() : CheckedSourceUri(config, alias);
  // An unknown table is refused before anything runs; the copy quotes the catalogue's name.
  dest->Acquire()->DescribeTable(name);
  auto secret = std::make_shared<std::string>(password);
  return [=, table = name, select = select](JobContext& ctx) -> std::string {
    std::unique_ptr<Connection> own;
    std::optional<DataSource::Lease> lease;
    Connection* src;
    if (named) {
      lease.emplace(named->Acquire());
      src = &**lease;
    } else {
      try {
        own = OpenPostgres(uri, login, *secret);
      } catch (...) {
        Wipe(*secret);
        throw;
      }
      Wipe(*secret);
      src = own.get();
    }
    auto d = dest->Acquire();
    auto s_int = src->Interrupter();
    auto d_int = d->Interrupter();
    InterruptScope scope(ctx, [s_int, d_int] { s_int(); d_int(); });
    ctx.CheckCancelled();
    d->DescribeTable(table);  // still there before the source runs anything
    ctx.SetProgress("Reading the source");
    auto cur = src->Query(select);
    const int64_t n = CopyRows(*cur, *d, table, {}, {}, -1, [&](int64_t rows) {
      ctx.CheckCancelled();
      if (rows % 1000 == 0) ctx.SetProgress(std::to_string(rows) + " rows copied");
    });
    return "Copied " + std::to_string(n) + " rows into " + table;
  };
}

namespace {

JobBody SqlScriptJob(DataSource* dest, const std::string& script) {
  CheckNoNul(script, "The SQL text");
  if (Trim(script).empty()) throw ArgumentError("SqlScript: the data request holds no statement");
  return [dest, script](JobContext& ctx) -> std::string {
    auto c = dest->Acquire();
    InterruptScope scope(ctx, c->Interrupter());
    ctx.SetProgress("Running the script");
    Transaction tx(*c);
    const int64_t n = c->Execute(script);
    ctx.CheckCancelled();
    tx.Commit();
    return "Script done; " + std::to_string(n) + " rows changed";
  };
}

// The file `name` inside the import folder; ArgumentError for a name that leaves it or
// for a file that is not there.
std::filesystem::path ImportFile(const ServerConfig& config, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path base = fs::weakly_canonical(
      config.import_dir.empty() ? fs::path(config.data_dir) / "import" : fs::path(config.import_dir));
  const fs::path rel(name);
  if (name.empty() || rel.is_absolute())
    throw ArgumentError("CsvImport: vConnectionString names a file inside the import folder");
  const fs::path file = fs::weakly_canonical(base / rel);
  const auto [b_end, f_it] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (b_end != base.end())
    throw ArgumentError("CsvImport: the file must lie inside the import folder");
  if (!fs::is_regular_file(file))
    throw ArgumentError("CsvImport: no file \"" + name + "\" in the import folder");
  return file;
}

JobBody CsvImportJob(const ServerConfig& config, DataSource* dest, const std::string& file_name,
                     const std::string& request) {
  const std::string table = Trim(request);
  CheckIdentifier(table, "CsvImport: the destination table name (vDataRequest)");
  const std::filesystem::path file = ImportFile(config, file_name);
  return [dest, table, file](JobContext& ctx) -> std::string {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ServerError("CsvImport: the file cannot be opened");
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
    std::vector<const ColumnInfo*> columns;
    for (const std::string& name : names) {
      const ColumnInfo* c = t.Find(name);
      if (!c) throw ArgumentError("CsvImport: table \"" + t.name + "\" has no field \"" + name + "\"");
      columns.push_back(c);
    }
    Transaction tx(*d);
    auto ins = PrepareInsert(*d, t, columns);
    int64_t n = 0;
    while (ReadCsvRecord(in, row.row, line)) {
      ctx.CheckCancelled();
      if (row.row.size() == 1 && !row.row[0] && names.size() > 1) continue;  // blank line
      if (row.row.size() != names.size())
        throw ArgumentError("CsvImport: line " + std::to_string(line) + " has " +
                            std::to_string(row.row.size()) + " fields, the header " +
                            std::to_string(names.size()));
      for (size_t i = 0; i < names.size(); ++i)
        ins->BindCell(static_cast<int>(i + 1), row, static_cast<int>(i));
      ins->Run();
      if (++n % 1000 == 0) ctx.SetProgress(std::to_string(n) + " rows imported");
    }
    ins.reset();
    tx.Commit();
    return "Imported " + std::to_string(n) + " rows into " + t.name;
  };
}

}  // namespace

JobBody BespokeJob(const ServerConfig& config, DataSources& sources,
                   const std::string& class_name, const std::string& data_name,
                   const std::string& connection_string, const std::string& request) {
  DataSource* dest = &sources.Get(data_name);
  if (class_name == "SqlScript") return SqlScriptJob(dest, request);
  if (class_name == "CsvImport") return CsvImportJob(config, dest, connection_string, request);
  throw ArgumentError("Unknown bespoke job class \"" + class_name +
                      "\" (known: CsvImport, SqlScript)");
}

}  // namespace kdx::server
