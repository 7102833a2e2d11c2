// The salts of accepted version-2 requests, written to files so that a service that
// restarts (stopped, killed or crashed) still refuses the requests it accepted before.
//
// One record per salt, appended with one write(2) to the file of the minute its keep-until
// time falls in (salts-<minute>.v1 in the folder): 16 bytes of salt, then the keep-until time
// as a little-endian 64-bit count of microseconds since 1970. A file whose minute has
// passed holds only expired salts and is removed. No fsync: a record is in the system's
// page cache once write(2) returns, which a killed or crashed process does not lose; a
// crash of the machine itself may lose the last few seconds of records (docs/service.md).
//
// Written by hand: the only read is at start, and every accepted request pays for the
// write, which here is one system call under one lock; SQLite would add a B-tree insert
// and its own locking to each version-2 call for nothing the service needs.
//
// Thread-safe. Errors: kdx::Exception naming the folder and the system's reason.
#ifndef KDX_SERVER_CALLS_SALT_JOURNAL_H_
#define KDX_SERVER_CALLS_SALT_JOURNAL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "wire/envelope.h"

namespace kdx::server {

class SaltJournal {
 public:
  // Bytes of one record.
  static constexpr size_t kRecordSize = wire::kSaltSize + 8;
  // Microseconds of keep-until time that share one file.
  static constexpr int64_t kFileSpanUs = 60'000'000;

  // Creates `folder` (mode 0700) when it does not exist. Throws when it cannot.
  explicit SaltJournal(std::string folder);
  ~SaltJournal();
  SaltJournal(const SaltJournal&) = delete;
  SaltJournal& operator=(const SaltJournal&) = delete;

  // Hands every salt of the files that is remembered until `now_us` or later to `take`,
  // and removes the files that hold expired salts only. Answers how many it handed over.
  // A file's trailing bytes short of a record are ignored and cut off.
  size_t Load(int64_t now_us, const std::function<void(const wire::Salt&, int64_t)>& take);

  // Writes the record of `salt`; when this returns, a restart finds it. Throws when it
  // cannot (the file is then left as it was): the caller refuses the request.
  void Append(const wire::Salt& salt, int64_t keep_until_us, int64_t now_us);

  const std::string& folder() const { return folder_; }

 private:
  int FileFor(int64_t minute, int64_t now_us);  // caller holds mu_
  void DropExpired(int64_t now_us);             // caller holds mu_
  std::string PathOf(int64_t minute) const;

  std::string folder_;
  std::mutex mu_;
  std::map<int64_t, int> files_;  // minute -> descriptor (-1: not open), every file known
};

}  // namespace kdx::server

#endif  // KDX_SERVER_CALLS_SALT_JOURNAL_H_
