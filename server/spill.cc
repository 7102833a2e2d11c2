/*
 * Keeps the bytes of an answer in a string until the next piece would pass the memory bound, then
 * moves them to an unlinked file and sends later pieces there. Append first charges a piece to the
 * account's limits, when there are any, and only then stores it; the destructor returns the whole
 * charge. Read follows its own position through whichever store is in use. The limits are counted
 * under one mutex, so spills on different threads can share them.
 */
#include "server/spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "kdx/exception.h"
#include "server/errors.h"

namespace kdx::server {

namespace {

[[noreturn]] void Fail(const char* what, int error) {
  // The error number arrives by value, so building this text cannot change it through errno.
  throw ServerError(std::string("Cannot ") + what +
                    " the answer's temporary file: " + std::strerror(error));
}

// An unlinked file open for reading and writing in `folder`: O_TMPFILE where the file
// system has it (never visible by name), else a named file removed at once.
int OpenUnlinked(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = folder + "/kdx-answer-XXXXXX";
  // mkostemp writes the chosen name into the string, which is why unlink can use it afterwards.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

std::atomic<Spill::FileReader> file_reader{nullptr};

// "N MiB" for a limit (rounded down), or "N bytes" below a MiB.
std::string SizeText(uint64_t n) {
  if (n < (uint64_t{1} << 20)) return std::to_string(n) + " bytes";
  return std::to_string(n >> 20) + " MiB";
}

}  // namespace

void SpillLimits::Take(const std::string& address, uint64_t n) {
  std::lock_guard l(mu_);
  uint64_t& mine = by_address_[address];
  const char* reached = nullptr;
  uint64_t limit = 0;
  // Comparing with the limit minus n avoids a sum that could wrap; n is tested first so that the
  // subtraction cannot. With a limit of 100 and n = 30, a holder of 70 passes and one of 71 is
  // refused.
  if (n > per_address_limit_ || mine > per_address_limit_ - n) {
    reached = "for one client address";
    limit = per_address_limit_;
  } else if (n > total_limit_ || held_ > total_limit_ - n) {
    reached = "for all clients together";
    limit = total_limit_;
  }
  if (reached) {
    // The lookup above creates an entry for a new address, so a refusal removes it again.
    if (mine == 0) by_address_.erase(address);
    throw ServerError("Cannot write the answer's temporary file: the answers in progress " +
                      std::string(reached) + " hold the most the service allows (" +
                      SizeText(limit) + "); try again once they are read, or ask for fewer rows");
  }
  mine += n;
  held_ += n;
}

void SpillLimits::Give(const std::string& address, uint64_t n) {
  if (n == 0) return;
  std::lock_guard l(mu_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  // Never takes back more than the address holds, so the unsigned counts cannot wrap below zero.
  const uint64_t back = std::min(n, it->second);
  it->second -= back;
  held_ -= std::min(back, held_);
  if (it->second == 0) by_address_.erase(it);
}

// Looks the address up with find, so that asking adds no entry.
bool SpillLimits::Fits(const std::string& address, uint64_t n) const {
  std::lock_guard l(mu_);
  const auto it = by_address_.find(address);
  const uint64_t mine = it == by_address_.end() ? 0 : it->second;
  return n <= per_address_limit_ && mine <= per_address_limit_ - n && n <= total_limit_ &&
         held_ <= total_limit_ - n;
}

uint64_t SpillLimits::held() const {
  std::lock_guard l(mu_);
  return held_;
}

uint64_t SpillLimits::held_by(const std::string& address) const {
  std::lock_guard l(mu_);
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

void Spill::SetFileReaderForTesting(FileReader reader) { file_reader.store(reader); }

Spill::Spill(std::string folder, size_t memory_bytes, SpillAccount account)
    : folder_(std::move(folder)), memory_bytes_(memory_bytes), account_(std::move(account)) {}

Spill::~Spill() {
  if (fd_ >= 0) ::close(fd_);
  if (account_.limits) account_.limits->Give(account_.address, taken_);
}

void Spill::MoveToFile() {
  std::error_code ec;
  // An error here is not raised: opening the file then fails too, and the system's temporary
  // folder is tried.
  if (!folder_.empty()) std::filesystem::create_directories(folder_, ec);
  fd_ = folder_.empty() ? -1 : OpenUnlinked(folder_);
  if (fd_ < 0) {
    const std::string temp = std::filesystem::temp_directory_path(ec).string();
    fd_ = OpenUnlinked(temp.empty() ? "/tmp" : temp);
  }
  if (fd_ < 0) Fail("make", errno);
  const std::string held = std::move(memory_);
  // The swap makes the member give up its buffer; the moved bytes are freed when this function
  // returns.
  std::string().swap(memory_);
  size_t done = 0;
  while (done < held.size()) {
    const ssize_t n = ::write(fd_, held.data() + done, held.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("write", errno);
    done += static_cast<size_t>(n);
  }
}

void Spill::Append(std::string_view bytes) {
  if (account_.limits) {
    // A refusal throws before taken_ grows, so the destructor returns only what was granted.
    account_.limits->Take(account_.address, bytes.size());
    taken_ += bytes.size();  // given back by the destructor, also when the write below fails
  }
  // The bound itself still fits: with 4 MiB, 3 held and 1 more stay in memory, and the next byte
  // opens the file. Once a file is open, memory is not used again.
  if (fd_ < 0 && memory_.size() + bytes.size() <= memory_bytes_) {
    memory_.append(bytes);
    size_ += bytes.size();
    return;
  }
  if (fd_ < 0) MoveToFile();
  size_t done = 0;
  while (done < bytes.size()) {
    // Continues at the file offset where MoveToFile or the last append stopped, which keeps the
    // bytes in order; a short write resumes after the bytes that went out.
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("write", errno);
    done += static_cast<size_t>(n);
  }
  size_ += bytes.size();
}

size_t Spill::Read(char* into, size_t n) {
  // Cuts the request to what is left: with 10 bytes stored and 8 read, asking for 5 gives 2.
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - read_at_));
  if (n == 0) return 0;
  if (fd_ < 0) {
    std::memcpy(into, memory_.data() + read_at_, n);
    read_at_ += n;
    return n;
  }
  const FileReader reader = file_reader.load(std::memory_order_relaxed);
  size_t done = 0;
  while (done < n) {
    const off_t at = static_cast<off_t>(read_at_ + done);
    // Reads at an explicit offset, since the file's own offset stands at the end after the writes.
    const ssize_t got = reader ? reader(fd_, into + done, n - done, at)
                               : ::pread(fd_, into + done, n - done, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail("read", errno);
    if (got == 0) Fail("read", EIO);  // shorter than what was written
    done += static_cast<size_t>(got);
  }
  // Advances only once the whole piece has arrived, so a read that throws leaves the position
  // unchanged.
  read_at_ += n;
  return n;
}

}  // namespace kdx::server
