#include "server/calls/replay_guard.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <queue>

namespace kdx::server {

namespace {

// Salts are random (they come from authenticated envelopes, whose sealers draw them fresh),
// so eight of their bytes are a good hash as they are.
struct SaltHash {
  size_t operator()(const wire::Salt& s) const noexcept {
    uint64_t h;
    std::memcpy(&h, s.data(), sizeof h);
    return static_cast<size_t>(h);
  }
};

struct Expiry {
  int64_t keep_until_us;
  wire::Salt salt;
  bool operator>(const Expiry& o) const { return keep_until_us > o.keep_until_us; }
};

}  // namespace

// Written by hand: no packaged container keeps a bounded, expiring set; this is a hash set
// beside a min-heap of expiry times, under one lock per shard.
struct LocalSalts::Shard {
  std::mutex mu;
  std::unordered_map<wire::Salt, int64_t, SaltHash> salts;  // salt -> keep_until_us
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<Expiry>> expiries;

  // Drops the entries whose time has passed; answers how many. Caller holds `mu`.
  size_t Expire(int64_t now_us) {
    size_t dropped = 0;
    while (!expiries.empty() && expiries.top().keep_until_us < now_us) {
      auto it = salts.find(expiries.top().salt);
      // A salt taken again after it expired has a later entry of its own.
      if (it != salts.end() && it->second < now_us) {
        salts.erase(it);
        ++dropped;
      }
      expiries.pop();
    }
    return dropped;
  }
  void Add(const wire::Salt& salt, int64_t keep_until_us) {
    salts.insert_or_assign(salt, keep_until_us);
    expiries.push(Expiry{keep_until_us, salt});
  }
};

LocalSalts::LocalSalts(size_t max_salts, std::unique_ptr<SaltJournal> journal)
    : max_(std::max<size_t>(1, max_salts)),
      shards_(std::make_unique<Shard[]>(kShards)),
      journal_(std::move(journal)) {
  if (!journal_) return;
  const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Taken whatever the bound: forgetting one would let its request be replayed.
  journal_->Load(now_us, [this](const wire::Salt& salt, int64_t keep_until_us) {
    Shard& shard = shards_[salt[wire::kSaltSize - 1] % kShards];
    std::lock_guard lock(shard.mu);
    auto it = shard.salts.find(salt);
    if (it == shard.salts.end()) {
      shard.Add(salt, keep_until_us);
      count_.fetch_add(1, std::memory_order_relaxed);
      ++loaded_;
    } else if (it->second < keep_until_us) {
      shard.Add(salt, keep_until_us);
    }
  });
}

LocalSalts::~LocalSalts() = default;

bool LocalSalts::Reserve() {
  size_t n = count_.load(std::memory_order_relaxed);
  do {
    if (n >= max_) return false;
  } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void LocalSalts::ExpireAll(int64_t now_us) {
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    count_.fetch_sub(shards_[i].Expire(now_us), std::memory_order_relaxed);
  }
}

SaltStore::Result LocalSalts::Remember(const wire::Salt& salt, int64_t keep_until_us,
                                              int64_t now_us) {
  Shard& shard = shards_[salt[wire::kSaltSize - 1] % kShards];
  std::unique_lock lock(shard.mu);
  count_.fetch_sub(shard.Expire(now_us), std::memory_order_relaxed);
  if (shard.salts.count(salt)) return Result::kReplayed;
  if (!Reserve()) {
    // Full unless other shards hold expired salts: drop those (never holding two shard
    // locks at once), then look again, the salt included (another call may have taken it).
    lock.unlock();
    ExpireAll(now_us);
    lock.lock();
    if (shard.salts.count(salt)) return Result::kReplayed;
    if (!Reserve()) return Result::kFull;
  }
  if (journal_) {
    try {
      journal_->Append(salt, keep_until_us, now_us);
    } catch (...) {
      count_.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
  }
  shard.Add(salt, keep_until_us);
  return Result::kNew;
}

size_t LocalSalts::size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].salts.size();
  }
  return n;
}

ReplayGuard::ReplayGuard(int64_t window_s, std::unique_ptr<SaltStore> store)
    : window_s_(std::max<int64_t>(1, window_s)), store_(std::move(store)) {}

std::string ReplayGuard::Check(const wire::Salt& salt, int64_t time_us, int64_t now_us) {
  const int64_t window_us = window_s_ * 1000000;
  // now_us +- window_us stays far inside int64 for any clock this side of the year 200,000.
  if (time_us < now_us - window_us || time_us > now_us + window_us) {
    // The sealing time is any 64-bit value: the difference is computed in floating point.
    const double ahead_s =
        (static_cast<double>(time_us) - static_cast<double>(now_us)) / 1e6;
    char text[200];
    std::snprintf(text, sizeof text,
                  "the clocks of client and service disagree (the request was sealed %.0f s "
                  "%s the service's clock; the replay window is %" PRId64 " s)",
                  std::fabs(ahead_s), ahead_s > 0 ? "ahead of" : "behind", window_s_);
    return text;
  }
  switch (store_->Remember(salt, time_us + window_us, now_us)) {
    case SaltStore::Result::kNew:
      return {};
    case SaltStore::Result::kReplayed:
      return "the request was sent before (its salt was accepted within the replay window)";
    case SaltStore::Result::kFull:
      break;
  }
  return "too many requests within the replay window (the store of accepted salts is full; "
         "refused until older salts expire)";
}

}  // namespace kdx::server
