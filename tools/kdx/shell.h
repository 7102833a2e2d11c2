// The interactive prompt of `kdx shell`: SQL statements and dot-commands.
#ifndef KDX_TOOLS_KDX_SHELL_H_
#define KDX_TOOLS_KDX_SHELL_H_

#include <string>

namespace kdx::cli {

struct ShellOptions {
  std::string data;       // the data name to start on; may be empty
  std::string file;       // -f FILE: read the statements from FILE instead of standard input
  bool bail = false;      // --bail: stop at the first failure
};

// Reads statements and dot-commands (docs/cli.md, "The shell") from standard input or
// options.file until its end or ".quit".
//
// With a terminal on standard input: libedit line editing, history kept in ~/.kdx_history,
// the prompt "kdx DATA> " and "   ...> " while a statement goes on over lines. Ctrl-C at
// the prompt drops the line and the unfinished statement; Ctrl-C during a call cancels the
// call (the service sees its connection close and stops the statement) and returns to the
// prompt; Ctrl-D leaves. Without a terminal, or with a file, lines are read without a
// prompt, and Ctrl-C cancels the call in flight and ends the shell.
//
// Ctrl-C during a call reaches the library as kdx::Cancel() (from a watcher thread; the
// signal handler itself only writes to a pipe): the transfer is abandoned and the call
// raises kdx::CancelledException, which prints "Interrupted: the call was cancelled".
//
// Answers 0 when everything succeeded, else the exit code of the last failure (130 for an
// interrupted call); with bail, the code of the first failure. The caller has connected
// the library-wide session (Connect), which every call uses: a wrong URL or key fails
// before the first prompt.
int RunShell(const ShellOptions& options);

// The exit code for the exception in flight (see main.cc); prints its text on stderr.
int ReportException();

}  // namespace kdx::cli

#endif  // KDX_TOOLS_KDX_SHELL_H_
