// The interactive prompt of `kdx shell`: SQL lines and dot-commands on one connection.
#ifndef KDX_TOOLS_KDX_SHELL_H_
#define KDX_TOOLS_KDX_SHELL_H_

#include <string>

namespace kdx::cli {

// Reads lines from standard input until end of input or ".quit". With a terminal on
// standard input the lines are read with libedit (line editing, in-memory history on
// the arrow keys) after a prompt "kdx DATA> "; otherwise plain lines without a prompt.
//
// A line starting with "select", "with" or "values" (any letter case) is a query whose
// result is printed as a table; any other SQL line is executed. Dot-commands: .tables
// [DATA], .views [DATA], .procs [DATA], .dbs, .use DATA, .help, .quit. A failure prints
// the library's text on standard error and the prompt goes on.
//
// Answers 0 when every line succeeded, else the exit code of the last failure. The
// caller has connected already.
int RunShell(std::string data_name);

// The exit code for the exception in flight (see main.cc); prints its text on stderr.
int ReportException();

}  // namespace kdx::cli

#endif  // KDX_TOOLS_KDX_SHELL_H_
