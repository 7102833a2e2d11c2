// kdx: the command-line client of KDXServiceIF, written on the public API alone.
//
//   kdx [--url URL] [--key-file F] [--key-number N] [--timeout-ms N] [--cipher C] [--quiet]
//       COMMAND ...
//
// Every command applies the settings (the key text from --key-file, else from the
// environment variable KDX_KEY_TEXT, else the library's default; never from the command
// line), connects (Connect(URL)) and runs one or a few operations. Results go to standard
// output as plain text; failures go to standard error as the library's text with control
// characters escaped (a failed first contact adds a line with its cause and a hint), with
// an exit code per exception class (see kExit* below and docs/cli.md).
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "describe.h"
#include "kdx/KDXServiceIF.h"
#include "kdx/job_status.h"
#include "output.h"
#include "params.h"
#include "progress.h"
#include "shell.h"

#ifndef KDX_VERSION_TEXT
#define KDX_VERSION_TEXT "unknown"
#endif

namespace kdx::cli {
namespace {

// Exit codes.
// What a fetch raises for a statement that ran and yielded no columns.
constexpr const char* kNoColumnsText = "Cannot create a dataset without field definitions";

constexpr int kExitOk = 0;
constexpr int kExitNo = 1;  // a negative answer: false, an unconfirmed connection, a failed job
constexpr int kExitUsage = 2;
constexpr int kExitGeneral = 3;    // kdx::Exception
constexpr int kExitTransport = 4;  // kdx::TransportException
constexpr int kExitServer = 5;     // kdx::ServerException
constexpr int kExitFile = 6;       // kdx::FileException
constexpr int kExitDecode = 7;     // kdx::DecodeException
constexpr int kExitInternal = 8;   // anything else
constexpr int kExitOutput = 9;     // standard output could not be written

// A negative answer that is not an exception of the library (exit code 1).
struct Negative : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string url;
  std::string key_file;
  int key_number = 0;  // 0 to 65535: the number under which the service holds the key
  int64_t timeout_ms = 0;
  std::string cipher;  // "" keeps the library's default
  bool quiet = false;
};

// Reads a secret from a file: the whole file less trailing line ends and blanks. The
// secret never appears in an error text.
// A secret file that group or others may read is warned of once (the shell reads the key
// once, a command once; a second file is worth its own warning only in theory).
void WarnIfOthersCanRead(const std::string& path, const char* what) {
  static bool warned = false;
  struct stat st {};
  if (warned || ::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  warned = true;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
  std::cerr << "kdx: warning: the " << what << " \"" << Printable(path)
            << "\" is readable by group or others (mode " << mode << "); chmod 600 it\n";
}

std::string ReadSecretFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw FileException(std::string("Cannot open ") + what + " \"" + path + "\". " +
                        std::strerror(errno));
  }
  WarnIfOthersCanRead(path, what);
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.pop_back();
  return s;
}

void ApplySettings(const Options& o) {
  TransportSettings s = InitialSettings();
  if (!o.key_file.empty()) {
    s.key_text = ReadSecretFile(o.key_file, "key file");
  } else if (const char* env = std::getenv("KDX_KEY_TEXT"); env && *env) {
    s.key_text = env;
  }
  s.key_number = static_cast<uint16_t>(o.key_number);
  if (o.timeout_ms > 0) s.timeout_ms = o.timeout_ms;
  if (o.cipher == "blowfish")
    s.cipher = Cipher::Blowfish;
  else if (o.cipher == "aes-256-gcm")
    s.cipher = Cipher::Aes256Gcm;
  SetInitialSettings(s);
}

void ConnectOrFail(const Options& o) {
  ApplySettings(o);
  if (!Connect(o.url))
    throw Negative("The service did not confirm the connection (CheckConnection did not answer 1)");
}

std::string TargetOf(const Options& o) {
  return o.url.size() >= 2 ? o.url : InitialSettings().target_url;
}

bool StderrIsTerminal(const Options& o) { return !o.quiet && ::isatty(STDERR_FILENO); }

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The name of a job status code; other services may answer codes outside JobStatus.
std::string JobStatusName(int32_t status) {
  switch (static_cast<JobStatus>(status)) {
    case JobStatus::Queued:
      return "queued";
    case JobStatus::Running:
      return "running";
    case JobStatus::Finished:
      return "finished";
    case JobStatus::Failed:
      return "failed";
    case JobStatus::Cancelled:
      return "cancelled";
    case JobStatus::Unknown:
      return "unknown";
  }
  return "status";
}

int32_t AskJobStatus(const std::string& kind, int32_t id, std::string& message) {
  WideString text;
  const int32_t status =
      kind == "external" ? ExternalDataStatus(id, text) : BespokeDataStatus(id, text);
  message = Variant(text).ToString();  // UTF-16 to UTF-8
  return status;
}

void PrintJobStatus(int32_t status, const std::string& message) {
  std::cout << status << '\t' << JobStatusName(status) << '\t' << message << '\n';
}

// A hint at what to fix after a failed first contact, from the cause the library kept;
// empty when none fits.
std::string ConnectionHint(const ConnectionException& e) {
  const std::string& text = e.CauseText();
  auto has = [&text](const char* part) { return text.find(part) != std::string::npos; };
  const int status = e.HttpStatus();
  if (status == 400 && InitialSettings().key_number != 0)
    return "the service could not open the request: it holds no key number " +
           std::to_string(InitialSettings().key_number) +
           " (--key-number, $KDX_KEY_NUMBER), or that key's text differs from the key text "
           "(--key-file, $KDX_KEY_TEXT)";
  if (status == 400)
    return "the service could not open the request: the key text (--key-file, $KDX_KEY_TEXT) "
           "differs from the service's";
  if (status == 404) return "the URL's path is not the service's (the reference service uses /BIN)";
  if (status == 503 && has("the state database does not answer"))
    return "the service's state database does not answer, so the service takes no "
           "aes-256-gcm calls, jobs or uploads until it does (blowfish calls still work); "
           "its log tells why";
  if (status == 503) return "the service is busy or stopping; try again shortly";
  if (status >= 500) return "the service failed while answering; its log tells why";
  if (status != 0) return "the URL may not point at a KDX data service";
  if (has("Connection refused") || has("Couldn't connect"))
    return "nothing listens at that host and port: is the service running, is the port right?";
  if (has("resolve host")) return "unknown host: check the host name in the URL";
  if (has("SSL") || has("TLS") || has("certificate"))
    return "TLS failed: https:// against an http service, or a certificate that is not trusted";
  if (has("Empty reply") || has("HTTP/0.9"))
    return "no HTTP answer: http:// against an https service, or not an HTTP service";
  if (has("timed out")) return "no answer within the time-out (--timeout-ms)";
  return "";
}

// Optimal string alignment distance (edits and adjacent swaps), ignoring case.
size_t EditDistance(std::string_view a, std::string_view b) {
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The option `name` ("--url", "-q") as seen from `app`: its own or, through fallthrough,
// a parent's. Null when none has it.
const CLI::Option* FindOption(const CLI::App* app, const std::string& name) {
  for (; app; app = app->get_parent())
    if (const CLI::Option* opt = app->get_option_no_throw(name)) return opt;
  return nullptr;
}

// When `args` name an unknown command where a command is expected, the message for it
// (with the nearest commands as a suggestion); empty otherwise.
std::string UnknownCommand(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* current = &app;
  std::string path;  // the commands walked so far, e.g. "job "
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return "";
    if (arg.size() > 1 && arg[0] == '-') {
      const CLI::Option* opt =
          arg.find('=') == std::string::npos ? FindOption(current, arg) : nullptr;
      if (opt && opt->get_items_expected_min() > 0) ++i;  // its value
      continue;
    }
    const std::vector<const CLI::App*> subs =
        current->get_subcommands([](const CLI::App*) { return true; });
    if (subs.empty()) return "";  // an argument of the command
    auto named = std::find_if(subs.begin(), subs.end(),
                              [&arg](const CLI::App* sub) { return sub->check_name(arg); });
    if (named != subs.end()) {
      current = *named;
      path += arg + " ";
      continue;
    }
    size_t best = std::string::npos;
    std::vector<std::string> nearest;
    for (const CLI::App* sub : subs) {
      const size_t d = EditDistance(arg, sub->get_name());
      if (d < best) {
        best = d;
        nearest.clear();
      }
      if (d == best) nearest.push_back(sub->get_name());
    }
    std::string message = "Unknown command '" + Printable(path + arg) + "'.";
    if (best <= (arg.size() <= 3 ? 1u : 2u)) {
      message += " Did you mean ";
      for (size_t k = 0; k < nearest.size(); ++k)
        message += (k ? " or '" : "'") + path + nearest[k] + "'";
      message += "?";
    } else {
      message += " Run 'kdx " + path + "--help' for the commands.";
    }
    return message;
  }
  return "";
}

// A check that an integer option is `min` or more. CLI11's own range checks name the
// whole range of double in their message.
CLI::Validator AtLeast(int64_t min) {
  return CLI::Validator(
      [min](std::string& text) -> std::string {
        int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) return "";  // the type's error
        if (value >= min) return "";
        return "must be " + std::to_string(min) + " or more, not " + text;
      },
      "INT>=" + std::to_string(min));
}

}  // namespace

int ReportException() {
  auto say = [](const char* text) {
    std::cout.flush();
    std::cerr << Printable(text) << std::endl;
  };
  try {
    throw;
  } catch (const ConnectionException& e) {
    say(e.what());
    std::string cause = "Cause: " + (e.CauseText().empty() ? std::string("unknown")
                                                             : Printable(e.CauseText()));
    if (const std::string hint = ConnectionHint(e); !hint.empty()) cause += "; hint: " + hint;
    std::cerr << cause << std::endl;
    return kExitGeneral;
  } catch (const ServerException& e) {
    // A database's text may run over lines (PostgreSQL's LINE, caret and HINT lines): its
    // line ends are kept; every line is made safe on its own.
    std::cout.flush();
    std::string_view text = e.what();
    for (size_t at = 0;;) {
      const size_t end = text.find('\n', at);
      std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
      if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);
      std::cerr << Printable(line) << '\n';
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    // On a line of its own, so that the text's first line reads as it always has.
    if (!e.SqlState().empty()) std::cerr << "SQLSTATE: " << Printable(e.SqlState()) << '\n';
    std::cerr.flush();
    return kExitServer;
  } catch (const TransportException& e) {
    say(e.what());
    return kExitTransport;
  } catch (const FileException& e) {
    say(e.what());
    return kExitFile;
  } catch (const DecodeException& e) {
    say(e.what());
    return kExitDecode;
  } catch (const Exception& e) {
    say(e.what());
    return kExitGeneral;
  } catch (const Negative& e) {
    say(e.what());
    return kExitNo;
  } catch (const std::exception& e) {
    say(e.what());
    return kExitInternal;
  } catch (...) {
    say("Unknown error");
    return kExitInternal;
  }
}

// The parser, the global options and the action of the command that was parsed. Each
// family of commands adds its subcommands here; the values their arguments are parsed into
// are kept here too, for as long as the parser binds them.
struct Commands {
  CLI::App& app;
  const Options& o;
  std::function<int()> action;
  std::vector<std::shared_ptr<void>> kept;

  // Makes `work` the action when `sub` is the command parsed.
  void On(CLI::App* sub, std::function<int()> work) {
    sub->callback([this, work = std::move(work)] { action = work; });
  }
  // A value of T that lives as long as the parser.
  template <typename T>
  T& Keep() {
    auto p = std::make_shared<T>();
    kept.push_back(p);
    return *p;
  }
};

// --param VALUE (repeatable) on `sub`: the values bound to $1, $2, ... in order. A value
// that does not parse is a usage error before anything is sent.
void AddParamOption(CLI::App* sub, std::vector<std::string>& texts) {
  sub->add_option("--param", texts,
                  "a value bound to $1, $2, ... in order: null, int:N, real:X, text:T, bool:B, "
                  "date:YYYY-MM-DD, datetime:YYYY-MM-DD HH:MM:SS[.ffffff], decimal:D, hex:HH; "
                  "any other text as it is")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            try {
              ParseParam(text);
              return "";
            } catch (const ParamError& e) {
              return e.what();
            }
          },
          "VALUE"));
}

Params ParamsOf(const std::vector<std::string>& texts) {
  Params params;
  for (const std::string& text : texts) params.push_back(ParseParam(text));
  return params;
}

// connect, query, exec, test, value.
void AddStatementCommands(Commands& cmd) {
  struct Args {
    std::string data, sql, format = "table";
    int32_t limit = 0;
    bool typed = false, integer = false;
    std::vector<std::string> params;
  };
  Args& a = cmd.Keep<Args>();
  const Options& o = cmd.o;

  auto* connect = cmd.app.add_subcommand("connect", "check the connection to the service");
  cmd.On(connect, [&o] {
    ConnectOrFail(o);
    std::cout << "connected to " << TargetOf(o) << '\n';
    return kExitOk;
  });

  auto* query = cmd.app.add_subcommand("query", "run a query and print its rows");
  query->add_option("DATA", a.data, "data name")->required();
  query->add_option("SQL", a.sql, "query text")->required();
  auto* limit_opt = query->add_option("--limit", a.limit, "at most N rows (GetLimitedDataset)")
                        ->check(AtLeast(0));
  query->add_option("--format", a.format, "table, csv, json, line or markdown")
      ->check(CLI::IsMember({"table", "csv", "json", "line", "markdown"}));
  AddParamOption(query, a.params);
  cmd.On(query, [&a, &o, limit_opt] {
    Format f = Format::kTable;
    ParseFormat(a.format, f);
    const Params params = ParamsOf(a.params);
    ConnectOrFail(o);
    RowReadOptions options;
    if (limit_opt->count()) options.max_rows = a.limit;
    try {
      if (RowStreamWriter::Streams(f)) {
        // Rows go out as their frames arrive, a batch at a time, so the output begins before
        // the answer ends and memory stays flat. Output that cannot be written stops the
        // read.
        WriteRowsAsTheyArrive(std::cout, f, {}, a.data, a.sql, params, options);
        return kExitOk;
      }
      // The table forms align columns over every row: the rows come a batch at a time too,
      // each kept only as the text of its cells, with a count of them on a terminal.
      RowCountLine count(StderrIsTerminal(o));
      WriteAlignedAsRowsArrive(std::cout, f, {}, a.data, a.sql, params,
                               [&count](int64_t rows) { count.Update(rows); }, options);
    } catch (const Exception& e) {
      // A statement without result columns ran (and committed): it succeeded, as exec
      // reports it, so that nobody runs it again on the strength of a failure code.
      if (std::strcmp(e.what(), kNoColumnsText) != 0) throw;
      std::cout << "ok\n";
    }
    return kExitOk;
  });

  auto* exec = cmd.app.add_subcommand("exec", "execute a statement (ExecSQL)");
  exec->add_option("DATA", a.data, "data name")->required();
  exec->add_option("SQL", a.sql, "statement")->required();
  AddParamOption(exec, a.params);
  cmd.On(exec, [&a, &o] {
    const Params params = ParamsOf(a.params);
    ConnectOrFail(o);
    // With values: one statement, through the typed-parameter call.
    if (params.empty())
      ExecSQL(a.data, a.sql);
    else
      ExecSQLRowCount(a.data, a.sql, params);
    std::cout << "ok\n";
    return kExitOk;
  });

  auto* test = cmd.app.add_subcommand("test", "test a statement (TestSQL); exit 0 when it passes");
  test->add_option("DATA", a.data, "data name")->required();
  test->add_option("SQL", a.sql, "statement")->required();
  cmd.On(test, [&a, &o] {
    ConnectOrFail(o);
    const bool ok = TestSQL(a.data, a.sql);
    std::cout << (ok ? "true" : "false") << '\n';
    return ok ? kExitOk : kExitNo;
  });

  auto* value = cmd.app.add_subcommand("value", "print the single value of a query");
  value->add_option("DATA", a.data, "data name")->required();
  value->add_option("SQL", a.sql, "query text")->required();
  value->add_flag("--type", a.typed, "print the value's type before it (TYPE<tab>VALUE)");
  value->add_flag("--integer", a.integer, "ask for an integer (GetIntegerFromSQL)");
  AddParamOption(value, a.params);
  cmd.On(value, [&a, &o] {
    const Params params = ParamsOf(a.params);
    ConnectOrFail(o);
    if (!params.empty()) {
      // No scalar call takes values: the first field of the first row of a fetch (null
      // when there is none), as GetValueFromSQL answers.
      ClientDataSet ds;
      GetDataset(a.data, a.sql, params, ds);
      ds.First();
      const Variant v = ds.FieldCount() > 0 && !ds.Eof() ? ds.Value(0) : Variant::Null();
      if (a.integer) {
        std::cout << (a.typed ? "Int32\t" : "") << (v.IsNull() ? 0 : v.ToInt64()) << '\n';
        return kExitOk;
      }
      if (a.typed) std::cout << VariantTypeName(v.Type()) << '\t';
      std::cout << (v.IsNull() ? "NULL" : v.ToString()) << '\n';
      return kExitOk;
    }
    if (a.integer) {
      std::cout << (a.typed ? "Int32\t" : "") << GetIntegerFromSQL(a.data, a.sql) << '\n';
      return kExitOk;
    }
    const Variant v = GetValueFromSQL(a.data, a.sql);
    if (a.typed) std::cout << VariantTypeName(v.Type()) << '\t';
    std::cout << (v.IsNull() ? "NULL" : v.ToString()) << '\n';
    return kExitOk;
  });
}

// exists, dbs, tables, views, procs, proc-text, catalog.
void AddCatalogueCommands(Commands& cmd) {
  struct Args {
    std::string data, table, name;
  };
  Args& a = cmd.Keep<Args>();
  const Options& o = cmd.o;

  auto* exists = cmd.app.add_subcommand("exists", "whether a table exists; exit 0 when it does");
  exists->add_option("DATA", a.data, "data name")->required();
  exists->add_option("TABLE", a.table, "table name")->required();
  cmd.On(exists, [&a, &o] {
    ConnectOrFail(o);
    const bool ok = TableExists(a.data, a.table);
    std::cout << (ok ? "true" : "false") << '\n';
    return ok ? kExitOk : kExitNo;
  });

  auto* dbs = cmd.app.add_subcommand("dbs", "list the data names the service offers");
  cmd.On(dbs, [&o] {
    ConnectOrFail(o);
    StringList names;
    GetDBNames(names);
    WriteList(std::cout, names);
    return kExitOk;
  });

  struct ListCommand {
    const char* name;
    const char* help;
    void (*fn)(const std::string&, StringList&);
  };
  static const ListCommand kLists[] = {
      {"tables", "list the tables of a data name", &GetTableNames},
      {"views", "list the views of a data name", &GetViewNames},
      {"procs", "list the stored procedures of a data name", &GetProcedureNames},
  };
  for (const ListCommand& lc : kLists) {
    auto* sub = cmd.app.add_subcommand(lc.name, lc.help);
    sub->add_option("DATA", a.data, "data name")->required();
    cmd.On(sub, [&a, &o, fn = lc.fn] {
      ConnectOrFail(o);
      StringList names;
      fn(a.data, names);
      WriteList(std::cout, names);
      return kExitOk;
    });
  }

  auto* proc_text = cmd.app.add_subcommand("proc-text", "print a stored procedure's text");
  proc_text->add_option("DATA", a.data, "data name")->required();
  proc_text->add_option("NAME", a.name, "procedure name")->required();
  cmd.On(proc_text, [&a, &o] {
    ConnectOrFail(o);
    const std::string text = GetStoredProcText(a.data, a.name);
    std::cout << text << (text.empty() || text.back() != '\n' ? "\n" : "");
    return kExitOk;
  });

  auto* catalog = cmd.app.add_subcommand("catalog", "print the catalogue name of a data name");
  catalog->add_option("DATA", a.data, "data name")->required();
  cmd.On(catalog, [&a, &o] {
    ConnectOrFail(o);
    std::cout << GetMSCatalogName(a.data) << '\n';
    return kExitOk;
  });
}

// A name put into SQL: as it is when it is a plain identifier (the database then folds its
// letter case as it folds the service's own lookups), else in double quotes.
std::string SqlName(const std::string& name) {
  const bool plain =
      !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
      std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
      });
  if (plain) return name;
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// The size in bytes of the field a download fetches, asked of the database first so that
// the progress line can show a percentage (the library tells no size); -1 when it cannot
// be found, and the line then shows the bytes alone.
int64_t FieldSize(const std::string& data, const std::string& table, const std::string& ref_field,
                  const std::string& ref_value, const std::string& content_field) {
  try {
    const std::string field = SqlName(content_field);
    const std::string size = DetectBackend(data) == Backend::kSqlite
                                 ? "length(CAST(" + field + " AS BLOB))"
                                 : "octet_length(" + field + ")";
    const Variant v = GetValueFromSQL(data, "SELECT " + size + " FROM " + SqlName(table) +
                                                " WHERE " + SqlName(ref_field) + " = " +
                                                SqlLiteral(ref_value));
    return v.IsNull() ? -1 : v.ToInt64();
  } catch (const std::exception&) {
    return -1;
  }
}

// blob get|put.
void AddBlobCommands(Commands& cmd) {
  struct Args {
    std::string data, table, ref_field, ref_value, content_field, file;
    bool binary = false;
  };
  Args& a = cmd.Keep<Args>();
  const Options& o = cmd.o;

  auto* blob = cmd.app.add_subcommand("blob", "large fields to and from files");
  blob->require_subcommand(1);
  auto* blob_get = blob->add_subcommand("get", "read a field of one row into FILE");
  blob_get->add_option("DATA", a.data, "data name")->required();
  blob_get->add_option("TABLE", a.table, "table name")->required();
  blob_get->add_option("REF_FIELD", a.ref_field, "field that identifies the row")->required();
  blob_get->add_option("REF_VALUE", a.ref_value, "its value")->required();
  blob_get->add_option("CONTENT_FIELD", a.content_field, "field to read")->required();
  blob_get->add_option("FILE", a.file, "file to write (created or truncated)")->required();
  blob_get->add_flag("--binary", a.binary, "binary field (ReadBinaryBlobToFile)");
  cmd.On(blob_get, [&a, &o] {
    ConnectOrFail(o);
    const bool shown = StderrIsTerminal(o);
    const int64_t total =
        shown ? FieldSize(a.data, a.table, a.ref_field, a.ref_value, a.content_field) : -1;
    TransferProgress progress(TransferProgress::Direction::kDownload, a.file, shown, total);
    const bool ok = a.binary ? ReadBinaryBlobToFile(a.data, a.table, a.ref_field, a.ref_value,
                                                    a.content_field, a.file)
                             : ReadTextBlobToFile(a.data, a.table, a.ref_field, a.ref_value,
                                                  a.content_field, a.file);
    progress.Finish();
    if (!ok) throw Negative("The field was not read completely");
    std::cout << "received " << FileSize(a.file) << " bytes into " << a.file << '\n';
    return kExitOk;
  });
  auto* blob_put = blob->add_subcommand("put", "write FILE into a field of one row");
  blob_put->add_option("DATA", a.data, "data name")->required();
  blob_put->add_option("TABLE", a.table, "table name")->required();
  blob_put->add_option("KEY_FIELD", a.ref_field, "field that identifies the row")->required();
  blob_put->add_option("KEY_VALUE", a.ref_value, "its value")->required();
  blob_put->add_option("CONTENT_FIELD", a.content_field, "field to write")->required();
  blob_put->add_option("FILE", a.file, "file to send")->required();
  blob_put->add_flag("--binary", a.binary, "binary field (WriteBinaryBlobFromFile)");
  cmd.On(blob_put, [&a, &o] {
    ConnectOrFail(o);
    TransferProgress progress(TransferProgress::Direction::kUpload, a.file, StderrIsTerminal(o));
    const bool ok = a.binary ? WriteBinaryBlobFromFile(a.data, a.table, a.ref_field, a.ref_value,
                                                       a.content_field, a.file)
                             : WriteTextBlobFromFile(a.data, a.table, a.ref_field, a.ref_value,
                                                     a.content_field, a.file);
    progress.Finish();
    if (!ok)
      throw Negative("Nothing was stored: the file is empty or the service refused the upload");
    std::cout << "sent " << FileSize(a.file) << " bytes from " << a.file << '\n';
    return kExitOk;
  });
}

// pump.
void AddPumpCommand(Commands& cmd) {
  struct Args {
    std::string source, dest, sql, table;
    std::vector<std::string> source_fields, dest_fields;
    int32_t limit = 0;
  };
  Args& a = cmd.Keep<Args>();
  const Options& o = cmd.o;

  auto* pump =
      cmd.app.add_subcommand("pump", "have the service copy rows from one data name into another");
  pump->add_option("SOURCE", a.source, "source data name")->required();
  pump->add_option("DEST", a.dest, "destination data name")->required();
  pump->add_option("SQL", a.sql, "query on the source")->required();
  pump->add_option("DEST_TABLE", a.table, "destination table")->required();
  pump->add_option("--source-fields", a.source_fields, "source columns, comma-separated")
      ->delimiter(',');
  pump->add_option("--dest-fields", a.dest_fields, "destination columns, comma-separated")
      ->delimiter(',');
  pump->add_option("--limit", a.limit, "at most N rows (0: all, on the reference service)");
  cmd.On(pump, [&a, &o] {
    ConnectOrFail(o);
    PumpData(a.source, a.dest, a.sql, a.table, a.source_fields, a.dest_fields, a.limit);
    std::cout << "ok\n";
    return kExitOk;
  });
}

// Polls job `id` every `interval_ms` until it ends (a line of progress on a terminal);
// prints the last status line. Exit 0 when it finished, 1 otherwise.
int WaitForJob(const Options& o, const std::string& kind, int32_t id, int interval_ms) {
  ConnectOrFail(o);
  const bool tty = StderrIsTerminal(o);
  std::unique_ptr<ProgressLine> line;
  if (tty) line = std::make_unique<ProgressLine>();
  const auto start = std::chrono::steady_clock::now();
  std::string message;
  int32_t status;
  while (true) {
    status = AskJobStatus(kind, id, message);
    if (JobStatusIsFinal(status)) break;
    if (tty) {
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      char head[96];
      std::snprintf(head, sizeof head, "job %d %s %.1fs ", id, JobStatusName(status).c_str(), secs);
      ProgressLine::Draw(head + message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  if (tty) ProgressLine::Clear();
  line.reset();
  PrintJobStatus(status, message);
  return status == JobStatusCode(JobStatus::Finished) ? kExitOk : kExitNo;
}

// job start external|bespoke, job status|cancel|wait.
void AddJobCommands(Commands& cmd) {
  struct Args {
    std::string data, alias, login, request, password_file, class_name, connection_string, kind;
    int32_t id = 0;
    int interval_ms = 200;
  };
  Args& a = cmd.Keep<Args>();
  const Options& o = cmd.o;

  auto* job = cmd.app.add_subcommand("job", "server-side data jobs");
  job->require_subcommand(1);
  auto* job_start = job->add_subcommand("start", "start a job and print its identifier");
  job_start->require_subcommand(1);
  auto* start_ext = job_start->add_subcommand(
      "external", "external job (password from --password-file or $KDX_JOB_PASSWORD)");
  start_ext->add_option("DATA", a.data, "destination data name")->required();
  start_ext->add_option("ALIAS", a.alias, "source: a data name or a postgresql:// URI")->required();
  start_ext->add_option("LOGIN", a.login, "login on the source")->required();
  start_ext->add_option("REQUEST", a.request, "data request, e.g. \"INTO t SELECT ...\"")
      ->required();
  start_ext->add_option("--password-file", a.password_file, "file holding the source's password");
  cmd.On(start_ext, [&a, &o] {
    std::string password;
    if (!a.password_file.empty())
      password = ReadSecretFile(a.password_file, "password file");
    else if (const char* env = std::getenv("KDX_JOB_PASSWORD"))
      password = env;
    ConnectOrFail(o);
    std::cout << ExternalDataInit(a.data, a.alias, a.login, password, a.request) << '\n';
    return kExitOk;
  });
  auto* start_bsp =
      job_start->add_subcommand("bespoke", "bespoke job of a class the service knows");
  start_bsp->add_option("CLASS", a.class_name, "job class, e.g. SqlScript")->required();
  start_bsp->add_option("ALIAS", a.alias, "alias")->required();
  start_bsp->add_option("DATA", a.data, "data name")->required();
  start_bsp->add_option("CONNSTR", a.connection_string, "connection string")->required();
  start_bsp->add_option("REQUEST", a.request, "data request")->required();
  cmd.On(start_bsp, [&a, &o] {
    ConnectOrFail(o);
    std::cout << BespokeDataInit(a.class_name, a.alias, a.data, a.connection_string, a.request)
              << '\n';
    return kExitOk;
  });

  static const std::vector<std::string> kKinds = {"external", "bespoke"};
  auto add_kind_id = [&](CLI::App* sub) {
    sub->add_option("KIND", a.kind, "external or bespoke")->required()->check(CLI::IsMember(kKinds));
    sub->add_option("ID", a.id, "job identifier")->required();
  };
  auto* job_status = job->add_subcommand("status", "print STATUS<tab>NAME<tab>MESSAGE of a job");
  add_kind_id(job_status);
  cmd.On(job_status, [&a, &o] {
    ConnectOrFail(o);
    std::string message;
    const int32_t status = AskJobStatus(a.kind, a.id, message);
    PrintJobStatus(status, message);
    return kExitOk;
  });
  auto* job_cancel = job->add_subcommand("cancel", "cancel a job");
  add_kind_id(job_cancel);
  cmd.On(job_cancel, [&a, &o] {
    ConnectOrFail(o);
    if (a.kind == "external")
      ExternalDataCancel(a.id);
    else
      BespokeDataCancel(a.id);
    std::cout << "ok\n";
    return kExitOk;
  });
  auto* job_wait =
      job->add_subcommand("wait", "poll a job until it ends; exit 0 when it finished, 1 otherwise");
  add_kind_id(job_wait);
  job_wait->add_option("--interval-ms", a.interval_ms, "pause between polls")
      ->check(CLI::Range(10, 60000));
  cmd.On(job_wait, [&a, &o] { return WaitForJob(o, a.kind, a.id, a.interval_ms); });
}

// shell.
void AddShellCommand(Commands& cmd) {
  ShellOptions& shell_options = cmd.Keep<ShellOptions>();
  const Options& o = cmd.o;
  auto* shell = cmd.app.add_subcommand("shell", "interactive prompt: SQL and dot-commands (.help)");
  shell->add_option("DATA", shell_options.data, "data name to start on");
  shell->add_option("-f,--file", shell_options.file, "run the statements of FILE, then leave");
  shell->add_flag("--bail", shell_options.bail, "stop at the first failure");
  cmd.On(shell, [&shell_options, &o] {
    ConnectOrFail(o);
    return RunShell(shell_options);
  });
}

int Main(int argc, char** argv) {
  UseUtf8CharacterType();
  CLI::App app{"kdx: command-line client of a KDX data service"};
  app.set_version_flag("--version", "kdx " KDX_VERSION_TEXT);
  app.require_subcommand(1);
  // The global options are accepted after the command too; subcommands inherit this.
  app.fallthrough();
  Options o;
  app.add_option("--url", o.url,
                 "target URL of the service (default: $KDX_URL, else http://localhost:8000/BIN)")
      ->envname("KDX_URL");
  app.add_option("--key-file", o.key_file,
                 "file holding the key text shared with the service (else $KDX_KEY_TEXT)");
  app.add_option("--key-number", o.key_number,
                 "the number under which the service holds that key, 0 to 65535 (default: "
                 "$KDX_KEY_NUMBER, else 0, the service's default key)")
      ->envname("KDX_KEY_NUMBER")
      ->check(CLI::Range(0, 65535));
  app.add_option("--timeout-ms", o.timeout_ms, "time-out of each call in milliseconds")
      ->check(AtLeast(1));
  app.add_option("--cipher", o.cipher,
                 "envelope cipher: blowfish (version 1, every service) or aes-256-gcm "
                 "(version 2)")
      ->check(CLI::IsMember({"blowfish", "aes-256-gcm"}));
  app.add_flag("-q,--quiet", o.quiet, "no progress lines on standard error");

  // The order of the families is the order of the commands in --help.
  Commands cmd{app, o, {}, {}};
  AddStatementCommands(cmd);
  AddCatalogueCommands(cmd);
  AddBlobCommands(cmd);
  AddPumpCommand(cmd);
  AddJobCommands(cmd);
  AddShellCommand(cmd);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) {
      const std::string unknown =
          UnknownCommand(app, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
      if (!unknown.empty()) {
        std::cerr << unknown << std::endl;
        return kExitUsage;
      }
    }
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  int rc;
  try {
    rc = cmd.action ? cmd.action() : kExitUsage;
  } catch (...) {
    rc = ReportException();
  }
  std::cout.flush();
  Disconnect();
  return rc;
}

// Flushes standard output (`out`). When it could not be written, says so with the system's
// reason and answers kExitOutput, or `rc` when the command had failed already; else
// answers `rc`.
int CheckOutput(int rc, const DescriptorBuffer& out) {
  std::cout.flush();
  if (out.error() == 0) return rc;
  std::cerr << "kdx: cannot write the output: " << std::strerror(out.error()) << std::endl;
  return rc == kExitOk ? kExitOutput : rc;
}

}  // namespace kdx::cli

int main(int argc, char** argv) {
  // Standard output goes through a buffer that keeps the first write error.
  kdx::cli::DescriptorBuffer out(STDOUT_FILENO);
  std::streambuf* const saved = std::cout.rdbuf(&out);
  const int rc = kdx::cli::CheckOutput(kdx::cli::Main(argc, argv), out);
  std::cout.rdbuf(saved);
  return rc;
}
