// The upload rules, whatever store keeps the upload: what a start may open, what a chunk
// may add, when a chunk ends the upload, how the value is written, and what is logged.
// LocalUploads and SharedUploads keep uploads (in memory and a staging file, or in the
// state database) and ask these functions every question the rules answer, so that the
// two stores cannot drift apart.
#ifndef KDX_SERVER_UPLOADS_UPLOAD_RULES_H_
#define KDX_SERVER_UPLOADS_UPLOAD_RULES_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/backends/backend.h"
#include "server/backends/pool.h"

namespace kdx::server {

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

// The limits a store enforces over the uploads it keeps.
struct UploadLimits {
  std::chrono::milliseconds idle;
  int max_uploads = 0;
  int max_per_address = 0;
  std::chrono::milliseconds pressure_idle;

  // Whether every slot is taken, with `open` uploads open.
  bool AllTaken(int64_t open) const { return open >= max_uploads; }
  // Whether the address's slots are taken, with `of_address` of its uploads open.
  bool AddressTaken(int64_t of_address) const { return of_address >= max_per_address; }
  // How long the sweeper waits between two looks for idle uploads.
  std::chrono::milliseconds SweepPeriod() const;
  // An address's share of the slots when `addresses` addresses hold slots or ask for one
  // (a start's own address counted): max_uploads split evenly among them, at least one.
  int64_t Share(int64_t addresses) const;
};

// Under pressure, a start that finds no slot for it takes one from an upload idle for
// pressure_idle (of its own address when that address's slots are taken): first from an
// address holding more than its share of the slots (UploadLimits::Share), then the one
// idle longest. So one address that fills the slots gives them up before a client that
// holds its share and paused, and only silence counts as idle: a chunk refused or
// answered kUploadDuplicate leaves the upload's idle time running.
struct DisplaceCandidate {
  bool over_share = false;  // its address holds more than its share
  std::chrono::steady_clock::time_point last;  // when it last took a chunk
};
// Whether `a` gives its slot up before `b`.
inline bool DisplacedBefore(const DisplaceCandidate& a, const DisplaceCandidate& b) {
  if (a.over_share != b.over_share) return a.over_share;
  return a.last < b.last;
}

// A start whose first chunk is over the target's limit is refused (kUploadTooLarge).
inline bool StartTooLarge(const UploadTarget& t, int64_t first_chunk) {
  return first_chunk > t.max_bytes;
}
// A first chunk shorter than a full first chunk is the whole value: it is written at once
// and nothing is kept.
inline bool WholeValueInFirstChunk(int64_t first_chunk) { return first_chunk < kFirstChunkSize; }

// What a store knows of an open upload when a chunk for it comes.
struct UploadProgress {
  int32_t id = 0;
  std::string_view data_name, table, field;  // as the start named them
  int64_t received = 0;
  int64_t max_bytes = 0;
  int64_t chunk_size = 0;  // 0 until the first later chunk fixes it
};

// What a chunk does to its upload.
enum class ChunkVerdict {
  kRefuse,     // kUploadStop; the upload goes on (a chunk for another field)
  kStop,       // kUploadStop; the upload ends and its field keeps its old value
  kDuplicate,  // kUploadDuplicate; received already, ignored (not activity: the upload's
              // idle time runs on)
  kAppend,     // kUploadAccepted; the upload goes on
  kEnd,        // kUploadAccepted once the value is written from every byte received
};

// Judges a chunk against its upload and logs a refusal or a stop. For kAppend and kEnd,
// `chunk_size` answers the upload's full chunk size from then on.
ChunkVerdict JudgeChunk(const UploadProgress& u, const std::string& data_name,
                        const std::string& table, const std::string& field, size_t chunk_bytes,
                        int64_t offset, int64_t length, int64_t& chunk_size);

// Writes `size` bytes staged at `path` into the target's field in one transaction, and logs
// the outcome; raises what the backend raised.
void StoreUpload(const UploadTarget& t, const std::string& path, int64_t size, int32_t id);

// The log lines of an upload's life, worded once.
void LogUploadStarted(int32_t id, std::string_view address, std::string_view table,
                      std::string_view field, std::string_view data_name);
void LogUploadRefused(int max_per_address, std::string_view address);
void LogUploadIdle(std::string_view id, std::string_view received, std::chrono::milliseconds idle,
                   std::string_view table, std::string_view field, std::string_view data_name);
void LogUploadDisplaced(std::string_view id, std::string_view address, std::string_view received,
                        std::chrono::milliseconds pressure_idle, bool address_full,
                        std::string_view table, std::string_view field, std::string_view data_name);

// 64 bits from the system's random source as two handle elements.
void RandomTokens(int32_t out[2]);

}  // namespace kdx::server

#endif  // KDX_SERVER_UPLOADS_UPLOAD_RULES_H_
