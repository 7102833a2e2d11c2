// Uploads kept in the state database, so that the chunks of one upload may arrive at
// different instances behind a balancer. An upload is one row of kdx_state_uploads (its
// field, reference value, client address, bytes received, the handle's token) and one row
// of kdx_state_chunks per chunk received. Each chunk is taken in a state transaction that
// locks the upload's row, so that chunks of one upload are taken one at a time whichever
// instances receive them.
//
// The instance that receives the ending chunk copies the chunks, in order, into a staging
// file of its own and writes the value from it into the data database in one transaction
// (Connection::WriteFromFile), then deletes the upload, all while it holds the row lock. An
// instance killed meanwhile leaves the old value (the data transaction never committed) and
// the upload open, to be discarded as idle.
//
// The rules of LocalUploads hold over all instances: the limits count every open upload
// (a start takes a transaction-scoped advisory lock to count them), an upload idle for
// `idle` is discarded by the sweeper of whichever instance sees it first, a start that
// finds the slots taken discards an upload idle for `pressure_idle` (one of an address over
// its share first, then the one idle longest; a duplicate chunk is not activity), and
// Stop() leaves open uploads to the other instances. Thread-safe.
#ifndef KDX_SERVER_UPLOADS_SHARED_UPLOADS_H_
#define KDX_SERVER_UPLOADS_SHARED_UPLOADS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "server/uploads/local_uploads.h"
#include "server/backends/pool.h"
#include "server/state/state_db.h"

namespace kdx::server {

class SharedUploads final : public UploadStore {
 public:
  // `sources` resolves the data name an upload was started for on the instance that ends
  // it; `staging_dir` holds the files of values being written.
  SharedUploads(StateDb& db, DataSources& sources, std::string staging_dir,
               std::chrono::milliseconds idle, int max_uploads, int max_per_address,
               std::chrono::milliseconds pressure_idle = std::chrono::minutes(1));
  ~SharedUploads() override;

  std::unique_ptr<contract::BlobPointerArray> Start(UploadTarget target, const std::string& chunk,
                                                    const std::string& address) override;
  int32_t AddChunk(const std::string& data_name, const std::string& table,
                   const std::string& field, const std::string& chunk, int64_t offset,
                   const contract::BlobPointerArray* handle, int64_t length) override;
  size_t DropKey(uint16_t key) override;
  void Stop() override;

  // Uploads open over all instances.
  size_t pending();
  // Discards the uploads idle for longer than the idle period plus `later` (tests pass a
  // later time instead of waiting); answers how many.
  size_t DiscardIdle(std::chrono::milliseconds later = std::chrono::milliseconds(0));

 private:
  StateDb& db_;
  DataSources& sources_;
  std::string dir_;
  UploadLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_UPLOADS_SHARED_UPLOADS_H_
