#include "shell.h"

#include <editline/readline.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "kdx/KDXServiceIF.h"
#include "output.h"

namespace kdx::cli {
namespace {

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string FirstWord(const std::string& s) {
  size_t e = 0;
  while (e < s.size() && std::isalpha(static_cast<unsigned char>(s[e]))) ++e;
  return Lower(s.substr(0, e));
}

bool IsQuery(const std::string& sql) {
  const std::string w = FirstWord(sql);
  return w == "select" || w == "with" || w == "values";
}

const char kHelp[] =
    "SQL lines run on the current data name: select/with/values print a table, others are "
    "executed.\n"
    ".tables [DATA]   tables of DATA (default: the current data name)\n"
    ".views [DATA]    views\n"
    ".procs [DATA]    stored procedures\n"
    ".dbs             data names the service offers\n"
    ".use DATA        make DATA the current data name\n"
    ".help            this text\n"
    ".quit            leave (also .exit or end of input)\n";

class Shell {
 public:
  explicit Shell(std::string data) : data_(std::move(data)) {}

  int Run() {
    const bool tty = ::isatty(STDIN_FILENO);
    std::string line;
    while (true) {
      if (tty) {
        const std::string prompt = "kdx" + (data_.empty() ? "" : " " + data_) + "> ";
        char* raw = ::readline(prompt.c_str());
        if (!raw) {
          std::cout << '\n';
          break;
        }
        line = raw;
        std::free(raw);
        if (!Trim(line).empty()) ::add_history(line.c_str());
      } else if (!std::getline(std::cin, line)) {
        break;
      }
      if (!Handle(Trim(line))) break;
    }
    return status_;
  }

 private:
  // False when the shell should end.
  bool Handle(const std::string& line) {
    if (line.empty()) return true;
    try {
      if (line[0] == '.') return Dot(line);
      Sql(line);
    } catch (...) {
      status_ = ReportException();
    }
    return true;
  }

  bool Dot(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == ".quit" || cmd == ".exit") return false;
    if (cmd == ".help") {
      std::cout << kHelp;
    } else if (cmd == ".use") {
      if (arg.empty()) return Usage(".use DATA");
      data_ = arg;
    } else if (cmd == ".dbs") {
      StringList names;
      GetDBNames(names);
      WriteList(std::cout, names);
    } else if (cmd == ".tables" || cmd == ".views" || cmd == ".procs") {
      const std::string data = arg.empty() ? data_ : arg;
      if (data.empty()) return Usage(cmd + " DATA (or .use DATA first)");
      StringList names;
      if (cmd == ".tables")
        GetTableNames(data, names);
      else if (cmd == ".views")
        GetViewNames(data, names);
      else
        GetProcedureNames(data, names);
      WriteList(std::cout, names);
    } else {
      std::cerr << "Unknown command " << Printable(cmd) << "; .help lists the commands\n";
      status_ = 2;
    }
    std::cout.flush();
    return true;
  }

  bool Usage(const std::string& text) {
    std::cerr << "Usage: " << text << '\n';
    status_ = 2;
    return true;
  }

  void Sql(const std::string& sql) {
    if (data_.empty()) {
      std::cerr << "No data name: start with `kdx shell DATA` or type .use DATA\n";
      status_ = 2;
      return;
    }
    if (IsQuery(sql)) {
      ClientDataSet ds;
      GetDataset(data_, sql, ds);
      WriteDataset(std::cout, ds, Format::kTable);
    } else {
      ExecSQL(data_, sql);
      std::cout << "ok\n";
    }
    std::cout.flush();
  }

  std::string data_;
  int status_ = 0;
};

}  // namespace

int RunShell(std::string data_name) { return Shell(std::move(data_name)).Run(); }

}  // namespace kdx::cli
