// Chunked uploads of large field values (SaveLargeBlobFieldStart / AddChunk). Each upload
// appends its chunks to a private staging file, so that receiving costs O(size), and the
// value is written into the database once, streamed from that file, in one transaction
// (a reader sees the old value or the new one, never a mix), by the call whose chunk is
// shorter than a full chunk: 7,999 bytes for the first chunk, 1,048,576 bytes (or the
// upload's first later chunk, when that was longer) after it. A file that ends exactly on
// a chunk boundary is ended by one more chunk of zero bytes.
//
// Nothing else stores an upload: one that receives nothing for `idle` (a client that was
// stopped, crashed or lost its network) is discarded, logged at warning level, and the
// field keeps its old value; so is every upload still open at Stop(). A chunk for a
// discarded or unknown upload answers kUploadStop. Staging files left by a service that
// was killed are removed when the manager starts.
//
// At most `max_uploads` uploads are open at once, and at most `max_per_address` of them
// were started by calls from one client address, so that one client that starts uploads
// and never ends them cannot keep the others out; a start over either limit answers
// kUploadBusy. A start counts from its check until its upload ends or is discarded.
//
// Under pressure an upload loses its slot sooner: a start that finds every slot taken
// discards an upload that has received nothing for `pressure_idle` (a minute by default),
// one of an address holding more than its share of the slots first, else the one idle
// longest, and takes its slot; one that finds its own address's slots taken does the same
// among that address's uploads. A chunk answered kUploadDuplicate or refused is not
// something received: it leaves the idle time running. So abandoned uploads, from however
// many addresses and whatever they repeat, keep a new client out for at most
// `pressure_idle`, while with slots free an upload keeps its slot for the whole of `idle`.
// The discarded upload's field keeps its old value and its later chunks answer
// kUploadStop, as for any discarded upload.
// Thread-safe.
#ifndef KDX_SERVER_UPLOADS_LOCAL_UPLOADS_H_
#define KDX_SERVER_UPLOADS_LOCAL_UPLOADS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "contract/types.h"
#include "server/backends/backend.h"
#include "server/backends/pool.h"
#include "server/uploads/upload_rules.h"

namespace kdx::server {

// Statuses of element 0 of the start answer and of AddChunk's result.
inline constexpr int32_t kUploadAccepted = 0;
inline constexpr int32_t kUploadStop = -1;       // fatal: the upload is over
inline constexpr int32_t kUploadDuplicate = -2;  // chunk already received; ignored
inline constexpr int32_t kUploadBusy = -3;       // start refused: too many uploads
inline constexpr int32_t kUploadTooLarge = -4;   // start refused: over the size limit

// Where the service keeps its open uploads: in this process (LocalUploads) or in the
// state database, shared by every instance (SharedUploads). Both follow the rules above,
// written once in upload_rules.h; the stores keep the uploads and nothing else.
//
// The handle a start answers is {status, id, token, token}: the client passes it back as
// it came with every chunk and reads nothing from it but element 0. The two token
// elements are 64 random bits (the system's random source), so a handle cannot be
// guessed from another one.
class UploadStore {
 public:
  virtual ~UploadStore();
  // Opens an upload whose first chunk is `chunk`, for the client at `address`, and answers
  // {status, id, token, token} (a refused start answers {status} alone). Raises
  // ServiceError when the value cannot be written (then nothing is kept).
  virtual std::unique_ptr<contract::BlobPointerArray> Start(UploadTarget target,
                                                            const std::string& chunk,
                                                            const std::string& address) = 0;
  // Appends a chunk; answers one of the statuses above (kUploadStop for an upload that
  // another key started: an upload belongs to the CallKey of its Start). Raises
  // ServiceError when writing the finished value fails.
  virtual int32_t AddChunk(const std::string& data_name, const std::string& table,
                           const std::string& field, const std::string& chunk, int64_t offset,
                           const contract::BlobPointerArray* handle, int64_t length) = 0;
  // Drops the open uploads that key number `key` started (its key was removed): the
  // fields keep their old values. Answers how many.
  virtual size_t DropKey(uint16_t key) = 0;
  // Stops the sweeper; an in-process store also discards every open upload.
  virtual void Stop() = 0;
};

class LocalUploads final : public UploadStore {
 public:
  LocalUploads(std::string staging_dir, std::chrono::milliseconds idle, int max_uploads,
                int max_per_address,
                std::chrono::milliseconds pressure_idle = std::chrono::minutes(1));
  ~LocalUploads() override;

  std::unique_ptr<contract::BlobPointerArray> Start(UploadTarget target, const std::string& chunk,
                                                    const std::string& address) override;
  int32_t AddChunk(const std::string& data_name, const std::string& table,
                   const std::string& field, const std::string& chunk, int64_t offset,
                   const contract::BlobPointerArray* handle, int64_t length) override;
  size_t DropKey(uint16_t key) override;
  // Discards every open upload and stops the sweeper.
  void Stop() override;
  // Uploads open (started, not yet ended or discarded).
  size_t pending() const;
  // Discards the uploads that have received nothing for the idle period as of `now`;
  // answers how many. The sweeper calls it with the current time; tests pass a later one.
  size_t DiscardIdle(std::chrono::steady_clock::time_point now);
  // Bytes received so far by the open uploads, all together.
  int64_t pending_bytes() const;

 private:
  struct Upload;
  void Finish(Upload& u);  // called with u.mu held; raises what storing raised
  void Drop(const Upload& u);
  // Gives back a slot counted for `address`; called with mu_ held.
  void ReleaseSlot(const std::string& address);
  // Discards, for a start from `address`, the upload that gives its slot up first among
  // those idle for the pressure idle period (of `address` alone when `address_full`; see
  // DisplacedBefore); answers whether it did. Called without mu_ held.
  bool DiscardForRoom(const std::string& address, bool address_full);
  void Sweep();

  std::string dir_;
  UploadLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // stop
  std::map<int32_t, std::shared_ptr<Upload>> uploads_;
  int slots_ = 0;                                // starts counted against the limit
  std::map<std::string, int> slots_by_address_;  // of those, by client address
  int32_t next_id_ = 1;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_UPLOADS_LOCAL_UPLOADS_H_
