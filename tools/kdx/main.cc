// kdx: the command-line client of KDXServiceIF, written on the public API alone.
//
//   kdx [--url URL] [--key-file F] [--timeout-ms N] [--quiet] COMMAND ...
//
// Every command applies the settings (the key text from --key-file, else from the
// environment variable KDX_KEY_TEXT, else the library's default; never from the command
// line), connects (Connect(URL)) and runs one or a few operations. Results go to standard
// output as plain text; failures go to standard error as the library's exact text, with
// an exit code per exception class (see kExit* below and docs/cli.md).
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kdx/KDXServiceIF.h"
#include "output.h"
#include "progress.h"
#include "shell.h"

#ifndef KDX_VERSION_TEXT
#define KDX_VERSION_TEXT "unknown"
#endif

namespace kdx::cli {
namespace {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitNo = 1;  // a negative answer: false, an unconfirmed connection, a failed job
constexpr int kExitUsage = 2;
constexpr int kExitGeneral = 3;    // kdx::Exception
constexpr int kExitTransport = 4;  // kdx::TransportException
constexpr int kExitServer = 5;     // kdx::ServerException
constexpr int kExitFile = 6;       // kdx::FileException
constexpr int kExitDecode = 7;     // kdx::DecodeException
constexpr int kExitInternal = 8;   // anything else

// A negative answer that is not an exception of the library (exit code 1).
struct Negative : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string url;
  std::string key_file;
  int64_t timeout_ms = 0;
  bool quiet = false;
};

// Reads a secret from a file: the whole file less trailing line ends and blanks. The
// secret never appears in an error text.
std::string ReadSecretFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw FileException(std::string("Cannot open ") + what + " \"" + path + "\". " +
                        std::strerror(errno));
  }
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
  if (o.timeout_ms > 0) s.timeout_ms = o.timeout_ms;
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

// The reference service's job status codes; other services may answer other values.
std::string JobStatusName(int32_t status) {
  switch (status) {
    case 0:
      return "queued";
    case 1:
      return "running";
    case 2:
      return "finished";
    case 3:
      return "failed";
    case 4:
      return "cancelled";
    case -1:
      return "unknown";
    default:
      return "status";
  }
}

bool JobDone(int32_t status) { return status != 0 && status != 1; }

int32_t JobStatus(const std::string& kind, int32_t id, std::string& message) {
  WideString text;
  const int32_t status =
      kind == "external" ? ExternalDataStatus(id, text) : BespokeDataStatus(id, text);
  message = Variant(text).ToString();  // UTF-16 to UTF-8
  return status;
}

void PrintJobStatus(int32_t status, const std::string& message) {
  std::cout << status << '\t' << JobStatusName(status) << '\t' << message << '\n';
}

}  // namespace

int ReportException() {
  auto say = [](const char* text) {
    std::cout.flush();
    std::cerr << text << std::endl;
  };
  try {
    throw;
  } catch (const ServerException& e) {
    say(e.what());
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

int Main(int argc, char** argv) {
  CLI::App app{"kdx: command-line client of a KDX data service"};
  app.set_version_flag("--version", KDX_VERSION_TEXT);
  app.require_subcommand(1);
  Options o;
  app.add_option("--url", o.url,
                 "target URL of the service (default: $KDX_URL, else http://localhost:8000/BIN)")
      ->envname("KDX_URL");
  app.add_option("--key-file", o.key_file,
                 "file holding the key text shared with the service (else $KDX_KEY_TEXT)");
  app.add_option("--timeout-ms", o.timeout_ms, "time-out of each call in milliseconds")
      ->check(CLI::PositiveNumber);
  app.add_flag("-q,--quiet", o.quiet, "no progress lines on standard error");

  // The command's work; set by the subcommand that was parsed.
  std::function<int()> action;
  auto on = [&action](CLI::App* sub, std::function<int()> work) {
    sub->callback([&action, work] { action = work; });
  };

  std::string data, data2, sql, name, table, file, format = "table", kind;
  int32_t limit = 0, id = 0;
  bool binary = false, typed = false, integer = false;

  auto* connect = app.add_subcommand("connect", "check the connection to the service");
  on(connect, [&] {
    ConnectOrFail(o);
    std::cout << "connected to " << TargetOf(o) << '\n';
    return kExitOk;
  });

  auto* query = app.add_subcommand("query", "run a query and print its rows");
  query->add_option("DATA", data, "data name")->required();
  query->add_option("SQL", sql, "query text")->required();
  auto* limit_opt = query->add_option("--limit", limit, "at most N rows (GetLimitedDataset)")
                        ->check(CLI::NonNegativeNumber);
  query->add_option("--format", format, "table, csv or json")
      ->check(CLI::IsMember({"table", "csv", "json"}));
  on(query, [&] {
    Format f = Format::kTable;
    ParseFormat(format, f);
    ConnectOrFail(o);
    ClientDataSet ds;
    if (limit_opt->count())
      GetLimitedDataset(data, sql, ds, limit);
    else
      GetDataset(data, sql, ds);
    WriteDataset(std::cout, ds, f);
    return kExitOk;
  });

  auto* exec = app.add_subcommand("exec", "execute a statement (ExecSQL)");
  exec->add_option("DATA", data, "data name")->required();
  exec->add_option("SQL", sql, "statement")->required();
  on(exec, [&] {
    ConnectOrFail(o);
    ExecSQL(data, sql);
    std::cout << "ok\n";
    return kExitOk;
  });

  auto* test = app.add_subcommand("test", "test a statement (TestSQL); exit 0 when it passes");
  test->add_option("DATA", data, "data name")->required();
  test->add_option("SQL", sql, "statement")->required();
  on(test, [&] {
    ConnectOrFail(o);
    const bool ok = TestSQL(data, sql);
    std::cout << (ok ? "true" : "false") << '\n';
    return ok ? kExitOk : kExitNo;
  });

  auto* value = app.add_subcommand("value", "print the single value of a query");
  value->add_option("DATA", data, "data name")->required();
  value->add_option("SQL", sql, "query text")->required();
  value->add_flag("--type", typed, "print the value's type before it (TYPE<tab>VALUE)");
  value->add_flag("--integer", integer, "ask for an integer (GetIntegerFromSQL)");
  on(value, [&] {
    ConnectOrFail(o);
    if (integer) {
      std::cout << (typed ? "Int32\t" : "") << GetIntegerFromSQL(data, sql) << '\n';
      return kExitOk;
    }
    const Variant v = GetValueFromSQL(data, sql);
    if (typed) std::cout << VariantTypeName(v.Type()) << '\t';
    std::cout << (v.IsNull() ? "NULL" : v.ToString()) << '\n';
    return kExitOk;
  });

  auto* exists = app.add_subcommand("exists", "whether a table exists; exit 0 when it does");
  exists->add_option("DATA", data, "data name")->required();
  exists->add_option("TABLE", table, "table name")->required();
  on(exists, [&] {
    ConnectOrFail(o);
    const bool ok = TableExists(data, table);
    std::cout << (ok ? "true" : "false") << '\n';
    return ok ? kExitOk : kExitNo;
  });

  auto* dbs = app.add_subcommand("dbs", "list the data names the service offers");
  on(dbs, [&] {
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
    auto* sub = app.add_subcommand(lc.name, lc.help);
    sub->add_option("DATA", data, "data name")->required();
    on(sub, [&, fn = lc.fn] {
      ConnectOrFail(o);
      StringList names;
      fn(data, names);
      WriteList(std::cout, names);
      return kExitOk;
    });
  }

  auto* proc_text = app.add_subcommand("proc-text", "print a stored procedure's text");
  proc_text->add_option("DATA", data, "data name")->required();
  proc_text->add_option("NAME", name, "procedure name")->required();
  on(proc_text, [&] {
    ConnectOrFail(o);
    const std::string text = GetStoredProcText(data, name);
    std::cout << text << (text.empty() || text.back() != '\n' ? "\n" : "");
    return kExitOk;
  });

  auto* catalog = app.add_subcommand("catalog", "print the catalogue name of a data name");
  catalog->add_option("DATA", data, "data name")->required();
  on(catalog, [&] {
    ConnectOrFail(o);
    std::cout << GetMSCatalogName(data) << '\n';
    return kExitOk;
  });

  // blob get|put
  auto* blob = app.add_subcommand("blob", "large fields to and from files");
  blob->require_subcommand(1);
  std::string ref_field, ref_value, content_field;
  auto* blob_get = blob->add_subcommand("get", "read a field of one row into FILE");
  blob_get->add_option("DATA", data, "data name")->required();
  blob_get->add_option("TABLE", table, "table name")->required();
  blob_get->add_option("REF_FIELD", ref_field, "field that identifies the row")->required();
  blob_get->add_option("REF_VALUE", ref_value, "its value")->required();
  blob_get->add_option("CONTENT_FIELD", content_field, "field to read")->required();
  blob_get->add_option("FILE", file, "file to write (created or truncated)")->required();
  blob_get->add_flag("--binary", binary, "binary field (ReadBinaryBlobToFile)");
  on(blob_get, [&] {
    ConnectOrFail(o);
    TransferProgress progress(TransferProgress::Direction::kDownload, file, StderrIsTerminal(o));
    const bool ok =
        binary ? ReadBinaryBlobToFile(data, table, ref_field, ref_value, content_field, file)
               : ReadTextBlobToFile(data, table, ref_field, ref_value, content_field, file);
    progress.Finish();
    if (!ok) throw Negative("The field was not read completely");
    std::cout << "received " << FileSize(file) << " bytes into " << file << '\n';
    return kExitOk;
  });
  auto* blob_put = blob->add_subcommand("put", "write FILE into a field of one row");
  blob_put->add_option("DATA", data, "data name")->required();
  blob_put->add_option("TABLE", table, "table name")->required();
  blob_put->add_option("KEY_FIELD", ref_field, "field that identifies the row")->required();
  blob_put->add_option("KEY_VALUE", ref_value, "its value")->required();
  blob_put->add_option("CONTENT_FIELD", content_field, "field to write")->required();
  blob_put->add_option("FILE", file, "file to send")->required();
  blob_put->add_flag("--binary", binary, "binary field (WriteBinaryBlobFromFile)");
  on(blob_put, [&] {
    ConnectOrFail(o);
    TransferProgress progress(TransferProgress::Direction::kUpload, file, StderrIsTerminal(o));
    const bool ok =
        binary ? WriteBinaryBlobFromFile(data, table, ref_field, ref_value, content_field, file)
               : WriteTextBlobFromFile(data, table, ref_field, ref_value, content_field, file);
    progress.Finish();
    if (!ok)
      throw Negative("Nothing was stored: the file is empty or the service refused the upload");
    std::cout << "sent " << FileSize(file) << " bytes from " << file << '\n';
    return kExitOk;
  });

  auto* pump =
      app.add_subcommand("pump", "have the service copy rows from one data name into another");
  std::vector<std::string> source_fields, dest_fields;
  pump->add_option("SOURCE", data, "source data name")->required();
  pump->add_option("DEST", data2, "destination data name")->required();
  pump->add_option("SQL", sql, "query on the source")->required();
  pump->add_option("DEST_TABLE", table, "destination table")->required();
  pump->add_option("--source-fields", source_fields, "source columns, comma-separated")
      ->delimiter(',');
  pump->add_option("--dest-fields", dest_fields, "destination columns, comma-separated")
      ->delimiter(',');
  pump->add_option("--limit", limit, "at most N rows (0: all, on the reference service)");
  on(pump, [&] {
    ConnectOrFail(o);
    PumpData(data, data2, sql, table, source_fields, dest_fields, limit);
    std::cout << "ok\n";
    return kExitOk;
  });

  // job start|status|cancel|wait
  auto* job = app.add_subcommand("job", "server-side data jobs");
  job->require_subcommand(1);
  auto* job_start = job->add_subcommand("start", "start a job and print its identifier");
  job_start->require_subcommand(1);
  std::string alias, login, request, password_file, class_name, connection_string;
  auto* start_ext = job_start->add_subcommand(
      "external", "external job (password from --password-file or $KDX_JOB_PASSWORD)");
  start_ext->add_option("DATA", data, "destination data name")->required();
  start_ext->add_option("ALIAS", alias, "source: a data name or a postgresql:// URI")->required();
  start_ext->add_option("LOGIN", login, "login on the source")->required();
  start_ext->add_option("REQUEST", request, "data request, e.g. \"INTO t SELECT ...\"")->required();
  start_ext->add_option("--password-file", password_file, "file holding the source's password");
  on(start_ext, [&] {
    std::string password;
    if (!password_file.empty())
      password = ReadSecretFile(password_file, "password file");
    else if (const char* env = std::getenv("KDX_JOB_PASSWORD"))
      password = env;
    ConnectOrFail(o);
    std::cout << ExternalDataInit(data, alias, login, password, request) << '\n';
    return kExitOk;
  });
  auto* start_bsp =
      job_start->add_subcommand("bespoke", "bespoke job of a class the service knows");
  start_bsp->add_option("CLASS", class_name, "job class, e.g. SqlScript")->required();
  start_bsp->add_option("ALIAS", alias, "alias")->required();
  start_bsp->add_option("DATA", data, "data name")->required();
  start_bsp->add_option("CONNSTR", connection_string, "connection string")->required();
  start_bsp->add_option("REQUEST", request, "data request")->required();
  on(start_bsp, [&] {
    ConnectOrFail(o);
    std::cout << BespokeDataInit(class_name, alias, data, connection_string, request) << '\n';
    return kExitOk;
  });
  const std::vector<std::string> kinds = {"external", "bespoke"};
  auto add_kind_id = [&](CLI::App* sub) {
    sub->add_option("KIND", kind, "external or bespoke")->required()->check(CLI::IsMember(kinds));
    sub->add_option("ID", id, "job identifier")->required();
  };
  auto* job_status = job->add_subcommand("status", "print STATUS<tab>NAME<tab>MESSAGE of a job");
  add_kind_id(job_status);
  on(job_status, [&] {
    ConnectOrFail(o);
    std::string message;
    const int32_t status = JobStatus(kind, id, message);
    PrintJobStatus(status, message);
    return kExitOk;
  });
  auto* job_cancel = job->add_subcommand("cancel", "cancel a job");
  add_kind_id(job_cancel);
  on(job_cancel, [&] {
    ConnectOrFail(o);
    if (kind == "external")
      ExternalDataCancel(id);
    else
      BespokeDataCancel(id);
    std::cout << "ok\n";
    return kExitOk;
  });
  int interval_ms = 200;
  auto* job_wait =
      job->add_subcommand("wait", "poll a job until it ends; exit 0 when it finished, 1 otherwise");
  add_kind_id(job_wait);
  job_wait->add_option("--interval-ms", interval_ms, "pause between polls")
      ->check(CLI::Range(10, 60000));
  on(job_wait, [&] {
    ConnectOrFail(o);
    const bool tty = StderrIsTerminal(o);
    const auto start = std::chrono::steady_clock::now();
    std::string message;
    int32_t status;
    while (true) {
      status = JobStatus(kind, id, message);
      if (JobDone(status)) break;
      if (tty) {
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "\r\033[Kjob %d %s %.1fs %s", id, JobStatusName(status).c_str(), secs,
                     message.c_str());
        std::fflush(stderr);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    if (tty) std::fputs("\r\033[K", stderr);
    PrintJobStatus(status, message);
    return status == 2 ? kExitOk : kExitNo;
  });

  auto* shell = app.add_subcommand("shell", "interactive prompt: SQL and dot-commands (.help)");
  shell->add_option("DATA", data, "data name to start on");
  on(shell, [&] {
    ConnectOrFail(o);
    return RunShell(data);
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  int rc;
  try {
    rc = action ? action() : kExitUsage;
  } catch (...) {
    rc = ReportException();
  }
  std::cout.flush();
  Disconnect();
  return rc;
}

}  // namespace kdx::cli

int main(int argc, char** argv) { return kdx::cli::Main(argc, argv); }
