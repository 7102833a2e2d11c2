// TransferProgress: a progress line on standard error for the blob transfers.
//
// The library reports no progress, so the line shows what can be observed from outside
// the call while it runs, on a second thread, every 100 ms:
//   download: how much the library has written into the new file it fills beside the
//             target (the position of its descriptor), out of the field's size when the
//             caller found it beforehand (a bar with a percentage), else with a spinner;
//   upload:   how far the library has read the file (the position of its open descriptor
//             in /proc/self/fdinfo) out of the file's size, as a bar; a spinner with the
//             elapsed time when that position cannot be found.
// Nothing is drawn unless `enabled` (the caller passes isatty(stderr) and no --quiet).
// The line is cut to the terminal's width, so that it never wraps. Finish() stops the
// thread and clears the line; the destructor does the same (a failure), and so does
// Ctrl-C (see ProgressLine).
#ifndef KDX_TOOLS_KDX_PROGRESS_H_
#define KDX_TOOLS_KDX_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kdx::cli {

class ProgressLine;

class TransferProgress {
 public:
  enum class Direction { kDownload, kUpload };

  // `total`: a download's size when known beforehand (-1: unknown, no percentage).
  TransferProgress(Direction direction, std::string path, bool enabled, int64_t total = -1);
  ~TransferProgress();
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  void Finish();

 private:
  void Run();
  void Draw(int tick);
  // Bytes transferred so far as observed; -1 when unknown.
  int64_t Observed();
  bool IsTransferFile(const std::string& fd, const std::string& target);

  Direction direction_;
  std::string path_;
  std::string absolute_;
  int64_t total_ = -1;  // upload: the file's size; download: the field's, when known
  int fd_ = -1;         // upload: the library's descriptor of the file, once found
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
  std::unique_ptr<ProgressLine> line_;
};

// While one exists, SIGINT and SIGTERM clear the progress line on standard error before
// they end the program as they would have. Draw() writes a line cut to the terminal's width.
class ProgressLine {
 public:
  ProgressLine();
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Replaces the line on standard error with `text`, cut to the terminal's width.
  static void Draw(const std::string& text);
  // Clears the line.
  static void Clear();
};

// "N rows received" on standard error while the rows of a table arrive, from 100 ms on and
// redrawn at most every 100 ms; Update(-1) (every row is in) and the destructor clear it. Nothing is drawn
// unless `enabled` (the caller passes isatty(stderr) and no --quiet). `suffix` follows
// "N rows" (" received" unless given).
class RowCountLine {
 public:
  explicit RowCountLine(bool enabled, std::string suffix = " received");
  ~RowCountLine();
  RowCountLine(const RowCountLine&) = delete;
  RowCountLine& operator=(const RowCountLine&) = delete;
  void Update(int64_t rows);

 private:
  std::unique_ptr<ProgressLine> line_;
  std::chrono::steady_clock::time_point last_{};
  bool drawn_ = false;
  std::string suffix_;
};

// "1.5 MiB", "512 B": sizes for people.
std::string HumanBytes(int64_t bytes);

}  // namespace kdx::cli

#endif  // KDX_TOOLS_KDX_PROGRESS_H_
