/*
 * Judges the chunks of an open upload, writes a finished value to its field, and supplies the
 * limits, log lines and random handle values around that. JudgeChunk returns a verdict and a chunk
 * size but moves no bytes: its caller keeps the progress and acts on the verdict, and StoreUpload
 * takes the staged file once the value is complete. Nothing here keeps state between calls, so the
 * progress passed in has to be current.
 */
#include "server/uploads/upload_rules.h"

#include <spdlog/spdlog.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "base/names.h"
#include "server/errors.h"
#include "server/log_text.h"

namespace kdx::server {

namespace {

std::string_view Who(std::string_view address) { return address.empty() ? "-" : address; }

}  // namespace

std::chrono::milliseconds UploadLimits::SweepPeriod() const {
  // A quarter of the idle limit bounds how late an idle upload is noticed: 2000 ms gives a look
  // every 500 ms. The floor keeps a tiny limit from making the sweeper spin, and 60000 ms is cut
  // to 1000 ms.
  return std::clamp<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(20),
                                               std::chrono::milliseconds(1000));
}

int64_t UploadLimits::Share(int64_t addresses) const {
  // The inner max prevents a division by zero. The outer one covers more addresses than slots: 10
  // slots give 3 addresses 3 each, but 20 addresses would get 0 and are raised to 1.
  return std::max<int64_t>(1, max_uploads / std::max<int64_t>(1, addresses));
}

ChunkVerdict JudgeChunk(const UploadProgress& u, const std::string& data_name,
                        const std::string& table, const std::string& field, size_t chunk_bytes,
                        int64_t offset, int64_t length, int64_t& chunk_size) {
  // The chunk must address the same field as the start did.
  const std::string u_data(u.data_name);
  // Checked before offset and length, so that a stray chunk cannot stop an upload it does not
  // belong to.
  if (!(data_name == u_data || base::SameName(data_name, u_data)) ||
      !base::SameName(table, std::string(u.table)) ||
      !base::SameName(field, std::string(u.field))) {
    spdlog::warn("upload {}: a chunk for another field was refused", u.id);
    return ChunkVerdict::kRefuse;
  }
  if (length != static_cast<int64_t>(chunk_bytes) || offset < 0) {
    spdlog::warn("upload {}: chunk length {} does not match its {} bytes; upload stopped", u.id,
                 length, chunk_bytes);
    return ChunkVerdict::kStop;
  }
  // A resent chunk lies wholly within the bytes received: offset 0 with length 7999 after 7999
  // bytes. Zero length is excluded because the empty chunk that ends an upload sits at offset ==
  // received and would otherwise pass for a duplicate.
  if (length > 0 && offset + length <= u.received) return ChunkVerdict::kDuplicate;
  // What is left here is a gap or a partial overlap, and neither can be appended in order.
  if (offset != u.received) {
    spdlog::warn("upload {}: chunk at offset {} but {} bytes received; upload stopped", u.id,
                 offset, u.received);
    return ChunkVerdict::kStop;
  }
  if (u.received + length > u.max_bytes) {
    spdlog::warn("upload {}: over the size limit of {} bytes; upload stopped", u.id, u.max_bytes);
    return ChunkVerdict::kStop;
  }
  // The first later chunk fixes the full size; a shorter one (a zero-length one included)
  // ends the upload.
  chunk_size = u.chunk_size == 0 ? std::max<int64_t>(length, kChunkSize) : u.chunk_size;
  // With no size fixed yet, a chunk of 500 bytes is measured against 1048576 and ends the upload,
  // while one of 1048576 is appended.
  return length < chunk_size ? ChunkVerdict::kEnd : ChunkVerdict::kAppend;
}

void StoreUpload(const UploadTarget& t, const std::string& path, int64_t size, int32_t id) {
  try {
    auto lease = t.source->Acquire();
    lease->WriteFromFile(t.table, t.column, t.ref_column, t.ref, path, size);
    spdlog::info("upload {} stored: {} bytes into {}.{} of data name {}", id, size,
                 LogText(t.table.name), LogText(t.column.name), t.source->name());
  } catch (const std::exception& e) {
    spdlog::error("upload {} could not be stored: {}", id, LogText(e.what(), kLogErrorChars));
    // Rethrows the same exception object, so the caller still sees the backend's own type.
    throw;
  }
}

void LogUploadStarted(int32_t id, std::string_view address, std::string_view table,
                      std::string_view field, std::string_view data_name) {
  spdlog::info("upload {} started by {}: {}.{} of data name {}", id, Who(address), LogText(table),
               LogText(field), data_name);
}

void LogUploadRefused(int max_per_address, std::string_view address) {
  spdlog::warn("upload refused: {} uploads of client {} are open already", max_per_address,
               Who(address));
}

void LogUploadIdle(std::string_view id, std::string_view received, std::chrono::milliseconds idle,
                   std::string_view table, std::string_view field, std::string_view data_name) {
  spdlog::warn(
      "upload {} abandoned after {} bytes: nothing arrived for {} ms; {}.{} of data name {} "
      "keeps its old value",
      id, received, idle.count(), LogText(table), LogText(field), LogText(data_name));
}

void LogUploadDisplaced(std::string_view id, std::string_view address, std::string_view received,
                        std::chrono::milliseconds pressure_idle, bool address_full,
                        std::string_view table, std::string_view field,
                        std::string_view data_name) {
  spdlog::warn(
      "upload {} of {} abandoned after {} bytes: nothing arrived for {} ms and {} upload slots "
      "are taken; {}.{} of data name {} keeps its old value",
      id, Who(address), received, pressure_idle.count(), address_full ? "its client's" : "all",
      LogText(table), LogText(field), LogText(data_name));
}

void RandomTokens(int32_t out[2]) {
  uint32_t v[2];
  size_t got = 0;
  while (got < sizeof v) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the remainder. `out` is written only after all 8 bytes are in.
    const ssize_t n = ::getrandom(reinterpret_cast<char*>(v) + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ServerError("The system's random source failed");
    }
    got += static_cast<size_t>(n);
  }
  out[0] = static_cast<int32_t>(v[0]);
  out[1] = static_cast<int32_t>(v[1]);
}

}  // namespace kdx::server
