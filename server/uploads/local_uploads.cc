/*
 * Stages uploads that arrive in chunks in local files and hands each complete one to StoreUpload
 * as the value of its field. Start takes a slot, writes the first chunk and registers the upload;
 * AddChunk appends until a short chunk ends it. Uploads also end when they fall idle, are
 * displaced to make room, lose their key or meet Stop. The maps and slot counts are guarded by
 * mu_, an upload's progress by its own mutex. A thread may take mu_ while it holds an upload's
 * mutex, never the other way round, which is why the methods copy pointers out of the map first.
 */
#include "server/uploads/local_uploads.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "server/call_key.h"
#include "server/errors.h"
#include "server/log_text.h"

namespace kdx::server {

namespace {

using Clock = std::chrono::steady_clock;

// write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
// where it stopped. On false a part of the data may already be in the file.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

UploadStore::~UploadStore() = default;

// Start builds the file names with this prefix and the constructor deletes by it, so the two must
// agree.
constexpr const char* kStagingPrefix = "upload-";

// Shared by the map and by the calls working on it, so an upload dropped from the map stays valid
// for a thread that still holds a pointer.
struct LocalUploads::Upload {
  // Receiving is left once, for Done or Failed, and not entered again. Whoever obtains mu must
  // test it, because another thread may have ended the upload during the wait.
  enum class State { Receiving, Done, Failed };
  std::mutex mu;  // serialises chunks and the write of the value
  int32_t id = 0;
  int32_t token[2] = {0, 0};
  UploadTarget target;
  std::string address;  // of the client that started it
  uint16_t key = 0;     // the number of the key whose call started it
  std::string path;
  int fd = -1;
  int64_t received = 0;
  int64_t chunk_size = 0;  // size of a full later chunk, fixed by the first later chunk
  // When it last received a chunk; written under mu, read by the sweeps under the
  // manager's lock alone.
  std::atomic<Clock::time_point> last{Clock::now()};
  State state = State::Receiving;

  // The staging file goes with the last pointer to the upload, not with its removal from the map.
  // The tests cover a Start that failed before the file was made.
  ~Upload() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

LocalUploads::LocalUploads(std::string staging_dir, std::chrono::milliseconds idle, int max_uploads,
                           int max_per_address, std::chrono::milliseconds pressure_idle)
    : dir_(std::move(staging_dir)), limits_{idle, max_uploads, max_per_address, pressure_idle} {
  // Errors on the directory are not raised here; they show in Start, when mkstemp cannot create a
  // file.
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
  // Staging files of a service that was killed: their uploads can never end.
  int removed = 0;
  for (auto it = std::filesystem::directory_iterator(dir_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Each file with the prefix is taken for a leftover, so the directory must not be shared with
    // another running service, whose open staging files would be deleted.
    if (it->path().filename().string().rfind(kStagingPrefix, 0) == 0 &&
        std::filesystem::remove(it->path(), ec))
      ++removed;
  }
  if (removed > 0) spdlog::warn("removed {} staging file(s) of uploads that never ended", removed);
  sweeper_ = std::thread([this] { Sweep(); });
}

LocalUploads::~LocalUploads() { Stop(); }

size_t LocalUploads::pending() const {
  // Counts registered uploads; one whose first chunk is still being written by Start holds a slot
  // but is not in this number.
  std::lock_guard l(mu_);
  return uploads_.size();
}

int64_t LocalUploads::pending_bytes() const {
  std::vector<std::shared_ptr<Upload>> open;
  {
    // Waiting for an upload's mutex can last as long as a chunk being written, so it is done on
    // copied pointers, after mu_ is released. The sum is thus not taken at a single instant.
    std::lock_guard l(mu_);
    for (const auto& [id, u] : uploads_) open.push_back(u);
  }
  int64_t total = 0;
  for (const auto& u : open) {
    std::lock_guard ul(u->mu);
    total += u->received;
  }
  return total;
}

// The caller holds mu_. An address whose count reaches zero is erased, because DiscardForRoom
// takes the size of the map as the number of addresses that hold slots.
void LocalUploads::ReleaseSlot(const std::string& address) {
  --slots_;
  auto it = slots_by_address_.find(address);
  if (it != slots_by_address_.end() && --it->second <= 0) slots_by_address_.erase(it);
}

// The slot is given back only by the call that really removes the entry. When Stop has already
// emptied the map, erase answers 0 and the slot is not released twice.
void LocalUploads::Drop(const Upload& u) {
  std::lock_guard l(mu_);
  if (uploads_.erase(u.id) > 0) ReleaseSlot(u.address);
}

// The state is settled before u.mu is released, also when storing throws, so a chunk that waited
// for the mutex is turned away instead of being appended to an ended upload.
void LocalUploads::Finish(Upload& u) {
  // Writes the staged bytes as the field's value. The caller holds u.mu.
  try {
    StoreUpload(u.target, u.path, u.received, u.id);
    u.state = Upload::State::Done;
  } catch (...) {
    u.state = Upload::State::Failed;
    throw;
  }
}

// Answers one element for a refusal or for a value that came whole, and four for an upload that
// goes on: the status, the id and the two tokens that AddChunk asks for.
std::unique_ptr<contract::BlobPointerArray> LocalUploads::Start(UploadTarget target,
                                                                 const std::string& chunk,
                                                                 const std::string& address) {
  auto answer = std::make_unique<contract::BlobPointerArray>();
  if (StartTooLarge(target, static_cast<int64_t>(chunk.size()))) {
    answer->Add(kUploadTooLarge);
    return answer;
  }
  auto u = std::make_shared<Upload>();
  u->address = address;
  u->key = CallKey::CurrentNumber();
  // Two rounds at most: one discard may free the address's slot, one the last free slot.
  for (int round = 0;; ++round) {
    bool address_full;
    {
      std::lock_guard l(mu_);
      auto by_address = slots_by_address_.find(address);
      const int of_address = by_address == slots_by_address_.end() ? 0 : by_address->second;
      address_full = limits_.AddressTaken(of_address);
      // Limits are tested and the slot is taken in one hold of mu_, so two calls cannot both get
      // the last one.
      if (!stopping_ && !limits_.AllTaken(slots_) && !address_full) {
        ++slots_;
        ++slots_by_address_[address];
        u->id = next_id_++;
        // The id after 2147483646 is 1; INT32_MAX itself is not given out, so the counter does not
        // overflow.
        if (next_id_ == INT32_MAX) next_id_ = 1;
        break;
      }
      // A slot freed by a discard is not reserved, and another call may take it first; after two
      // discards the client is told to come back later.
      if (stopping_ || round == 2) {
        answer->Add(kUploadBusy);
        return answer;
      }
    }
    if (!DiscardForRoom(address, address_full)) {
      if (address_full) LogUploadRefused(limits_.max_per_address, address);
      answer->Add(kUploadBusy);
      return answer;
    }
  }
  // The slot is the upload's once it is registered; until then it goes back on every way
  // out of this call.
  bool registered = false;
  // Its destructor locks mu_, so it must not run while this call holds mu_; the block that
  // registers the upload closes before the guard is destroyed. It refers to u->address and is
  // declared after u, so the string outlives it.
  struct SlotGuard {
    LocalUploads* m;
    const std::string& address;
    const bool& registered;
    ~SlotGuard() {
      if (registered) return;
      std::lock_guard l(m->mu_);
      m->ReleaseSlot(address);
    }
  } slot{this, u->address, registered};
  RandomTokens(u->token);
  u->target = std::move(target);
  std::string tmpl = dir_ + "/" + kStagingPrefix + std::to_string(u->id) + "-XXXXXX";
  u->fd = ::mkstemp(tmpl.data());
  if (u->fd < 0) throw ServerError("The upload cannot be staged: no staging file");
  // mkstemp has replaced the XXXXXX by now. The path is set after success only, so that the
  // destructor does not unlink a name that was not created.
  u->path = tmpl;
  if (!WriteAll(u->fd, chunk.data(), chunk.size()))
    throw ServerError("The upload cannot be staged: the staging disk is full");
  u->received = static_cast<int64_t>(chunk.size());
  if (WholeValueInFirstChunk(u->received)) {
    // The whole value came with the first chunk.
    std::lock_guard ul(u->mu);
    Finish(*u);
    answer->Add(kUploadAccepted);
    return answer;
  }
  // The idle time counts from here, not from the creation of the object, as writing the first
  // chunk may have been slow.
  u->last = Clock::now();
  {
    std::lock_guard l(mu_);
    // Stop may have run since the slot was taken. An upload registered after Stop had emptied the
    // map would not be discarded by it.
    if (stopping_) {
      answer->Add(kUploadBusy);
      return answer;
    }
    uploads_[u->id] = u;
    registered = true;
  }
  LogUploadStarted(u->id, u->address, u->target.table.name, u->target.column.name,
                   u->target.source->name());
  answer->Add(kUploadAccepted);
  answer->Add(u->id);
  answer->Add(u->token[0]);
  answer->Add(u->token[1]);
  return answer;
}

int32_t LocalUploads::AddChunk(const std::string& data_name, const std::string& table,
                                const std::string& field, const std::string& chunk,
                                int64_t offset, const contract::BlobPointerArray* handle,
                                int64_t length) {
  // Item 0 is the status from Start; items 1 to 3 are the id and the tokens read below.
  if (!handle || handle->Count() < 4) return kUploadStop;
  std::shared_ptr<Upload> u;
  {
    std::lock_guard l(mu_);
    auto it = uploads_.find(handle->GetItem(1));
    // Another key's upload is answered as an unknown one.
    if (it == uploads_.end() || it->second->key != CallKey::CurrentNumber()) return kUploadStop;
    u = it->second;
  }
  std::unique_lock ul(u->mu);
  // A wrong token stops the caller but leaves the upload as it is, so knowing an id is not enough
  // to end someone else's upload.
  if (u->token[0] != handle->GetItem(2) || u->token[1] != handle->GetItem(3)) return kUploadStop;
  if (u->state != Upload::State::Receiving) return kUploadStop;
  // Ends the upload without storing anything; the field keeps its old value.
  auto fail = [&] {
    u->state = Upload::State::Failed;
    Drop(*u);
    return kUploadStop;
  };
  const UploadProgress progress{.id = u->id,
                                .data_name = u->target.source->name(),
                                .table = u->target.table.name,
                                .field = u->target.column.name,
                                .received = u->received,
                                .max_bytes = u->target.max_bytes,
                                .chunk_size = u->chunk_size};
  int64_t chunk_size = 0;
  // A refused chunk leaves the upload open, while a stop ends it. A duplicate is acknowledged
  // without being written again and does not renew the idle time.
  switch (JudgeChunk(progress, data_name, table, field, chunk.size(), offset, length, chunk_size)) {
    case ChunkVerdict::kRefuse:
      return kUploadStop;
    case ChunkVerdict::kStop:
      return fail();
    case ChunkVerdict::kDuplicate:
      return kUploadDuplicate;
    case ChunkVerdict::kAppend:
    case ChunkVerdict::kEnd:
      break;
  }
  // After a failed write the file may end in part of the chunk, and a repeat would be appended
  // behind that part, so the upload cannot go on.
  if (!WriteAll(u->fd, chunk.data(), chunk.size())) {
    spdlog::error("upload {}: the staging file cannot be written; upload stopped", u->id);
    return fail();
  }
  u->received += length;
  u->last = Clock::now();
  u->chunk_size = chunk_size;
  // A chunk shorter than the fixed size is the last one: with a size of 1000, a chunk of 1000
  // keeps the upload open and one of 400 stores the value.
  if (length < u->chunk_size) {
    try {
      Finish(*u);
    } catch (...) {
      // The slot is given back before the error reaches the caller; Finish has already set Failed.
      Drop(*u);
      throw;
    }
    Drop(*u);
  }
  return kUploadAccepted;
}

void LocalUploads::Sweep() {
  std::unique_lock l(mu_);
  while (!stopping_) {
    cv_.wait_for(l, limits_.SweepPeriod());
    if (stopping_) break;
    // DiscardIdle takes mu_ itself, and the lock must be free for other calls during the pass.
    l.unlock();
    DiscardIdle(Clock::now());
    l.lock();
  }
}

bool LocalUploads::DiscardForRoom(const std::string& address, bool address_full) {
  const auto now = Clock::now();
  std::shared_ptr<Upload> chosen;
  DisplaceCandidate best;
  {
    std::lock_guard l(mu_);
    // The asking address counts as a holder even without a slot: if three others hold slots, the
    // share is worked out for four.
    const auto holders = static_cast<int64_t>(slots_by_address_.size()) +
                         (slots_by_address_.count(address) ? 0 : 1);
    const int64_t share = limits_.Share(holders);
    for (auto& [id, u] : uploads_) {
      // When the address is at its own limit, only one of its own uploads can make room;
      // discarding a stranger's would not help it.
      if (address_full && u->address != address) continue;
      const auto held = slots_by_address_.find(u->address);
      const bool over = held != slots_by_address_.end() && held->second > share;
      const DisplaceCandidate c{over, u->last.load()};
      if (now - c.last < limits_.pressure_idle) continue;
      if (!chosen || DisplacedBefore(c, best)) {
        chosen = u;
        best = c;
      }
    }
  }
  if (!chosen) return false;
  // An upload busy with a chunk is not idle.
  std::unique_lock ul(chosen->mu, std::try_to_lock);
  if (!ul.owns_lock() || chosen->state != Upload::State::Receiving ||
      now - chosen->last.load() < limits_.pressure_idle)
    return false;
  chosen->state = Upload::State::Failed;
  LogUploadDisplaced(std::to_string(chosen->id), chosen->address, std::to_string(chosen->received),
                     limits_.pressure_idle, address_full, chosen->target.table.name,
                     chosen->target.column.name, chosen->target.source->name());
  Drop(*chosen);
  return true;
}

size_t LocalUploads::DiscardIdle(std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<Upload>> due;
  {
    std::lock_guard l(mu_);
    // Collects under mu_ and discards afterwards, since Drop locks mu_ again. An upload idle for
    // exactly the limit is already due.
    for (auto& [id, u] : uploads_)
      if (now - u->last.load() >= limits_.idle) due.push_back(u);
  }
  size_t discarded = 0;
  for (auto& u : due) {
    // An upload busy with a chunk is not idle.
    std::unique_lock ul(u->mu, std::try_to_lock);
    if (!ul.owns_lock() || u->state != Upload::State::Receiving ||
        now - u->last.load() < limits_.idle)
      continue;
    u->state = Upload::State::Failed;
    LogUploadIdle(std::to_string(u->id), std::to_string(u->received), limits_.idle,
                  u->target.table.name, u->target.column.name, u->target.source->name());
    Drop(*u);
    ++discarded;
  }
  return discarded;
}

// Waits for each upload's mutex where the idle sweep skips a busy one, because a removed key must
// not keep an upload open. One whose last chunk completes during the wait is Done and is not
// counted.
size_t LocalUploads::DropKey(uint16_t key) {
  std::vector<std::shared_ptr<Upload>> hit;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, u] : uploads_)
      if (u->key == key) hit.push_back(u);
  }
  size_t dropped = 0;
  for (auto& u : hit) {
    std::lock_guard ul(u->mu);  // after a chunk in progress
    if (u->state != Upload::State::Receiving) continue;
    u->state = Upload::State::Failed;
    spdlog::info("upload {} dropped after {} bytes: its key was removed; {}.{} keeps its old "
                 "value", u->id, u->received, LogText(u->target.table.name),
                 LogText(u->target.column.name));
    Drop(*u);
    ++dropped;
  }
  return dropped;
}

void LocalUploads::Stop() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  std::map<int32_t, std::shared_ptr<Upload>> rest;
  {
    std::lock_guard l(mu_);
    // Emptying the map makes later chunks unknown to AddChunk at once. The slots are released here
    // because Drop will no longer find the entries.
    rest.swap(uploads_);
    for (const auto& [id, u] : rest) ReleaseSlot(u->address);
  }
  for (auto& [id, u] : rest) {
    // Lets a chunk in progress run to its end first; if it was the last one, the value is stored
    // and the upload is not reported as discarded.
    std::lock_guard ul(u->mu);
    if (u->state != Upload::State::Receiving) continue;
    u->state = Upload::State::Failed;
    spdlog::warn("upload {} discarded at stop after {} bytes; {}.{} keeps its old value", u->id,
                 u->received, LogText(u->target.table.name), LogText(u->target.column.name));
  }
}

}  // namespace kdx::server
