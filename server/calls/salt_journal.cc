#include "server/calls/salt_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "kdx/exception.h"
#include "server/errors.h"

namespace kdx::server {

namespace {

constexpr std::string_view kPrefix = "salts-";
constexpr std::string_view kSuffix = ".v1";

// The minute of a file name "salts-<minute>.v1"; nullopt for any other name.
std::optional<int64_t> MinuteOf(std::string_view name) {
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  int64_t minute = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), minute);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || minute < 0)
    return std::nullopt;
  return minute;
}

// The minute whose file holds a salt kept until `keep_until_us`.
int64_t MinuteFor(int64_t keep_until_us) {
  return keep_until_us < 0 ? 0 : keep_until_us / SaltJournal::kFileSpanUs;
}

// Whether every salt of `minute`'s file has expired by `now_us`: they are kept until
// before the end of the minute at the latest.
bool Expired(int64_t minute, int64_t now_us) {
  return (minute + 1) * SaltJournal::kFileSpanUs <= now_us;
}

void PutInt64(uint8_t* p, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

int64_t GetInt64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<int64_t>(u);
}

}  // namespace

SaltJournal::SaltJournal(std::string folder) : folder_(std::move(folder)) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec || !std::filesystem::is_directory(folder_, ec))
    throw ServerError("Cannot create the folder of accepted salts " + folder_ + ": " +
                      (ec ? ec.message() : std::string("not a folder")));
  ::chmod(folder_.c_str(), 0700);
}

SaltJournal::~SaltJournal() {
  for (auto& [minute, fd] : files_)
    if (fd >= 0) ::close(fd);
}

std::string SaltJournal::PathOf(int64_t minute) const {
  return folder_ + "/" + std::string(kPrefix) + std::to_string(minute) + std::string(kSuffix);
}

size_t SaltJournal::Load(int64_t now_us,
                         const std::function<void(const wire::Salt&, int64_t)>& take) {
  std::lock_guard l(mu_);
  std::error_code ec;
  std::vector<int64_t> minutes;
  for (auto it = std::filesystem::directory_iterator(folder_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (auto minute = MinuteOf(it->path().filename().string())) minutes.push_back(*minute);
  if (ec)
    throw ServerError("Cannot read the folder of accepted salts " + folder_ + ": " + ec.message());
  size_t taken = 0;
  std::vector<uint8_t> block(kRecordSize * 4096);
  for (int64_t minute : minutes) {
    const std::string path = PathOf(minute);
    if (Expired(minute, now_us)) {
      ::unlink(path.c_str());
      continue;
    }
    files_.try_emplace(minute, -1);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
      throw ServerError("Cannot read the accepted salts " + path + ": " + std::strerror(errno));
    // Whole records only: `have` bytes of a record carried over between reads.
    size_t have = 0;
    uint64_t whole_bytes = 0;
    for (;;) {
      const ssize_t n = ::read(fd, block.data() + have, block.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        ::close(fd);
        throw ServerError("Cannot read the accepted salts " + path + ": " + std::strerror(e));
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
      const size_t whole = have - have % kRecordSize;
      for (size_t off = 0; off < whole; off += kRecordSize) {
        wire::Salt salt;
        std::memcpy(salt.data(), block.data() + off, salt.size());
        const int64_t keep_until = GetInt64(block.data() + off + wire::kSaltSize);
        if (keep_until >= now_us) {
          take(salt, keep_until);
          ++taken;
        }
      }
      std::memmove(block.data(), block.data() + whole, have - whole);
      have -= whole;
      whole_bytes += whole;
    }
    // A record cut short (a write that failed half done, a crash of the machine) would
    // shift every record appended after it: it goes.
    if (have) {
      [[maybe_unused]] const int rc = ::ftruncate(fd, static_cast<off_t>(whole_bytes));
    }
    ::close(fd);
  }
  return taken;
}

int SaltJournal::FileFor(int64_t minute, int64_t now_us) {
  auto it = files_.find(minute);
  if (it != files_.end() && it->second >= 0) return it->second;
  // A new minute: the files of minutes gone by go first (a few a minute at most).
  DropExpired(now_us);
  const std::string path = PathOf(minute);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw ServerError("Cannot write the accepted salts " + path + ": " + std::strerror(errno));
  files_[minute] = fd;
  return fd;
}

void SaltJournal::DropExpired(int64_t now_us) {
  for (auto it = files_.begin(); it != files_.end() && Expired(it->first, now_us);) {
    if (it->second >= 0) ::close(it->second);
    ::unlink(PathOf(it->first).c_str());
    it = files_.erase(it);
  }
}

void SaltJournal::Append(const wire::Salt& salt, int64_t keep_until_us, int64_t now_us) {
  uint8_t record[kRecordSize];
  std::memcpy(record, salt.data(), salt.size());
  PutInt64(record + wire::kSaltSize, keep_until_us);
  std::lock_guard l(mu_);
  const int fd = FileFor(MinuteFor(keep_until_us), now_us);
  ssize_t n;
  do {
    n = ::write(fd, record, sizeof record);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof record)) return;
  const int e = n < 0 ? errno : ENOSPC;
  // A part of a record would shift every later one: cut it off again.
  if (n > 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size >= n) {
      [[maybe_unused]] const int rc = ::ftruncate(fd, st.st_size - n);
    }
  }
  throw ServerError("Cannot write the accepted salts in " + folder_ + ": " + std::strerror(e));
}

}  // namespace kdx::server
