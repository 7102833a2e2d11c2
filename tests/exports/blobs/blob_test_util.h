// Helpers of the large-field transfer tests: a scratch directory, file contents, the
// advisory lock probe, and a log that interleaves the requests a scripted server received
// with the pauses a transfer made.
#ifndef KDX_TESTS_BLOBS_BLOB_TEST_UTIL_H_
#define KDX_TESTS_BLOBS_BLOB_TEST_UTIL_H_

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/blob_routines.h"
#include "support/scripted_server.h"

namespace kdx::blobtest {

// A fresh directory under TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kdx-blobs-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `size` bytes of a pattern that does not repeat within 2^32 bytes and holds every byte
// value, so that a slice taken from the wrong position shows.
inline std::string Pattern(size_t size, size_t from = 0) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    uint32_t x = static_cast<uint32_t>(from + i) * 2654435761u;
    s[i] = static_cast<char>((x >> 24) ^ (x >> 8));
  }
  return s;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True when nobody holds the exclusive advisory lock of `path`: a transfer that ended
// closed its file.
inline bool Unlocked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

// The pauses a transfer made, each stamped with the number of requests the server had
// received by then.
class PauseLog {
 public:
  explicit PauseLog(const testing::ScriptedServer& server) : server_(server) {}

  client::BlobPause Recorder() {
    return [this](std::chrono::milliseconds ms) {
      pauses_.emplace(server_.RequestCount(), ms.count());
    };
  }

  // The requests received from `first` on (CheckConnection left out), each described by
  // `describe`, with "pause <ms>" after the request that preceded each pause.
  template <typename Describe>
  std::vector<std::string> Events(Describe describe, size_t first = 0) const {
    std::vector<std::string> events;
    std::vector<testing::RecordedRequest> requests = server_.Requests();
    for (auto it = pauses_.begin(); it != pauses_.upper_bound(first); ++it)
      events.push_back("pause " + std::to_string(it->second));
    for (size_t i = first; i < requests.size(); ++i) {
      if (requests[i].method != "CheckConnection") events.push_back(describe(requests[i]));
      auto [lo, hi] = pauses_.equal_range(i + 1);
      for (auto it = lo; it != hi; ++it) events.push_back("pause " + std::to_string(it->second));
    }
    return events;
  }

 private:
  const testing::ScriptedServer& server_;
  std::multimap<size_t, int64_t> pauses_;
};

}  // namespace kdx::blobtest

#endif  // KDX_TESTS_BLOBS_BLOB_TEST_UTIL_H_
