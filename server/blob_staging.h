// Chunked uploads of large field values (SaveLargeBlobFieldStart / AddChunk). Each upload
// appends its chunks to a private staging file, so that receiving costs O(size), and the
// value is written into the database once, streamed from that file:
//   - in the call whose chunk is shorter than a full chunk (7,999 bytes for the first
//     chunk, 1,048,576 bytes or the upload's first later chunk after that), which is how
//     every upload of a file not ending on a chunk boundary ends; or
//   - by the sweeper, once the upload has received nothing for `idle_ms` (an upload whose
//     file ended exactly on a chunk boundary); or at Stop(). The upload then stays open for
//     30 idle periods: a chunk that arrives late (a slow client) is appended and the value
//     is stored again, so a timed store never loses or truncates bytes.
// Readers of the same field call AwaitSettled() to see a just-finished upload.
// Thread-safe.
#ifndef KDX_SERVER_BLOB_STAGING_H_
#define KDX_SERVER_BLOB_STAGING_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "contract/types.h"
#include "server/backend.h"
#include "server/pool.h"

namespace kdx::server {

// Statuses of element 0 of the start answer and of AddChunk's result.
inline constexpr int32_t kUploadAccepted = 0;
inline constexpr int32_t kUploadStop = -1;       // fatal: the upload is over
inline constexpr int32_t kUploadDuplicate = -2;  // chunk already received; ignored
inline constexpr int32_t kUploadBusy = -3;       // start refused: too many uploads
inline constexpr int32_t kUploadTooLarge = -4;   // start refused: over the size limit

inline constexpr int64_t kFirstChunkSize = 7999;
inline constexpr int64_t kChunkSize = 1048576;

struct UploadTarget {
  DataSource* source = nullptr;
  TableInfo table;
  ColumnInfo column;
  ColumnInfo ref_column;
  Param ref;
  int64_t max_bytes = 0;  // the smaller of the service's and the backend's limit
};

class UploadManager {
 public:
  UploadManager(std::string staging_dir, std::chrono::milliseconds idle, int max_uploads);
  ~UploadManager();

  // Opens an upload whose first chunk is `chunk` and answers {status, id, token, token}
  // (a refused start answers {status} alone). Raises ServiceError when the value cannot
  // be written (then nothing is kept).
  std::unique_ptr<contract::BlobPointerArray> Start(UploadTarget target, const std::string& chunk);
  // Appends a chunk; answers one of the statuses above. Raises ServiceError when writing
  // the finished value fails.
  int32_t AddChunk(const std::string& data_name, const std::string& table,
                   const std::string& field, const std::string& chunk, int64_t offset,
                   const contract::BlobPointerArray* handle, int64_t length);
  // Waits (at most `limit`) until no upload into that field of that table is pending.
  void AwaitSettled(const DataSource* source, const std::string& table, const std::string& column,
                    std::chrono::milliseconds limit);
  // Writes every pending upload and stops the sweeper.
  void Stop();
  size_t pending() const;

 private:
  struct Upload;
  void Finish(Upload& u);  // called with u.mu held; never throws past the caller's catch
  void Sweep();

  std::string dir_;
  std::chrono::milliseconds idle_;
  int max_uploads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // settled uploads and stop
  std::map<int32_t, std::shared_ptr<Upload>> uploads_;
  int32_t next_id_ = 1;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_BLOB_STAGING_H_
