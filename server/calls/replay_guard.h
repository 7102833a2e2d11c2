// Replay refusal for version-2 (AES-256-GCM) request envelopes.
//
// A request is accepted only when its sealing time lies within the replay window of the
// service's clock and its salt has not been accepted before within that window. The salts
// of accepted requests are kept by a SaltStore for as long as a request carrying them
// could still pass the time check: until its time plus the window. One service keeps them
// in memory and in files that outlive it (LocalSalts with a SaltJournal); services
// that share their clients behind a balancer share a store (SharedSalts).
#ifndef KDX_SERVER_CALLS_REPLAY_GUARD_H_
#define KDX_SERVER_CALLS_REPLAY_GUARD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/calls/salt_journal.h"
#include "wire/envelope.h"

namespace kdx::server {

// Where accepted salts are remembered. Implementations are thread-safe: calls run on every
// worker at once.
class SaltStore {
 public:
  enum class Result {
    kNew,       // not seen: remembered until `keep_until_us`; accept the request
    kReplayed,  // remembered already (and not expired): refuse the request
    kFull,      // cannot remember more now: refuse the request (fail closed)
  };
  virtual ~SaltStore() = default;
  // Remembers `salt` until `keep_until_us` unless it is remembered already. `now_us` is
  // the service's clock; entries whose keep_until_us lies before it may be forgotten.
  // Both in microseconds since 1970-01-01T00:00:00 UTC. Throws only when the store itself
  // fails (a shared store's connection); the caller then refuses the request.
  virtual Result Remember(const wire::Salt& salt, int64_t keep_until_us, int64_t now_us) = 0;
};

// The salts of one service process, in memory, at most `max_salts` of them, and, when
// given a SaltJournal, also in its files: the store then starts with the salts that
// earlier runs of the service accepted and that have not expired, so a request accepted
// before a restart (or a crash of the process) is refused after it.
//
// Bound: exact. When `max_salts` salts are remembered and none of them has expired,
// Remember answers kFull, so the request is refused (fail closed: a salt that cannot be
// remembered could be replayed). The service logs that refusal as a warning; it lasts
// until older salts expire, at most one replay window. Size the bound above the rate of
// version-2 requests times the window (the default, 1,048,576, holds 3,495 requests a
// second for 300 s; at about 100 bytes a salt, estimated from the containers below, that
// is about 100 MiB when full). Salts loaded from the journal count too, even past the
// bound.
//
// Cost: the salts are spread over 16 shards by their last byte (random), each with its
// own lock, hash set and expiry heap; a call takes one shard's lock for an O(log n) insert
// plus the expired entries it drops, and one atomic count for the bound. Only when the
// count reaches the bound are the other shards' expired entries dropped too (one shard
// lock at a time) before the request is refused. With a journal, an accepted salt costs
// one write(2) besides.
class LocalSalts : public SaltStore {
 public:
  static constexpr size_t kDefaultMaxSalts = size_t{1} << 20;
  // Loads the journal's salts (see SaltJournal::Load) when there is one; throws when it
  // cannot be read.
  explicit LocalSalts(size_t max_salts = kDefaultMaxSalts,
                             std::unique_ptr<SaltJournal> journal = nullptr);
  ~LocalSalts() override;

  // Throws only when the journal cannot be written (the salt is then not remembered).
  Result Remember(const wire::Salt& salt, int64_t keep_until_us, int64_t now_us) override;
  // Salts remembered now (expired ones not yet dropped included). For tests.
  size_t size() const;
  // Salts taken from the journal at start.
  size_t loaded() const { return loaded_; }

 private:
  struct Shard;
  static constexpr size_t kShards = 16;
  bool Reserve();
  void ExpireAll(int64_t now_us);
  size_t max_;
  std::atomic<size_t> count_{0};  // salts in all shards; Reserve() keeps it within max_
  std::unique_ptr<Shard[]> shards_;
  std::unique_ptr<SaltJournal> journal_;
  size_t loaded_ = 0;
};

// The version-2 replay check of a service: the window and the store of accepted salts.
class ReplayGuard {
 public:
  // `window_s` >= 1. The guard owns `store`.
  ReplayGuard(int64_t window_s, std::unique_ptr<SaltStore> store);

  // Empty when the request sealed at `time_us` with `salt` may be accepted, `now_us` being
  // the service's clock (the salt is then remembered); otherwise the reason it is refused,
  // for the service's log: "the clocks of client and service disagree (...)" with the
  // difference in seconds, "the request was sent before (...)", or "too many requests
  // within the replay window (...)". The text before " (" stays the same for each kind.
  std::string Check(const wire::Salt& salt, int64_t time_us, int64_t now_us);

  int64_t window_s() const { return window_s_; }
  void set_store(std::unique_ptr<SaltStore> store) { store_ = std::move(store); }

 private:
  int64_t window_s_;
  std::unique_ptr<SaltStore> store_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_CALLS_REPLAY_GUARD_H_
