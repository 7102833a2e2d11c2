#include "client/blob_routines.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "kdx/exception.h"
#include "kdx/variant.h"

namespace kdx::client {
namespace {

constexpr int64_t kMaxUploadSize = std::numeric_limits<int32_t>::max();

// The full path that file errors name: made absolute against the working directory and
// normalised; symbolic links are not resolved.
std::string FullPath(const std::string& file_name) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(file_name, ec);
  if (ec) return file_name;
  return p.lexically_normal().string();
}

[[noreturn]] void ThrowFileError(const char* verb, const std::string& file_name, int error) {
  throw FileException(std::string("Cannot ") + verb + " file \"" + FullPath(file_name) + "\". " +
                      std::strerror(error));
}

// A local file held open under an exclusive advisory lock; closed (and so unlocked) when
// destroyed.
class LockedFile {
 public:
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens an existing regular file for reading. Failure: FileException "Cannot open file
  // ..." (missing, unreadable, a directory, or held by another transfer).
  static LockedFile OpenForReading(const std::string& file_name) {
    LockedFile f(file_name, ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd_ < 0) ThrowFileError("open", file_name, errno);
    struct stat st {};
    if (::fstat(f.fd_, &st) != 0) ThrowFileError("open", file_name, errno);
    if (S_ISDIR(st.st_mode)) ThrowFileError("open", file_name, EISDIR);
    if (::flock(f.fd_, LOCK_EX | LOCK_NB) != 0) ThrowFileError("open", file_name, errno);
    f.size_ = static_cast<int64_t>(st.st_size);
    return f;
  }

  // Size at opening (OpenForReading only).
  int64_t size() const { return size_; }

  // Replaces `buffer` with the next bytes of the file, `max` of them unless the file ends
  // first (an empty buffer at the end). Failure: FileException "Cannot read file ...".
  void ReadUpTo(size_t max, std::string& buffer) {
    buffer.resize(max);
    size_t got = 0;
    while (got < max) {
      ssize_t n = ::read(fd_, buffer.data() + got, max - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowFileError("read", name_, errno);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    buffer.resize(got);
  }

  LockedFile(LockedFile&& other) noexcept
      : name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

 private:
  LockedFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

  std::string name_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// The file a download writes: a new temporary file beside the target, exclusively locked,
// renamed over the target only by Commit(). Until then the target keeps its bytes (or stays
// absent); destroyed without Commit(), the temporary file is removed. Errors name the
// target, which is what the caller asked for.
class DownloadFile {
 public:
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile() {
    if (temp_fd_ >= 0) ::close(temp_fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
    if (target_fd_ >= 0) ::close(target_fd_);
  }

  // Failure: FileException "Cannot create file ..." when the target is a directory, cannot
  // be written, is held by another transfer, or its folder takes no new file.
  explicit DownloadFile(std::string target) : target_(std::move(target)) {
    // An existing target is opened (never truncated) to check that it may be written and to
    // hold its lock, so that two transfers into one file exclude each other as before.
    target_fd_ = ::open(target_.c_str(), O_RDWR | O_CLOEXEC);
    if (target_fd_ < 0 && errno != ENOENT) ThrowFileError("create", target_, errno);
    if (target_fd_ >= 0 && ::flock(target_fd_, LOCK_EX | LOCK_NB) != 0)
      ThrowFileError("create", target_, errno);
    if (!target_.empty() && target_.back() == '/') ThrowFileError("create", target_, EISDIR);
    std::filesystem::path p(target_);
    std::string name = ".";
    name += p.filename().string();
    name += ".kdx-XXXXXX";
    std::string temp = (p.parent_path() / name).string();
    temp_fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (temp_fd_ < 0) ThrowFileError("create", target_, errno);
    temp_ = std::move(temp);
    if (::flock(temp_fd_, LOCK_EX | LOCK_NB) != 0) ThrowFileError("create", target_, errno);
    // The mode a newly created file would get: 0666 less the umask, or the target's own.
    struct stat st {};
    mode_t mode;
    if (target_fd_ >= 0 && ::fstat(target_fd_, &st) == 0) {
      mode = st.st_mode & 07777;
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    if (::fchmod(temp_fd_, mode) != 0) ThrowFileError("create", target_, errno);
  }

  // Appends all of `bytes`. Failure: FileException "Cannot write file ...".
  void WriteAll(const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(temp_fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowFileError("write", target_, errno);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  // Puts the complete download in the target's place. Failure: FileException "Cannot write
  // file ..." (the target then keeps its bytes).
  void Commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) ThrowFileError("write", target_, errno);
    temp_.clear();
  }

 private:
  std::string target_;
  std::string temp_;  // empty once renamed
  int temp_fd_ = -1;
  int target_fd_ = -1;
};

void Pause(const BlobPause& pause, std::chrono::milliseconds ms) {
  if (pause) {
    pause(ms);
  } else {
    std::this_thread::sleep_for(ms);
  }
}

[[noreturn]] void ThrowTooLarge(const std::string& file_name) {
  throw Exception("File \"" + FullPath(file_name) +
                  "\" is too large to upload: the service accepts at most 2147483647 bytes.");
}

}  // namespace

bool ReadBlobToFile(TClientDataModule& module, const std::string& data_name,
                    const std::string& table_name, const std::string& ref_field,
                    const std::string& ref_value, const std::string& content_field,
                    const std::string& file_name, const BlobPause& pause) {
  DownloadFile file(file_name);

  int32_t length;
  {
    contract::IKDXDataservice& service = module.GetService();
    length =
        service.GetBlobLength(data_name, table_name, content_field, ref_field, Variant(ref_value));
  }
  // The plan: n = L / 2 truncated toward zero, pieces at k * 1,048,576 while below n.
  // n < 2^30, so start never overflows.
  const int32_t n = length / 2;
  for (int32_t start = 0; start < n; start += kBlobPieceSize) {
    const int32_t piece_length = std::min(n - start, kBlobPieceSize);
    {
      contract::IKDXDataservice& service = module.GetService();
      wire::Binary piece = service.ReadLargeTextField(
          data_name, table_name, content_field, ref_field, Variant(ref_value), start, piece_length);
      if (!piece) {
        throw Exception("The service returned no data for the piece at position " +
                        std::to_string(start) + " of the field.");
      }
      file.WriteAll(*piece);
    }  // the piece is released before the pause
    Pause(pause, kBlobPiecePause);
  }
  file.Commit();
  return true;
}

bool WriteBlobFromFile(TClientDataModule& module, const std::string& data_name,
                       const std::string& table_name, const std::string& field_name1,
                       const std::string& value1, const std::string& field_name2,
                       const std::string& file_name, const BlobPause& pause) {
  LockedFile file = LockedFile::OpenForReading(file_name);
  if (file.size() > kMaxUploadSize) ThrowTooLarge(file_name);

  std::string chunk;  // the one chunk held in memory
  chunk.reserve(kBlobChunkSize);
  file.ReadUpTo(kBlobFirstChunkSize, chunk);
  if (chunk.empty()) return false;

  int64_t sent = static_cast<int64_t>(chunk.size());
  std::unique_ptr<contract::BlobPointerArray> handle;
  {
    contract::IKDXDataservice& service = module.GetService();
    handle = service.SaveLargeBlobFieldStart(data_name, table_name, field_name1, field_name2,
                                             value1, chunk, static_cast<int32_t>(sent));
  }
  if (!handle) {
    throw Exception(
        "The service returned no upload handle (null array) from SaveLargeBlobFieldStart.");
  }
  int32_t status = handle->GetItem(0);
  if (status < 0) return false;

  // The service stores an upload when a chunk shorter than a full one arrives. A file that
  // ends on a chunk boundary has no such chunk, so it is ended by one of zero bytes:
  // without it the service could not tell a finished upload from an interrupted one.
  bool last_chunk_full = sent == kBlobFirstChunkSize;
  for (;;) {
    file.ReadUpTo(kBlobChunkSize, chunk);
    if (chunk.empty() && !last_chunk_full) break;
    if (sent > kMaxUploadSize) ThrowTooLarge(file_name);  // the file grew while uploading
    last_chunk_full = chunk.size() == static_cast<size_t>(kBlobChunkSize);
    {
      contract::IKDXDataservice& service = module.GetService();
      status = service.SaveLargeBlobFieldAddChunk(data_name, table_name, field_name2, chunk,
                                                  static_cast<int32_t>(sent), handle.get(),
                                                  static_cast<int32_t>(chunk.size()));
    }
    Pause(pause, kBlobChunkPause);
    if (status == -1 || chunk.empty()) break;
    sent += static_cast<int64_t>(chunk.size());
  }
  return status >= 0;
}

bool WriteTextBlob(TClientDataModule& module, const std::string& data_name,
                   const std::string& table_name, const std::string& field_name1,
                   const std::string& value1, const std::string& field_name2,
                   const std::string& content) {
  contract::IKDXDataservice& service = module.GetService();
  service.SaveTextField(data_name, table_name, field_name1, field_name2, value1, content);
  return true;
}

}  // namespace kdx::client
