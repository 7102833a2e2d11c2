// Spill: bytes written once and then read back from the start, held in memory up to a
// bound and in an unlinked temporary file beyond it.
//
// Why it exists: in an answer message the dataset stream is a Binary, whose byte count
// comes before its bytes, so the count is known only once the query has been stepped to
// its end. The service writes the stream here while it steps the query, then sends the
// message as frames read back from here: the byte layout stays exact, and the service
// never holds a large result in memory (a few MiB per answer, whatever its size).
//
// Not thread-safe: one writer, then one reader (possibly another thread, one at a time).
#ifndef KDX_SERVER_SPILL_H_
#define KDX_SERVER_SPILL_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kdx::server {

// The bytes the spills of answers in progress may hold, per client address and over all
// clients (memory part and file alike): a client that asks for answers and never reads
// them holds its spills until the write time-out, so without a bound a few such clients
// could fill the staging disk. Thread-safe.
class SpillLimits {
 public:
  SpillLimits(uint64_t total_bytes, uint64_t per_address_bytes)
      : total_limit_(total_bytes), per_address_limit_(per_address_bytes) {}

  // Takes `n` more bytes for `address`; throws kdx::Exception "Cannot write the answer's
  // temporary file: ..." (the text of a full disk, with the limit that was reached) when
  // either limit would be passed, and then takes nothing.
  void Take(const std::string& address, uint64_t n);
  // Gives back bytes taken for `address`.
  void Give(const std::string& address, uint64_t n);
  // Whether `n` more bytes for `address` would fit in both limits now (a later Take may
  // still be refused: others take bytes meanwhile).
  bool Fits(const std::string& address, uint64_t n) const;

  uint64_t held() const;
  uint64_t held_by(const std::string& address) const;

 private:
  const uint64_t total_limit_;
  const uint64_t per_address_limit_;
  mutable std::mutex mu_;
  uint64_t held_ = 0;
  std::unordered_map<std::string, uint64_t> by_address_;  // no entry for 0 bytes
};

// Whose bytes a spill holds: the limits it counts against (none: unbounded) and the
// client address it is charged to.
struct SpillAccount {
  std::shared_ptr<SpillLimits> limits;
  std::string address;
};

class Spill {
 public:
  static constexpr size_t kDefaultMemoryBytes = size_t{4} << 20;

  // `folder`: where the temporary file is made once the bytes pass `memory_bytes` (created
  // when missing; the system's temporary folder when it cannot be used). The file is
  // unlinked at once, so it disappears with the object or the process, whatever happens.
  // With an `account`, every byte appended is first taken from its limits, and all of
  // them are given back when the spill is destroyed.
  explicit Spill(std::string folder, size_t memory_bytes = kDefaultMemoryBytes,
                 SpillAccount account = {});
  ~Spill();
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  // Appends; throws kdx::Exception "Cannot write the answer's temporary file: REASON" when
  // the file cannot be made or written (a full disk) or the account's limits are reached.
  void Append(std::string_view bytes);
  uint64_t size() const { return size_; }
  bool in_memory() const { return fd_ < 0; }

  // Reads the next at most `n` bytes (from the start on the first call) into `into`;
  // answers the count, 0 at the end. Throws kdx::Exception "Cannot read the answer's
  // temporary file: REASON".
  size_t Read(char* into, size_t n);

  // How the file is read back: ::pread unless a test puts in a reader that fails, to see
  // what an answer does when its file cannot be read; nullptr puts ::pread back. For the
  // whole process: set it while no answer is being read.
  using FileReader = ssize_t (*)(int fd, void* into, size_t n, off_t at);
  static void SetFileReaderForTesting(FileReader reader);

 private:
  void MoveToFile();

  std::string folder_;
  size_t memory_bytes_;
  SpillAccount account_;
  uint64_t taken_ = 0;  // bytes taken from the account's limits
  std::string memory_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t read_at_ = 0;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_SPILL_H_
