/*
 * Keeps partly received field values as database rows and turns them into a stored value when the
 * last chunk comes. Start either stores a one-chunk value at once or, under one lock shared by all
 * starts, makes room, counts and inserts the upload with its first chunk. AddChunk finds that row
 * again by id, token and key, lets JudgeChunk decide, then appends, ends or drops the upload. A
 * thread begun by the constructor discards idle rows until Stop. The process itself shares only
 * the stopping flag between threads, under mu_; the rest is guarded by row locks.
 */
#include "server/uploads/shared_uploads.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "server/call_key.h"
#include "server/errors.h"
#include "server/log_text.h"

namespace kdx::server {

namespace {

// pg_advisory_xact_lock key that serialises upload starts over all instances.
constexpr const char* kStartLock = "SELECT pg_advisory_xact_lock(7793003383316034662)";

std::string Num(int64_t v) { return std::to_string(v); }

// Packs the two token halves, a first, each with its lowest byte first, whatever the machine's
// byte order: a = 1, b = -1 gives 01 00 00 00 FF FF FF FF. Start stores these bytes and AddChunk
// compares them, so a changed layout would turn away the uploads already open.
std::string TokenBytes(int32_t a, int32_t b) {
  std::string t(8, '\0');
  for (int i = 0; i < 4; ++i) {
    t[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(a) >> (8 * i)) & 0xFF);
    t[static_cast<size_t>(4 + i)] =
        static_cast<char>((static_cast<uint32_t>(b) >> (8 * i)) & 0xFF);
  }
  return t;
}

// A staging file removed when the object goes.
class StagingFile {
 public:
  // Throws when no file can be made; the destructor then does not run, so nothing is closed or
  // unlinked.
  explicit StagingFile(const std::string& dir) {
    std::string tmpl = dir + "/upload-state-XXXXXX";
    // mkstemp overwrites the six X's in place, which is why the template is a local, writable
    // string and becomes the path only afterwards.
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ < 0) throw ServerError("The upload cannot be staged: no staging file");
    path_ = tmpl;
  }
  ~StagingFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped, and a call
  // interrupted by a signal is repeated. Empty data writes nothing, as with a zero-byte ending
  // chunk.
  void Write(std::string_view data) {
    const char* p = data.data();
    size_t n = data.size();
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw ServerError("The upload cannot be staged: the staging disk is full");
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

SharedUploads::SharedUploads(StateDb& db, DataSources& sources, std::string staging_dir,
                             std::chrono::milliseconds idle, int max_uploads, int max_per_address,
                             std::chrono::milliseconds pressure_idle)
    : db_(db),
      sources_(sources),
      dir_(std::move(staging_dir)),
      limits_{idle, max_uploads, max_per_address, pressure_idle} {
  // Errors from both calls are ignored here; a directory that cannot be used shows up later, when
  // a StagingFile cannot be created in it.
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
  // Started last, once the members it uses are set up.
  sweeper_ = std::thread([this] {
    std::unique_lock l(mu_);
    while (!stopping_) {
      cv_.wait_for(l, limits_.SweepPeriod());
      if (stopping_) break;
      // The sweep runs without mu_, so that a slow database holds up neither Stop() setting the
      // flag nor the check in Start.
      l.unlock();
      try {
        // An exception leaving the thread function would end the process, so a failed sweep is
        // logged and tried again after the next period.
        DiscardIdle();
      } catch (const std::exception& e) {
        spdlog::warn("upload sweeper: {}", LogText(e.what(), kLogErrorChars));
      }
      // Taken again before the loop tests stopping_: a Stop() that came during the sweep, whose
      // notification nobody was waiting for, is seen there.
      l.lock();
    }
  });
}

SharedUploads::~SharedUploads() { Stop(); }

void SharedUploads::Stop() {
  {
    // Setting the flag under mu_ keeps it from falling between the sweeper's test and its wait,
    // where the notification would be lost for a whole period.
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Waits for a sweep in progress. The joinable test lets the destructor call Stop() again after
  // an explicit one.
  if (sweeper_.joinable()) sweeper_.join();
}

size_t SharedUploads::pending() {
  auto c = db_.Acquire();
  return static_cast<size_t>(c.Exec("SELECT count(*) FROM kdx_state_uploads").Int(0, 0));
}

size_t SharedUploads::DropKey(uint16_t key) {
  auto c = db_.Acquire();
  // A chunk in progress holds its row lock: the upload goes once that chunk is stored.
  auto r = c.Exec(
      "DELETE FROM kdx_state_uploads WHERE key_number = $1"
      " RETURNING id, received, table_name, field",
      {StateArg::Text(Num(key))});
  for (int i = 0; i < r.rows(); ++i)
    spdlog::info("upload {} dropped after {} bytes: its key was removed; {}.{} keeps its old "
                 "value", r.Text(i, 0), r.Text(i, 1), LogText(r.Text(i, 2)),
                 LogText(r.Text(i, 3)));
  return static_cast<size_t>(r.rows());
}

// The cutoff is the database's now() + later - idle, so the clocks of the instances do not matter.
// With idle at 600,000 ms, later = 0 takes uploads untouched for over ten minutes; later = 600,001
// puts the cutoff 1 ms ahead and takes even one touched just now.
size_t SharedUploads::DiscardIdle(std::chrono::milliseconds later) {
  auto c = db_.Acquire();
  // An upload busy with a chunk holds its row lock: it is not idle, and is skipped.
  auto r = c.Exec(
      "DELETE FROM kdx_state_uploads WHERE id IN (SELECT id FROM kdx_state_uploads"
      " WHERE last_at < now() + ($1::bigint - $2::bigint) * interval '1 millisecond'"
      " FOR UPDATE SKIP LOCKED) RETURNING id, received, table_name, field, data_name",
      {StateArg::Text(Num(later.count())), StateArg::Text(Num(limits_.idle.count()))});
  for (int i = 0; i < r.rows(); ++i)
    LogUploadIdle(r.Text(i, 0), r.Text(i, 1), limits_.idle, r.Text(i, 2), r.Text(i, 3),
                  r.Text(i, 4));
  return static_cast<size_t>(r.rows());
}

std::unique_ptr<contract::BlobPointerArray> SharedUploads::Start(UploadTarget target,
                                                                const std::string& chunk,
                                                                const std::string& address) {
  auto answer = std::make_unique<contract::BlobPointerArray>();
  const auto size = static_cast<int64_t>(chunk.size());
  if (StartTooLarge(target, size)) {
    answer->Add(kUploadTooLarge);
    return answer;
  }
  // Such a value uses no slot and no state row. Its answer has the status alone, so a chunk sent
  // with that handle fails AddChunk's test for four elements.
  if (WholeValueInFirstChunk(size)) {
    // The whole value came with the first chunk.
    StagingFile f(dir_);
    f.Write(chunk);
    StoreUpload(target, f.path(), size, 0);
    answer->Add(kUploadAccepted);
    return answer;
  }
  {
    std::lock_guard l(mu_);
    if (stopping_) {
      answer->Add(kUploadBusy);
      return answer;
    }
  }
  int32_t token[2];
  RandomTokens(token);
  auto c = db_.Acquire();
  StateDb::Conn::Tx tx(c);
  // Held until the transaction ends, so no other start can insert between the count and the insert
  // below, and the limits hold exactly.
  c.Exec(kStartLock);
  int64_t open = 0, of_address = 0, holders = 0;
  auto count = [&] {
    auto r = c.Exec(
        "SELECT count(*), count(*) FILTER (WHERE address = $1), count(DISTINCT address)"
        " FROM kdx_state_uploads",
        {StateArg::Text(address)});
    open = r.Int(0, 0);
    of_address = r.Int(0, 1);
    // A caller with no open upload is counted as a holder too, so the share is worked out as if it
    // had its slot: three other addresses holding uploads give 4.
    holders = r.Int(0, 2) + (of_address == 0 ? 1 : 0);
  };
  count();
  // Under pressure: an upload idle for pressure_idle (of this address when its own slots
  // are taken) gives its slot up, one of an address over its share first, then the one idle
  // longest (DisplacedBefore); twice at most, as one may free the address's slot and one
  // the last free slot. One busy with a chunk holds its row lock and is skipped.
  for (int round = 0; round < 2 && (limits_.AllTaken(open) || limits_.AddressTaken(of_address));
       ++round) {
    const bool address_full = limits_.AddressTaken(of_address);
    // A null $2 switches the address filter off. The first sort key is a boolean and DESC puts
    // true first: with a share of 2, uploads of an address holding 3 come before those of one
    // holding 2, and last_at decides among equals.
    auto gone = c.Exec(
        "DELETE FROM kdx_state_uploads WHERE id = (SELECT u.id FROM kdx_state_uploads u"
        " WHERE u.last_at < now() - $1::bigint * interval '1 millisecond'"
        " AND ($2::text IS NULL OR u.address = $2)"
        " ORDER BY (SELECT count(*) FROM kdx_state_uploads h WHERE h.address = u.address)"
        " > $3::bigint DESC, u.last_at LIMIT 1 FOR UPDATE OF u SKIP LOCKED)"
        " RETURNING id, address, received, table_name, field, data_name",
        {StateArg::Text(Num(limits_.pressure_idle.count())),
         address_full ? StateArg::Text(address) : StateArg::Null(),
         StateArg::Text(Num(limits_.Share(holders)))});
    // Nothing has been idle long enough, so another round would find nothing either.
    if (gone.rows() == 0) break;
    LogUploadDisplaced(gone.Text(0, 0), gone.Text(0, 1), gone.Text(0, 2), limits_.pressure_idle,
                       address_full, gone.Text(0, 3), gone.Text(0, 4), gone.Text(0, 5));
    // The next round and the final test need the numbers after the deletion, and the share may
    // have changed with the holders.
    count();
  }
  if (limits_.AllTaken(open) || limits_.AddressTaken(of_address)) {
    if (limits_.AddressTaken(of_address)) LogUploadRefused(limits_.max_per_address, address);
    answer->Add(kUploadBusy);
    return answer;
  }
  // Only names and the reference value are kept, as the instance that ends the upload looks the
  // target up anew. key_number ties the upload to the calling key, which AddChunk and DropKey
  // match. chunk_size is not set here; the first append writes it.
  auto r = c.Exec(
      "INSERT INTO kdx_state_uploads (id, token, data_name, table_name, field, ref_field,"
      " ref_value, address, max_bytes, received, started_by, key_number) "
      "VALUES (nextval('kdx_state_upload_ids'), $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
      "RETURNING id",
      {StateArg::Bytes(TokenBytes(token[0], token[1])), StateArg::Text(target.source->name()),
       StateArg::Text(target.table.name), StateArg::Text(target.column.name),
       StateArg::Text(target.ref_column.name), StateArg::Text(target.ref.s),
       StateArg::Text(address), StateArg::Text(Num(target.max_bytes)), StateArg::Text(Num(size)),
       StateArg::Text(Num(db_.instance_id())), StateArg::Text(Num(CallKey::CurrentNumber()))});
  const auto id = static_cast<int32_t>(r.Int(0, 0));
  // In the same transaction as the upload row, so no other connection sees an upload without its
  // chunk at offset 0, where the ending loop begins.
  c.Exec("INSERT INTO kdx_state_chunks (upload, off, data) VALUES ($1, 0, $2)",
         {StateArg::Text(Num(id)), StateArg::Bytes(chunk)});
  tx.Commit();
  LogUploadStarted(id, address, target.table.name, target.column.name, target.source->name());
  // AddChunk reads the id from element 1 and the token halves from 2 and 3, so this order must
  // stay.
  answer->Add(kUploadAccepted);
  answer->Add(id);
  answer->Add(token[0]);
  answer->Add(token[1]);
  return answer;
}

int32_t SharedUploads::AddChunk(const std::string& data_name, const std::string& table,
                               const std::string& field, const std::string& chunk,
                               int64_t offset, const contract::BlobPointerArray* handle,
                               int64_t length) {
  if (!handle || handle->Count() < 4) return kUploadStop;
  const int32_t id = handle->GetItem(1);
  const std::string sid = Num(id);
  auto c = db_.Acquire();
  StateDb::Conn::Tx tx(c);
  // An unknown id, a wrong token and another key's upload all give no row and so the same answer.
  // FOR UPDATE holds the row until the transaction ends, which keeps `received` true while the
  // chunk is judged and stored.
  auto u = c.Exec(
      "SELECT data_name, table_name, field, ref_field, ref_value, max_bytes, received,"
      " chunk_size FROM kdx_state_uploads WHERE id = $1 AND token = $2 AND key_number = $3"
      " FOR UPDATE",
      {StateArg::Text(sid), StateArg::Bytes(TokenBytes(handle->GetItem(2), handle->GetItem(3))),
       StateArg::Text(Num(CallKey::CurrentNumber()))});
  if (u.rows() == 0) return kUploadStop;
  const std::string u_data(u.Text(0, 0)), u_table(u.Text(0, 1)), u_field(u.Text(0, 2));
  const int64_t max_bytes = u.Int(0, 5), received = u.Int(0, 6);
  int64_t chunk_size = u.Int(0, 7);
  // Ends the upload without storing anything; the field keeps its old value.
  auto fail = [&] {
    // Committed here so that the deletion stands even when the caller goes on to rethrow.
    c.Exec("DELETE FROM kdx_state_uploads WHERE id = $1", {StateArg::Text(sid)});
    tx.Commit();
    return kUploadStop;
  };
  const UploadProgress progress{id, u_data, u_table, u_field, received, max_bytes, chunk_size};
  const ChunkVerdict verdict =
      JudgeChunk(progress, data_name, table, field, chunk.size(), offset, length, chunk_size);
  // Refusing leaves the upload open for its rightful next chunk, while kStop deletes it; the
  // client gets the same status for both.
  if (verdict == ChunkVerdict::kRefuse) return kUploadStop;
  if (verdict == ChunkVerdict::kStop) return fail();
  if (verdict == ChunkVerdict::kDuplicate) return kUploadDuplicate;  // last_at stays
  if (verdict == ChunkVerdict::kAppend) {
    // Each offset must equal the sum of the sizes before it, as the ending loop finds chunks that
    // way: a first chunk of 7,999 bytes sits at 0, the next of 1,048,576 at 7,999, and received
    // becomes 1,056,575.
    c.Exec("INSERT INTO kdx_state_chunks (upload, off, data) VALUES ($1, $2, $3)",
           {StateArg::Text(sid), StateArg::Text(Num(offset)), StateArg::Bytes(chunk)});
    c.Exec(
        "UPDATE kdx_state_uploads SET received = $2, chunk_size = $3, last_at = now() "
        "WHERE id = $1",
        {StateArg::Text(sid), StateArg::Text(Num(received + length)),
         StateArg::Text(Num(chunk_size))});
    tx.Commit();
    return kUploadAccepted;
  }
  // The chunk ends the upload: the chunks in order into a staging file, one at a time, then
  // the value from it.
  UploadTarget t;
  // The table may have changed since the start, so the columns are looked up again; any failure
  // here drops the upload and passes the error on. The lease ends with this block, before the
  // value is stored.
  try {
    t.source = &sources_.Get(u_data);
    auto lease = t.source->Acquire();
    t.table = lease->DescribeTable(u_table);
    const ColumnInfo* col = t.table.Find(u_field);
    const ColumnInfo* ref = t.table.Find(u.Text(0, 3));
    if (!col || !ref)
      throw ArgumentError("Table \"" + t.table.name + "\" no longer has the upload's fields");
    t.column = *col;
    t.ref_column = *ref;
    t.ref = Param::Text(std::string(u.Text(0, 4)));
  } catch (...) {
    fail();
    throw;
  }
  StagingFile f(dir_);
  for (int64_t off = 0; off < received;) {
    auto piece = c.Exec("SELECT data FROM kdx_state_chunks WHERE upload = $1 AND off = $2",
                        {StateArg::Text(sid), StateArg::Text(Num(off))}, true);
    // An empty piece counts as missing, since it would leave `off` where it is and the loop would
    // never end.
    if (piece.rows() != 1 || piece.Text(0, 0).empty()) {
      spdlog::error("upload {}: the chunk at offset {} is missing; upload stopped", id, off);
      return fail();
    }
    f.Write(piece.Text(0, 0));
    off += static_cast<int64_t>(piece.Text(0, 0).size());
  }
  // The ending chunk goes straight from memory to the file and never becomes a chunk row.
  f.Write(chunk);
  try {
    StoreUpload(t, f.path(), received + length, id);
  } catch (...) {
    fail();
    throw;
  }
  // Only after the value is stored. A repeat of the ending chunk waits for the row lock, then
  // finds no row and answers kUploadStop.
  c.Exec("DELETE FROM kdx_state_uploads WHERE id = $1", {StateArg::Text(sid)});
  tx.Commit();
  return kUploadAccepted;
}

}  // namespace kdx::server
