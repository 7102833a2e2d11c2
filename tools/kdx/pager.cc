#include "pager.h"

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace kdx::cli {

bool TerminalSize(int fd, size_t& rows, size_t& columns) {
  struct winsize ws {};
  if (!::isatty(fd) || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0)
    return false;
  rows = ws.ws_row;
  columns = ws.ws_col;
  return true;
}

std::string PagerCommand() {
  for (const char* name : {"KDX_PAGER", "PAGER"})
    if (const char* v = std::getenv(name)) return v;
  return "less -SFRX";
}

PagingBuffer::PagingBuffer(int fd, size_t rows, std::string command)
    : fd_(fd), rows_(rows), command_(std::move(command)) {
  if (rows_ == 0 || command_.find_first_not_of(" \t") == std::string::npos) {
    direct_ = true;
    out_ = fd_;
  }
}

PagingBuffer::~PagingBuffer() { Finish(); }

void PagingBuffer::WriteOut(int fd, const char* s, size_t n) {
  while (n > 0 && error_ == 0 && !quit_) {
    const ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (pager_ > 0 && fd == out_ && errno == EPIPE)
        quit_ = true;  // the pager was left before the end
      else
        error_ = w < 0 ? errno : EIO;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void PagingBuffer::StartPager() {
  int p[2];
  if (::pipe(p) != 0) {
    direct_ = true, out_ = fd_;
    return;
  }
  const pid_t pid = ::fork();  // the child only execs: no buffer of ours is written twice
  if (pid < 0) {
    ::close(p[0]), ::close(p[1]);
    direct_ = true, out_ = fd_;
    return;
  }
  if (pid == 0) {
    ::dup2(p[0], STDIN_FILENO);
    ::close(p[0]), ::close(p[1]);
    if (fd_ != STDOUT_FILENO) ::dup2(fd_, STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    // The shell blocks SIGINT on the thread that runs a call (its watcher thread takes it);
    // a blocked mask survives exec, and the pager must see Ctrl-C.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl("/bin/sh", "sh", "-c", command_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[0]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  pipe_ignored_ = ::sigaction(SIGPIPE, &ignore, &saved_pipe_) == 0;
  pager_ = pid;
  out_ = p[1];
  direct_ = true;
}

void PagingBuffer::Take(const char* s, size_t n) {
  if (direct_) return WriteOut(out_, s, n);
  held_.append(s, n);
  lines_ += static_cast<size_t>(std::count(s, s + n, '\n'));
  // One line stays free for the prompt that follows.
  if (lines_ + 1 > rows_) {
    StartPager();
    std::string held;
    held.swap(held_);
    WriteOut(out_, held.data(), held.size());
  }
}

PagingBuffer::int_type PagingBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  Take(&ch, 1);
  return error_ == 0 && !quit_ ? c : traits_type::eof();
}

std::streamsize PagingBuffer::xsputn(const char* s, std::streamsize n) {
  // Once the pager is quit the stream fails, so that a read in progress stops.
  Take(s, static_cast<size_t>(n));
  return error_ == 0 && !quit_ ? n : 0;
}

// A flush reaches the terminal or the pager; text held while it is not yet known whether a
// pager is needed stays held (a table's header waits for its rows).
int PagingBuffer::sync() { return error_ == 0 ? 0 : -1; }

bool PagingBuffer::Finish() {
  if (finished_) return error_ == 0;
  finished_ = true;
  if (!held_.empty()) {
    std::string held;
    held.swap(held_);
    WriteOut(fd_, held.data(), held.size());
  }
  if (pager_ > 0) {
    ::close(out_);
    out_ = fd_;
    int st = 0;
    while (::waitpid(pager_, &st, 0) < 0 && errno == EINTR) {
    }
    if (pipe_ignored_) ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
    pipe_ignored_ = false;
  }
  return error_ == 0;
}

CoutRedirect::CoutRedirect(int fd, size_t rows)
    : buffer_(fd, rows, rows ? PagerCommand() : std::string()) {
  std::cout.flush();
  saved_ = std::cout.rdbuf(&buffer_);
}

CoutRedirect::~CoutRedirect() { Finish(); }

bool CoutRedirect::Finish() {
  if (done_) return buffer_.error() == 0;
  done_ = true;
  const bool ok = buffer_.Finish();
  std::cout.rdbuf(saved_);
  // Output cut short by the user's leaving the pager is not a failure.
  if (ok) std::cout.clear();
  return ok;
}

}  // namespace kdx::cli
