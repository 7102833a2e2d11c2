// Where the shell's output goes: the terminal (through a pager when a result is taller
// than the terminal), or a file named by .output or .once.
#ifndef KDX_TOOLS_KDX_PAGER_H_
#define KDX_TOOLS_KDX_PAGER_H_

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <iosfwd>
#include <streambuf>
#include <string>

namespace kdx::cli {

// The size of the terminal on `fd`; false when `fd` is no terminal or has no size.
bool TerminalSize(int fd, size_t& rows, size_t& columns);

// The pager's command: $KDX_PAGER, else $PAGER, else "less -SFRX" (-S: long lines are cut,
// not wrapped; -F: less leaves at once when the text fits; -R: colours pass; -X: the
// screen is not cleared on leaving). An empty $KDX_PAGER or $PAGER means no pager.
std::string PagerCommand();

// A stream buffer that writes to `fd`, unless the text grows taller than `rows` lines:
// then it starts `command` (through /bin/sh) with a pipe on its standard input, writes
// what it held and everything after into that pipe, and Finish() waits for the pager to
// end. With `rows` 0 it writes to `fd` at once. A pager quit before the end (less's q)
// is no failure: the rest of the output is dropped and quit() tells it. While the pager
// runs, SIGPIPE is ignored, so that writing to a quit pager fails with EPIPE instead of
// ending the program.
class PagingBuffer : public std::streambuf {
 public:
  PagingBuffer(int fd, size_t rows, std::string command);
  ~PagingBuffer() override;
  PagingBuffer(const PagingBuffer&) = delete;
  PagingBuffer& operator=(const PagingBuffer&) = delete;

  // Writes what is held, closes the pager's pipe and waits for it. False when `fd` could
  // not be written (errno in error()).
  bool Finish();
  bool quit() const { return quit_; }
  bool paged() const { return pager_ > 0; }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void Take(const char* s, size_t n);
  void StartPager();
  void WriteOut(int fd, const char* s, size_t n);

  int fd_;
  size_t rows_;
  std::string command_;
  std::string held_;  // the text before the pager starts (or before Finish)
  size_t lines_ = 0;
  bool direct_ = false;  // writing straight to fd_ or the pager
  int out_ = -1;         // where text goes once direct_: fd_ or the pager's pipe
  pid_t pager_ = -1;
  bool quit_ = false;
  int error_ = 0;
  bool finished_ = false;
  struct sigaction saved_pipe_ {};
  bool pipe_ignored_ = false;
};

// While it lives, std::cout writes through a PagingBuffer to `fd` (paging when `rows` is
// not 0); the destructor puts std::cout back. Finish() ends the output: false when it
// could not be written. A pager that was quit leaves std::cout good.
class CoutRedirect {
 public:
  CoutRedirect(int fd, size_t rows);
  ~CoutRedirect();
  CoutRedirect(const CoutRedirect&) = delete;
  CoutRedirect& operator=(const CoutRedirect&) = delete;
  bool Finish();
  int error() const { return buffer_.error(); }

 private:
  PagingBuffer buffer_;
  std::streambuf* saved_;
  bool done_ = false;
};

}  // namespace kdx::cli

#endif  // KDX_TOOLS_KDX_PAGER_H_
