#include "shell.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "completion.h"
#include "describe.h"
#include "import.h"
#include "kdx/KDXServiceIF.h"
#include "kdx/transaction.h"
#include "output.h"
#include "pager.h"
#include "params.h"
#include "progress.h"
#include "sql_scanner.h"

namespace kdx::cli {
namespace {

constexpr int kExitNo = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFile = 6;
constexpr int kExitInternal = 8;
constexpr int kExitOutput = 9;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it
constexpr int kMaxReadDepth = 16;      // .read inside .read, as far as this
constexpr int kHistoryLines = 1000;
constexpr int kExitGeneral = 3;
// A call found its transaction lost (and said so); reported as kExitGeneral.
constexpr int kExitTransactionLost = 64;

// What GetDataset raises for a statement that ran and yielded no columns.
constexpr const char* kNoColumns = "Cannot create a dataset without field definitions";

// SIGINT: noted here and written to a pipe, so that the prompt's select() and the call's
// watcher thread (Shell::Call) both wake.
volatile sig_atomic_t g_interrupted = 0;
int g_wake[2] = {-1, -1};

void OnInterrupt(int) {
  const int saved = errno;
  g_interrupted = 1;
  if (g_wake[1] >= 0) (void)!::write(g_wake[1], "", 1);
  errno = saved;
}

void DrainWake() {
  char buffer[64];
  while (::read(g_wake[0], buffer, sizeof buffer) > 0) {
  }
}

// The line libedit handed over (or its end of input), read by the prompt loop.
std::optional<std::string> g_line;
bool g_end_of_input = false;

void OnLine(char* line) {
  if (!line) {
    g_end_of_input = true;
  } else {
    g_line = line;
    std::free(line);
  }
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether `sql` may yield rows, judged by its words: such statements are tried as a fetch.
// A statement that ran as a fetch and yielded no columns prints "ok" without a count.
bool MayYieldRows(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string& first = words.front();
  const bool returning = std::find(words.begin(), words.end(), "returning") != words.end();
  if (returning) return true;
  if (first == "with") {
    // WITH ... INSERT/UPDATE/DELETE without RETURNING changes rows and yields none.
    for (const char* verb : {"insert", "update", "delete", "merge"})
      if (std::find(words.begin(), words.end(), verb) != words.end()) return false;
    return true;
  }
  for (const char* verb : {"select", "values", "pragma", "explain", "show", "table"})
    if (first == verb) return true;
  return false;
}

// What a statement does to the shell's transaction, judged by its words: BEGIN [WORK |
// TRANSACTION ...] and START TRANSACTION open one; COMMIT and END [WORK | TRANSACTION]
// commit it; ROLLBACK and ABORT [WORK | TRANSACTION] roll it back. ROLLBACK TO, COMMIT
// PREPARED and the like are statements like any other.
enum class TxWord { kNone, kBegin, kCommit, kRollback };

TxWord TxWordOf(const std::vector<std::string>& words) {
  if (words.empty()) return TxWord::kNone;
  const std::string& first = words.front();
  auto only_noise = [&] {
    for (size_t i = 1; i < words.size(); ++i)
      if (words[i] != "work" && words[i] != "transaction") return false;
    return true;
  };
  if (first == "begin") return TxWord::kBegin;
  if (first == "start" && words.size() >= 2 && words[1] == "transaction") return TxWord::kBegin;
  if ((first == "commit" || first == "end") && only_noise()) return TxWord::kCommit;
  if ((first == "rollback" || first == "abort") && only_noise()) return TxWord::kRollback;
  return TxWord::kNone;
}

const char kHelp[] =
    "Statements end with \";\" and may span lines; they run on the current data name.\n"
    "A statement that yields rows prints them; any other prints ok and the rows it changed.\n"
    "Each statement is one call and its own transaction, until begin (or start\n"
    "transaction) opens one across statements: the prompt shows * then, and commit (end)\n"
    "or rollback ends it. Ctrl-C cancels a call.\n"
    ".tables [DATA]         tables of DATA (default: the current data name)\n"
    ".views [DATA]          views\n"
    ".procs [DATA]          stored procedures\n"
    ".schema [TABLE]        the CREATE statements of TABLE, or of every table and view\n"
    ".describe TABLE        columns (type, nullable, default, primary key) and indexes\n"
    ".indexes [TABLE]       the indexes of TABLE, or of every table\n"
    ".import FILE TABLE     the rows of a CSV file (header line naming the columns) into\n"
    "                       TABLE, in one transaction: all of them or none\n"
    ".dbs                   data names the service offers\n"
    ".use DATA              make DATA the current data name\n"
    ".mode MODE             table, csv, json, line or markdown\n"
    ".headers on|off        header lines of table, csv and markdown\n"
    ".nullvalue TEXT        how null shows (table, csv, line, markdown)\n"
    ".timer on|off          the time each statement took\n"
    ".changes on|off        the rows a statement changed, after ok\n"
    ".bail on|off           stop at the first failure\n"
    ".pager on|off          results taller than the terminal through $KDX_PAGER, $PAGER\n"
    "                       or less -SFRX (on)\n"
    ".maxwidth N            cut table cells to N columns, with an ellipsis (0: never;\n"
    "                       default: the terminal's width)\n"
    ".output [FILE]         results into FILE (emptied first); no FILE: the terminal\n"
    ".once FILE             the next command's results into FILE\n"
    ".read FILE             run the statements of FILE\n"
    ".bind [VALUE ...]      bind VALUEs to $1, $2, ... of the next statement only (no\n"
    "                       VALUE: bind none). A VALUE is null, int:N, real:X, text:T,\n"
    "                       bool:B, date:YYYY-MM-DD, datetime:YYYY-MM-DD HH:MM:SS[.ffffff],\n"
    "                       decimal:D or hex:HH..., else text as it is; quote a VALUE\n"
    "                       with blanks ('...' or \"...\")\n"
    ".help                  this text\n"
    ".quit                  leave (also .exit, Ctrl-D or end of input)\n";

class Shell {
 public:
  explicit Shell(const ShellOptions& o) : o_(o), data_(o.data), bail_(o.bail) {}

  int Run() {
    if (::pipe(g_wake) != 0) {
      std::cerr << "kdx: cannot create a pipe: " << std::strerror(errno) << '\n';
      return kExitInternal;
    }
    for (int fd : g_wake) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction sa {};
    sa.sa_handler = &OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked wait or read returns EINTR
    struct sigaction saved {};
    ::sigaction(SIGINT, &sa, &saved);

    if (!o_.file.empty()) {
      ReadFile(o_.file);
    } else if (::isatty(STDIN_FILENO)) {
      interactive_ = true;
      RunTerminal();
    } else {
      RunStream(std::cin);
    }
    // Nothing is committed that the input did not commit.
    if (tx_) RollBackOpen("The open transaction was rolled back: the shell ended before commit");
    ::sigaction(SIGINT, &saved, nullptr);
    CloseOutput();
    for (int& fd : g_wake) ::close(fd), fd = -1;
    if (interrupted_ && !interactive_) return kExitInterrupted;
    return status_;
  }

 private:
  // ---- input

  void RunTerminal() {
    LoadHistory();
    StatementScanner scanner;
    rl_catch_signals = 0;  // SIGINT is this shell's (OnInterrupt)
    InstallCompletion(&FetchNames, [this] { return data_; });
    std::string statement;  // the lines of the unfinished statement, for the history
    bool installed = false;
    while (!quit_) {
      if (!installed) {
        prompt_ = "kdx" + (data_.empty() ? "" : " " + data_) + (tx_ ? "*" : "") + "> ";
        if (scanner.Pending()) prompt_ = std::string(prompt_.size() - 5, ' ') + "...> ";
        rl_callback_handler_install(prompt_.c_str(), &OnLine);
        installed = true;
      }
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(STDIN_FILENO, &fds);
      FD_SET(g_wake[0], &fds);
      const int ready = ::select(std::max(STDIN_FILENO, g_wake[0]) + 1, &fds, nullptr, nullptr,
                                 nullptr);
      if (g_interrupted || (ready > 0 && FD_ISSET(g_wake[0], &fds))) {
        // Ctrl-C at the prompt: the line and any unfinished statement are dropped.
        DrainWake();
        g_interrupted = 0;
        rl_replace_line("", 0);
        rl_callback_handler_remove();
        installed = false;
        std::cout << std::endl;
        scanner.Clear();
        statement.clear();
        continue;
      }
      if (ready <= 0 || !FD_ISSET(STDIN_FILENO, &fds)) continue;
      rl_callback_read_char();
      if (g_end_of_input) {
        rl_callback_handler_remove();
        std::cout << std::endl;
        break;
      }
      if (!g_line) continue;
      rl_callback_handler_remove();
      installed = false;
      const std::string line = std::move(*g_line);
      g_line.reset();
      // The history holds whole statements (their lines joined), and dot-commands; each is
      // kept before it runs, so that a shell killed during a call keeps it.
      const std::string trimmed = Trim(line);
      if (!scanner.Pending() && (trimmed.empty() || trimmed[0] == '.' || trimmed[0] == '\\')) {
        AddHistory(line);
      } else {
        statement += (statement.empty() ? "" : "\n") + line;
        StatementScanner probe = scanner;
        std::vector<std::string> ignored;
        probe.Feed(line + "\n", ignored);
        if (!probe.Pending()) {
          AddHistory(statement);
          statement.clear();
        }
      }
      Line(line, scanner);
      interrupted_ = false;
    }
  }

  // `name`: the file read (-f, .read), whose failures then name it and the line of their
  // statement; empty for standard input.
  void RunStream(std::istream& in, const std::string& name = {}) {
    StatementScanner scanner;
    std::string line;
    const Source saved = source_;
    source_ = Source{name, 0, 0};
    while (!quit_ && !interrupted_ && std::getline(in, line)) {
      ++source_.line;
      Line(line, scanner);
    }
    if (g_interrupted) interrupted_ = true;  // Ctrl-C while reading (EINTR)
    const std::string rest = scanner.TakeRest();
    if (!rest.empty() && !quit_ && !interrupted_) {
      source_.statement_line = source_.start;
      Statement(rest);
    }
    source_ = saved;
  }

  // "FILE:LINE: " for a failure of the statement or command at hand in a file; "" else.
  std::string Where() const {
    if (source_.name.empty()) return {};
    return Printable(source_.name) + ":" + std::to_string(source_.statement_line) + ": ";
  }

  void ReadFile(const std::string& path) {
    if (depth_ >= kMaxReadDepth) {
      std::cerr << ".read: files nested deeper than " << kMaxReadDepth << '\n';
      return Fail(kExitUsage);
    }
    std::ifstream in(path);
    if (!in) {
      std::cerr << "Cannot open \"" << Printable(path) << "\". " << std::strerror(errno) << '\n';
      return Fail(kExitFile);
    }
    ++depth_;
    RunStream(in, path);
    --depth_;
  }

  // One line of input: a dot-command when no statement is unfinished, else SQL text.
  void Line(const std::string& line, StatementScanner& scanner) {
    const std::string trimmed = Trim(line);
    source_.statement_line = source_.line;
    if (!scanner.Pending() && !trimmed.empty() && trimmed[0] == '.') return Dot(trimmed);
    if (!scanner.Pending() && !trimmed.empty() && trimmed[0] == '\\') {
      // psql's backslash commands would otherwise begin a statement and swallow the lines
      // that follow.
      std::cerr << Where() << BackslashHint(trimmed) << '\n';
      return Fail(kExitUsage);
    }
    // Where each statement begins: the first completed here began on the line where the
    // text went pending (this one when nothing was), the others on this line.
    const bool was_pending = scanner.Pending();
    std::vector<std::string> statements;
    scanner.Feed(line + "\n", statements);
    for (size_t i = 0; i < statements.size(); ++i) {
      if (quit_ || interrupted_) break;
      source_.statement_line = i == 0 && was_pending ? source_.start : source_.line;
      Statement(statements[i]);
    }
    if (scanner.Pending() && (!was_pending || !statements.empty())) source_.start = source_.line;
  }

  void LoadHistory() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return;
    history_ = std::string(home) + "/.kdx_history";
    using_history();
    stifle_history(kHistoryLines);
    read_history(history_.c_str());
  }

  // Every line goes to the history file at once, so that a shell that is killed keeps it.
  // The file is the user's alone: statements may hold secrets.
  void AddHistory(const std::string& line) {
    if (Trim(line).empty()) return;
    add_history(line.c_str());
    if (history_.empty()) return;
    const mode_t old_mask = ::umask(077);
    write_history(history_.c_str());
    ::umask(old_mask);
  }

  // ---- calls

  void Fail(int code) {
    status_ = code;
    if (bail_) quit_ = true;
    // A script (a file, a pipe) or bail never goes on inside a transaction after a failure:
    // what it meant to commit together did not all happen.
    if (tx_ && (bail_ || !interactive_)) {
      RollBackOpen("The open transaction was rolled back after the failure");
      quit_ = true;
    }
  }

  // ---- the transaction

  // Rolls back the open transaction and says so (`said`); a failure to reach the service
  // leaves it to the service's idle limit.
  void RollBackOpen(const char* said) {
    std::cout.flush();
    try {
      tx_->Rollback();
      std::cerr << said << '\n';
    } catch (const TransactionLostException& e) {
      std::cerr << Printable(e.what()) << '\n';
    } catch (const std::exception& e) {
      std::cerr << "The open transaction could not be rolled back (" << Printable(e.what())
                << "); the service rolls it back at its idle limit\n";
    }
    tx_.reset();
  }

  // BEGIN, COMMIT and ROLLBACK of the shell's transaction (kdx::Transaction, kept in tx_;
  // the statements in between run through it).
  void TxStatement(TxWord word) {
    if (word == TxWord::kBegin && tx_) {
      std::cerr << Where() << "A transaction is open already; commit or roll back first\n";
      return;
    }
    if (word != TxWord::kBegin && !tx_) {
      std::cerr << Where() << "There is no transaction open\n";
      return;
    }
    std::cout.flush();
    try {
      if (word == TxWord::kBegin) {
        tx_.emplace(BeginTransaction(data_));
      } else {
        // Ended whatever the answer (a failed commit rolls back).
        struct End {
          std::optional<kdx::Transaction>& tx;
          ~End() { tx.reset(); }
        } end{tx_};
        if (word == TxWord::kCommit) tx_->Commit();
        else tx_->Rollback();
      }
      std::cout << "ok\n";
    } catch (...) {
      std::cerr << Where();  // the failure's text follows
      const int rc = ReportException();
      tx_.reset();
      Fail(rc);
    }
    std::cout.flush();
  }

  // Runs `work` and answers its exit code. Ctrl-C during the call cancels it: the signal
  // handler only writes to the wake pipe (kdx::Cancel takes a lock, which a handler may
  // not), and a watcher thread that waits on that pipe for the time of the call turns the
  // byte into kdx::Cancel(). The library then abandons the transfer (the service sees its
  // connection close and stops the statement) and the call raises CancelledException.
  // SIGINT is blocked on this thread meanwhile, so that it reaches the watcher and never
  // interrupts the transfer's own waits.
  int Call(const std::function<int()>& work) {
    g_interrupted = 0;
    DrainWake();
    sigset_t block, saved_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &block, &saved_mask);
    std::atomic<bool> done{false};
    std::thread watcher([&done] {
      sigset_t unblock;
      sigemptyset(&unblock);
      sigaddset(&unblock, SIGINT);
      ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
      pollfd wake{g_wake[0], POLLIN, 0};
      // A Ctrl-C that comes before the call is under way finds nothing to cancel: the
      // cancel is tried again every few milliseconds until the call ends.
      while (!done.load()) {
        if (::poll(&wake, 1, g_interrupted ? 20 : -1) < 0 && errno != EINTR) return;
        DrainWake();
        if (g_interrupted && !done.load()) Cancel();
      }
    });
    int rc;
    bool cancelled = false;
    try {
      rc = work();
    } catch (const CancelledException&) {
      cancelled = true;
      rc = kExitInterrupted;
    } catch (...) {
      rc = ReportException();
    }
    done = true;
    (void)!::write(g_wake[1], "", 1);
    watcher.join();
    DrainWake();  // the byte that woke the watcher, should it have ended without reading it
    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);  // a SIGINT held back arrives now
    std::cout.flush();
    if (!std::cout && rc == 0) {
      std::cerr << "kdx: cannot write the output\n";
      rc = kExitOutput;
      std::cout.clear();  // the next statement tries again
    }
    if (cancelled || g_interrupted) {
      // A Ctrl-C that came after the call had ended cancels nothing; it still stops the
      // input that is being read.
      g_interrupted = 0;
      DrainWake();
      interrupted_ = true;
      if (cancelled) std::cerr << "Interrupted: the call was cancelled\n";
    }
    std::cerr.flush();
    return rc;
  }

  // Runs `work` through Call and records a failure.
  bool Run(const std::function<int()>& work) {
    int rc = Call(work);
    if (rc == kExitTransactionLost) {
      // The call found the transaction lost and said so.
      tx_.reset();
      rc = kExitGeneral;
    }
    if (rc != 0) Fail(rc);
    return rc == 0;
  }

  void PrintTime(std::chrono::steady_clock::time_point start) {
    if (!timer_) return;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    char text[64];
    std::snprintf(text, sizeof text, "Time: %.3f ms\n", ms);
    std::cout << text;
  }

  void Statement(const std::string& sql) {
    // Values of .bind are for this statement alone, whatever becomes of it.
    const Params params = std::move(bound_);
    bound_.clear();
    if (data_.empty()) {
      std::cerr << "No data name: start with `kdx shell DATA` or type .use DATA\n";
      return Fail(kExitUsage);
    }
    const std::vector<std::string> words = SqlWords(sql);
    if (const TxWord word = TxWordOf(words); word != TxWord::kNone) {
      if (!params.empty()) {
        std::cerr << Where() << "Values of .bind are for a statement, not for begin, commit or "
                     "rollback; they were dropped\n";
        return Fail(kExitUsage);
      }
      return TxStatement(word);
    }
    const bool rows = MayYieldRows(words);
    if (!rows) ForgetCompletionNames();  // it may have made or dropped a table
    const std::string where = Where();
    RunWithOutput([&] {
      try {
        return RunStatement(sql, params, rows);
      } catch (const TransactionLostException& e) {
        std::cout.flush();
        std::cerr << where << Printable(e.what()) << std::endl;
        return kExitTransactionLost;
      } catch (...) {
        std::cerr << where;  // the failure's text follows
        throw;
      }
    });
  }

  // One statement's call and its output (in the call's process). With `params` (.bind) the
  // statement goes through the typed-parameter calls, and is then one statement.
  int RunStatement(const std::string& sql, const Params& params, bool rows) {
    const auto start = std::chrono::steady_clock::now();
    if (rows) {
      bool columns = true;
      try {
        if (tx_) {
          // Inside the shell's transaction: the rows whole, then written.
          ClientDataSet ds;
          if (params.empty())
            tx_->GetDataset(sql, ds);
          else
            tx_->GetDataset(sql, params, ds);
          WriteDataset(std::cout, ds, format_, Options());
        } else if (RowStreamWriter::Streams(format_)) {
          // Rows are written as they arrive; the table forms need every row first.
          WriteRowsAsTheyArrive(std::cout, format_, Options(), data_, sql, params);
        } else {
          RowCountLine count(::isatty(STDERR_FILENO));
          WriteAlignedAsRowsArrive(std::cout, format_, Options(), data_, sql, params,
                                   [&count](int64_t n) { count.Update(n); });
        }
      } catch (const TransactionLostException&) {
        throw;
      } catch (const Exception& e) {
        if (std::strcmp(e.what(), kNoColumns) != 0) throw;
        columns = false;  // it ran, and yields nothing to show
      }
      if (!columns) std::cout << "ok\n";
    } else {
      int64_t n;
      if (params.empty())
        n = tx_ ? tx_->ExecSQLRowCount(sql) : ExecSQLRowCount(data_, sql);
      else
        n = tx_ ? tx_->ExecSQLRowCount(sql, params) : ExecSQLRowCount(data_, sql, params);
      std::cout << "ok";
      if (changes_) std::cout << " (" << n << (n == 1 ? " row changed)" : " rows changed)");
      std::cout << '\n';
    }
    PrintTime(start);
    return 0;
  }

  // ---- dot-commands

  bool Usage(const std::string& text) {
    std::cerr << Where() << "Usage: " << text << '\n';
    Fail(kExitUsage);
    return false;
  }

  // "on" or "off" into `flag`; false (after a usage message) for anything else.
  bool Switch(const std::string& cmd, const std::string& arg, bool& flag) {
    if (arg == "on" || arg == "off") {
      flag = arg == "on";
      return true;
    }
    return Usage(cmd + " on|off");
  }

  void Dot(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == ".quit" || cmd == ".exit") {
      quit_ = true;
    } else if (cmd == ".help") {
      std::cout << kHelp;
    } else if (cmd == ".use") {
      if (arg.empty()) return (void)Usage(".use DATA");
      if (tx_) {
        std::cerr << Where() << "A transaction is open on " << Printable(data_)
                  << "; commit or roll back before .use\n";
        return Fail(kExitUsage);
      }
      // The name must be one the service offers.
      const bool known = Run([&arg] {
        StringList names;
        GetDBNames(names);
        for (const std::string& name : names)
          if (SameName(name, arg)) return 0;
        std::cerr << "Unknown data name \"" << Printable(arg) << "\"; .dbs lists them\n";
        return kExitNo;
      });
      if (known) data_ = arg;
    } else if (cmd == ".dbs") {
      RunWithOutput([] {
        StringList names;
        GetDBNames(names);
        WriteList(std::cout, names);
        return 0;
      });
    } else if (cmd == ".tables" || cmd == ".views" || cmd == ".procs") {
      const std::string data = arg.empty() ? data_ : arg;
      if (data.empty()) return (void)Usage(cmd + " DATA (or .use DATA first)");
      RunWithOutput([&] {
        StringList names;
        if (cmd == ".tables")
          GetTableNames(data, names);
        else if (cmd == ".views")
          GetViewNames(data, names);
        else
          GetProcedureNames(data, names);
        WriteList(std::cout, names);
        return 0;
      });
    } else if (cmd == ".schema" || cmd == ".describe" || cmd == ".indexes") {
      Describe(cmd, arg);
    } else if (cmd == ".import") {
      Import(line);
    } else if (cmd == ".mode") {
      if (!ParseFormat(arg, format_)) Usage(".mode table|csv|json|line|markdown");
    } else if (cmd == ".headers") {
      Switch(cmd, arg, output_.headers);
    } else if (cmd == ".nullvalue") {
      // The rest of the line, blanks inside kept; no text at all restores the default.
      const size_t at = line.find_first_not_of(" \t", cmd.size());
      if (at == std::string::npos)
        output_.null_text.reset();
      else
        output_.null_text = line.substr(at);
    } else if (cmd == ".timer") {
      Switch(cmd, arg, timer_);
    } else if (cmd == ".changes") {
      Switch(cmd, arg, changes_);
    } else if (cmd == ".bail") {
      Switch(cmd, arg, bail_);
    } else if (cmd == ".pager") {
      Switch(cmd, arg, pager_);
    } else if (cmd == ".maxwidth") {
      size_t n = 0;
      const auto r = std::from_chars(arg.data(), arg.data() + arg.size(), n);
      if (arg.empty() || r.ec != std::errc() || r.ptr != arg.data() + arg.size())
        return (void)Usage(".maxwidth N (0: no limit)");
      max_width_ = n;
    } else if (cmd == ".output" || cmd == ".once") {
      const size_t at = line.find_first_not_of(" \t", cmd.size());
      Redirect(cmd, at == std::string::npos ? std::string() : Trim(line.substr(at)));
      return;
    } else if (cmd == ".bind") {
      Bind(line.substr(cmd.size()));
    } else if (cmd == ".read") {
      if (arg.empty()) return (void)Usage(".read FILE");
      ReadFile(arg);
    } else {
      std::cerr << Where() << "Unknown command " << Printable(cmd)
                << "; .help lists the commands\n";
      Fail(kExitUsage);
    }
    std::cout.flush();
  }

  // .bind VALUE ...: the values of the next statement; none clears them. A value that does
  // not parse binds nothing.
  void Bind(const std::string& rest) {
    bound_.clear();
    try {
      Params params;
      for (const std::string& word : SplitWords(rest)) params.push_back(ParseParam(word));
      bound_ = std::move(params);
    } catch (const ParamError& e) {
      std::cerr << Where() << e.what() << "; nothing is bound\n";
      Fail(kExitUsage);
    }
  }

  void Describe(const std::string& cmd, const std::string& arg) {
    if (data_.empty()) return (void)Usage(cmd + " needs a data name: .use DATA first");
    if (cmd == ".describe" && arg.empty()) return (void)Usage(".describe TABLE");
    std::optional<std::string> table;
    if (!arg.empty()) table = arg;
    RunWithOutput([&] {
      bool found = true;
      if (cmd == ".schema")
        found = WriteSchema(std::cout, data_, table);
      else if (cmd == ".describe")
        found = WriteDescription(std::cout, data_, arg, format_, Options());
      else
        WriteIndexes(std::cout, data_, table, format_, Options());
      if (found) return 0;
      std::cerr << "No table or view \"" << Printable(arg) << "\" in " << Printable(data_)
                << "; .tables lists them\n";
      return kExitNo;
    });
  }

  // .import FILE TABLE, in a transaction of its own.
  void Import(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, file, table, extra;
    in >> cmd >> file >> table >> extra;
    if (file.empty() || table.empty() || !extra.empty()) return (void)Usage(".import FILE TABLE");
    if (data_.empty()) return (void)Usage(".import needs a data name: .use DATA first");
    if (tx_) {
      std::cerr << Where() << "A transaction is open; commit or roll back before .import, "
                   "which runs in a transaction of its own\n";
      return Fail(kExitUsage);
    }
    ForgetCompletionNames();
    const std::string where = Where();
    RunWithOutput([&] {
      ImportState state;
      RowCountLine count(::isatty(STDERR_FILENO), "");
      try {
        if (!ImportCsv(data_, file, table, state, [&count](int64_t n) { count.Update(n); })) {
          count.Update(-1);
          std::cerr << where << "No table \"" << Printable(table) << "\" in "
                    << Printable(data_) << "; .tables lists them\n";
          return kExitNo;
        }
      } catch (const ImportError& e) {
        count.Update(-1);
        std::cerr << where << Printable(file) << ":" << e.line() << ": " << e.what()
                  << "\nNothing was imported\n";
        return kExitFile;
      } catch (const CancelledException&) {
        throw;
      } catch (...) {
        count.Update(-1);
        std::cerr << where;
        if (state.sending)
          std::cerr << Printable(file) << ", the rows of lines " << state.first_line << "-"
                    << state.last_line << ": ";
        const int rc = ReportException();
        std::cerr << "Nothing was imported\n";
        return rc;
      }
      count.Update(-1);
      std::cout << "ok";
      if (changes_)
        std::cout << " (" << state.rows << (state.rows == 1 ? " row imported)" : " rows imported)");
      std::cout << '\n';
      return 0;
    });
  }

  // The output options of the next command: .maxwidth, else the terminal's width when
  // the output goes to a terminal.
  OutputOptions Options() const {
    OutputOptions o = output_;
    size_t rows = 0, columns = 0;
    if (max_width_)
      o.max_width = *max_width_;
    else if (output_fd_ < 0 && TerminalSize(STDOUT_FILENO, rows, columns))
      o.max_width = columns;
    return o;
  }

  // .output FILE, .output (back to standard output), .once FILE.
  void Redirect(const std::string& cmd, const std::string& file) {
    CloseOutput();
    if (file.empty()) {
      if (cmd == ".once") Usage(".once FILE");
      return;
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::cerr << "Cannot open \"" << Printable(file) << "\". " << std::strerror(errno) << '\n';
      return Fail(kExitFile);
    }
    output_fd_ = fd;
    once_ = cmd == ".once";
  }

  void CloseOutput() {
    if (output_fd_ >= 0) ::close(output_fd_);
    output_fd_ = -1;
    once_ = false;
  }

  // Runs `work` (through Run) with its standard output sent to the .output or .once file,
  // or through the pager when it is taller than the terminal. A .once file is closed after.
  bool RunWithOutput(const std::function<int()>& work) {
    const int fd = output_fd_;
    const bool ok = Run([&] {
      size_t rows = 0, columns = 0;
      if (fd < 0 && (!pager_ || !TerminalSize(STDOUT_FILENO, rows, columns))) return work();
      CoutRedirect redirect(fd >= 0 ? fd : STDOUT_FILENO, fd >= 0 ? 0 : rows);
      int rc = work();
      if (!redirect.Finish() && rc == 0) {
        std::cerr << "kdx: cannot write the output: " << std::strerror(redirect.error())
                  << '\n';
        rc = kExitOutput;
      }
      return rc;
    });
    if (once_) CloseOutput();
    return ok;
  }

  const ShellOptions& o_;
  std::string data_;
  Format format_ = Format::kTable;
  OutputOptions output_;
  bool timer_ = false;
  bool changes_ = true;
  bool bail_ = false;
  bool interactive_ = false;
  bool quit_ = false;         // .quit, or a failure with bail on
  bool interrupted_ = false;  // a call was cancelled: the current input stops
  // The values of .bind, for the next statement.
  Params bound_;
  // The transaction begun by the input, until commit or rollback.
  std::optional<kdx::Transaction> tx_;
  int status_ = 0;
  int depth_ = 0;
  // The file being read and its line numbers: the line read last, where the unfinished
  // statement began, and where the statement at hand began.
  struct Source {
    std::string name;
    int line = 0;
    int start = 0;
    int statement_line = 0;
  };
  Source source_;
  std::string prompt_;
  std::string history_;
  bool pager_ = true;
  std::optional<size_t> max_width_;  // .maxwidth; unset: the terminal's width
  int output_fd_ = -1;               // .output or .once FILE; -1: standard output
  bool once_ = false;
};

}  // namespace

int RunShell(const ShellOptions& options) { return Shell(options).Run(); }

}  // namespace kdx::cli
