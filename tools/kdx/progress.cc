#include "progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "output.h"

namespace kdx::cli {

namespace {

constexpr char kClearLine[] = "\r\033[K";
struct sigaction g_saved_int, g_saved_term;

// Clears the line, puts the signal's former action back and raises it again.
void OnStop(int sig) {
  (void)!::write(STDERR_FILENO, kClearLine, sizeof kClearLine - 1);
  ::sigaction(sig, sig == SIGINT ? &g_saved_int : &g_saved_term, nullptr);
  ::raise(sig);
}

}  // namespace

ProgressLine::ProgressLine() {
  struct sigaction sa {};
  sa.sa_handler = &OnStop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &g_saved_int);
  ::sigaction(SIGTERM, &sa, &g_saved_term);
}

ProgressLine::~ProgressLine() {
  ::sigaction(SIGINT, &g_saved_int, nullptr);
  ::sigaction(SIGTERM, &g_saved_term, nullptr);
}

void ProgressLine::Draw(const std::string& text) {
  struct winsize ws {};
  size_t columns = 80;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  // One column fewer than the terminal: a line that fills the last column wraps on some.
  const std::string line = FitWidth(Printable(text), columns - 1);
  std::fprintf(stderr, "%s%s", kClearLine, line.c_str());
  std::fflush(stderr);
}

void ProgressLine::Clear() {
  std::fputs(kClearLine, stderr);
  std::fflush(stderr);
}

RowCountLine::RowCountLine(bool enabled, std::string suffix)
    : last_(std::chrono::steady_clock::now()), suffix_(std::move(suffix)) {
  if (enabled) line_ = std::make_unique<ProgressLine>();
}

RowCountLine::~RowCountLine() { Update(-1); }

void RowCountLine::Update(int64_t rows) {
  if (!line_) return;
  if (rows < 0) {
    if (drawn_) ProgressLine::Clear();
    drawn_ = false;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // The first count appears after 100 ms, so a quick query draws nothing.
  if (now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  drawn_ = true;
  ProgressLine::Draw(std::to_string(rows) + (rows == 1 ? " row" : " rows") + suffix_);
}

std::string HumanBytes(int64_t bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) v /= 1024, ++u;
  char buf[32];
  if (u == 0)
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  return buf;
}

TransferProgress::TransferProgress(Direction direction, std::string path, bool enabled,
                                   int64_t total)
    : direction_(direction),
      path_(std::move(path)),
      total_(total),
      start_(std::chrono::steady_clock::now()) {
  if (!enabled) return;
  line_ = std::make_unique<ProgressLine>();
  std::error_code ec;
  absolute_ = std::filesystem::weakly_canonical(std::filesystem::absolute(path_, ec), ec).string();
  if (direction_ == Direction::kUpload) {
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total_ = st.st_size;
  }
  thread_ = std::thread([this] { Run(); });
}

TransferProgress::~TransferProgress() { Finish(); }

void TransferProgress::Finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // Clears the progress line; the caller prints the outcome.
  ProgressLine::Clear();
  line_.reset();
}

void TransferProgress::Run() {
  std::unique_lock lock(mu_);
  for (int tick = 0;; ++tick) {
    // The first line appears after 100 ms, so quick transfers draw nothing.
    if (cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) return;
    lock.unlock();
    Draw(tick);
    lock.lock();
  }
}

// Whether descriptor `fd` of this process is the one the transfer uses. An upload reads the
// file itself. A download writes a new file beside the target (renamed over it at the
// end), so the target's size says nothing until then: the file looked for is one opened
// for writing in the target's folder whose name holds the target's, other than the target.
bool TransferProgress::IsTransferFile(const std::string& fd, const std::string& target) {
  if (direction_ == Direction::kUpload) return target == absolute_;
  if (target == absolute_) return false;
  const std::filesystem::path t(target), a(absolute_);
  if (t.parent_path() != a.parent_path() ||
      t.filename().string().find(a.filename().string()) == std::string::npos)
    return false;
  std::ifstream info("/proc/self/fdinfo/" + fd);
  std::string key;
  unsigned long flags = 0;
  while (info >> key) {
    if (key == "flags:") {
      info >> std::oct >> flags;
      break;
    }
  }
  return (flags & (O_WRONLY | O_RDWR)) != 0;
}

int64_t TransferProgress::Observed() {
  // The library opened the file itself: find its descriptor by the path it points to and
  // read the descriptor's position (for a download: how much has been written).
  if (fd_ < 0) {
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && IsTransferFile(e->d_name, std::string(target, static_cast<size_t>(n)))) {
          fd_ = std::atoi(e->d_name);
          break;
        }
      }
      ::closedir(dir);
    }
    if (fd_ < 0) return -1;
  }
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd_));
  std::string key;
  long long pos = -1;
  while (info >> key) {
    if (key == "pos:") {
      info >> pos;
      break;
    }
  }
  if (pos < 0) fd_ = -1;  // the descriptor was closed (or reused): look again next time
  return pos;
}

void TransferProgress::Draw(int tick) {
  static const char kSpin[] = "|/-\\";
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const int64_t done = Observed();
  const char* verb = direction_ == Direction::kDownload ? "receiving" : "sending";
  char line[256];
  if (total_ > 0 && done >= 0) {
    const double frac = std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
    const int width = 24;
    const int filled = static_cast<int>(frac * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    std::snprintf(line, sizeof line, "%s [%s] %3d%%  %s / %s  %.1fs", verb, bar.c_str(),
                  static_cast<int>(frac * 100), HumanBytes(done).c_str(),
                  HumanBytes(total_).c_str(), secs);
  } else if (done >= 0) {
    std::snprintf(line, sizeof line, "%s %c  %s  %.1fs", verb, kSpin[tick % 4],
                  HumanBytes(done).c_str(), secs);
  } else {
    std::snprintf(line, sizeof line, "%s %c  %.1fs", verb, kSpin[tick % 4], secs);
  }
  ProgressLine::Draw(line);
}

}  // namespace kdx::cli
