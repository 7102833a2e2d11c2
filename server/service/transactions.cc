/*
 * Keeps database transactions open between separate calls, each on its own leased connection and
 * found again by a random id. Begin reserves a place under the limits, opens the transaction and
 * files an Entry in `open_`; later calls Take the entry, which marks it busy, work through a Use,
 * and Give it back when the Use is destroyed. An entry ends by Remove, which records the reason in
 * `ended_` for late callers. One mutex guards this bookkeeping, while connections are opened and
 * handed back outside it. A reaper thread enforces the idle and lifetime limits.
 */
#include "server/service/transactions.h"

#include <spdlog/spdlog.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "server/call_key.h"
#include "server/log_text.h"
#include "server/service/service.h"

namespace kdx::server {

namespace {

// Why a transaction ended, as later calls are told.
constexpr const char* kUnknownText =
    "this service instance holds no transaction of that id (it ended, or the instance that "
    "began it is gone); nothing of it was committed";
constexpr const char* kStoppedText =
    "its service instance stopped and rolled it back; nothing of it was committed";
// Lost appends these texts to kTransactionLostPrefix, so they have to read on from it.
constexpr const char* kCommittedText = "it was committed";
constexpr const char* kCommitFailedText = "its commit failed and it was rolled back";
constexpr const char* kRolledBackText = "it was rolled back";
// Ended transactions remembered for the calls that still name them.
constexpr size_t kRememberEnded = 4096;

// Whole seconds are shortened, so 30000 ms reads "30 s" and 1500 ms stays "1500 ms".
std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

// Takes the host name, cut to 64 characters, with anything but letters, digits, '.', '_' and '-'
// turned into '-'. A colon is replaced too, so the one NewId adds after this name is the only one
// in the id.
std::string DefaultInstanceName() {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that was
  // cut short.
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "kdx";
  std::string name(host, std::min<size_t>(std::strlen(host), 64));
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-')
      ch = '-';
  return name;
}

// A transaction: its connection (with the transaction open on it) and its bookkeeping.
struct TransactionRegistry::Entry {
  std::string id;
  std::string address;
  DataSource* source = nullptr;
  uint16_t key = 0;  // the number of the key that began it: no other key's call reaches it
  // Empty until Begin has acquired the connection; the destructor allows for an entry that never
  // got one.
  std::optional<DataSource::Lease> lease;
  Clock::time_point begun;
  // Set by Begin and again when a call ends, so the idle time does not include the time a call was
  // running.
  Clock::time_point last_used;
  // Guarded by the registry's mutex. While it is set the entry is not removed from `open_`, which
  // is what keeps the bare pointer in a Use valid.
  bool busy = false;
  // Set while busy when the transaction must end as soon as its call does; `expired`
  // names the limit that ended it, if one did.
  std::string doomed;
  const char* expired = nullptr;
  // Stops the statement running on the connection; called from other threads (the reaper, Stop)
  // while the entry is busy.
  std::function<void()> interrupt;

  // The body runs before the members are destroyed, so the flag is cleared while the lease still
  // holds the connection.
  ~Entry() {
    // Back to the pool, which rolls back what is still open and resets the connection.
    if (lease) (*lease)->set_held_transaction(false);
  }
};

TransactionRegistry::TransactionRegistry(std::string instance_name, TransactionLimits limits)
    : instance_(instance_name.empty() ? DefaultInstanceName() : std::move(instance_name)),
      limits_(limits) {
  // Started in the body, when the members the loop uses have been constructed.
  reaper_ = std::thread([this] { ReaperLoop(); });
}

TransactionRegistry::~TransactionRegistry() {
  Stop();
  // Stop has set `stopped_`, which ends the loop. The thread must be gone before the mutex and
  // maps it uses are destroyed.
  if (reaper_.joinable()) reaper_.join();
}

std::string TransactionRegistry::NewId() const {
  // 128 bits from the kernel's random source (the same pool /dev/urandom reads).
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on until the array is full.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ServerError("Cannot draw a transaction id: the system's random source failed");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = instance_ + ":";
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f", and the 16 bytes give 32 digits.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// Works in three steps: count the new transaction under the lock, open it on a connection without
// the lock, then file it under the lock. A failure in the middle step undoes the count and passes
// the error on.
std::string TransactionRegistry::Begin(DataSource& source, std::string_view address) {
  const std::string addr(address);
  // With 10 connections the transactions may take 9 and one address 4; with 2 connections both
  // caps are 1.
  const int source_cap = std::max(1, source.max_connections() - 1);
  // One address takes at most half of those, so that another address can begin one.
  const int address_source_cap = std::max(1, source_cap / 2);
  const auto address_source = std::make_pair(addr, &source);
  {
    std::lock_guard l(mu_);
    if (stopped_) throw ServerError("The service is stopping");
    // Transactions still being opened count as well, otherwise two calls at the same moment could
    // both take the last place.
    const int total = static_cast<int>(open_.size()) + pending_;
    if (total >= limits_.max_total)
      throw LimitError("The service holds " + std::to_string(total) +
                       " open transactions, the most it allows (max_transactions = " +
                       std::to_string(limits_.max_total) + "); commit or roll back one first");
    if (limits_.max_per_address > 0 && per_address_[addr] >= limits_.max_per_address)
      throw LimitError("This client address holds " + std::to_string(per_address_[addr]) +
                       " open transactions, the most one address may hold "
                       "(max_transactions_per_address = " +
                       std::to_string(limits_.max_per_address) + ")");
    if (per_source_[&source] >= source_cap)
      throw LimitError("The transactions on data name \"" + source.name() + "\" hold " +
                       std::to_string(per_source_[&source]) + " of its " +
                       std::to_string(source.max_connections()) +
                       " connections, the most they may hold (one stays for other calls)");
    if (per_address_source_[address_source] >= address_source_cap)
      throw LimitError("This client address holds " +
                       std::to_string(per_address_source_[address_source]) +
                       " open transactions on data name \"" + source.name() +
                       "\", the most one address may hold there (half of the " +
                       std::to_string(source_cap) +
                       " its transactions may take, so that other addresses can begin one)");
    // The four counters rise together. From here on either the catch block below or, once the
    // entry is filed, Remove has to lower them again.
    ++pending_;
    ++per_address_[addr];
    ++per_source_[&source];
    ++per_address_source_[address_source];
  }
  auto entry = std::make_unique<Entry>();
  try {
    entry->lease.emplace(source.Acquire());
    (*entry->lease).DetachFromCall();
    Connection& c = **entry->lease;
    // The lock wait set here is the transaction's own bound, which Explain later names in its
    // message.
    c.BeginHeld(limits_.lock_wait);
    c.set_held_transaction(true);
    entry->interrupt = c.Interrupter();
    entry->id = NewId();
  } catch (...) {
    // The connection goes back before the counters drop, so the place is not offered while its
    // connection is still out.
    entry.reset();
    std::lock_guard l(mu_);
    --pending_;
    // Counters that reach zero are erased, so the maps do not keep growing with addresses that
    // have left.
    if (--per_address_[addr] == 0) per_address_.erase(addr);
    if (--per_source_[&source] == 0) per_source_.erase(&source);
    if (--per_address_source_[address_source] == 0) per_address_source_.erase(address_source);
    throw;
  }
  entry->address = addr;
  entry->source = &source;
  entry->key = CallKey::CurrentNumber();
  entry->begun = entry->last_used = Clock::now();
  // Copied now because the entry is moved into the map below.
  std::string id = entry->id;
  size_t open = 0;
  {
    std::lock_guard l(mu_);
    // Moves from pending to open within one lock, so the total that Begin checks never misses this
    // transaction.
    --pending_;
    open_.emplace(id, std::move(entry));
    open = open_.size();
  }
  spdlog::debug("transaction begun on {} ({} open)", LogText(source.name()), open);
  return id;
}

TransactionRegistry::Use::Use(TransactionRegistry* registry, Entry* entry)
    : registry_(registry), entry_(entry) {
  // Ties the call's cancellation to this connection: if the client goes away, the running
  // statement is interrupted.
  if (CallCancel::Current())
    cancel_ = std::make_unique<CallCancel::Registration>((*entry_->lease)->Interrupter());
}

// Clears the other's entry, so that only one of the two destructors gives the transaction back.
TransactionRegistry::Use::Use(Use&& other) noexcept
    : registry_(other.registry_),
      entry_(std::exchange(other.entry_, nullptr)),
      cancel_(std::move(other.cancel_)) {}

TransactionRegistry::Use::~Use() {
  if (!entry_) return;
  // The registration goes first, so a late cancellation cannot interrupt the connection once
  // another call uses it. Give comes last because the entry may be destroyed in it or taken by the
  // next call.
  cancel_.reset();
  // A statement interrupted because the client went away: the connection is not kept
  // once the transaction ends (an interrupt can outlive its statement).
  if (const CallCancel* call = CallCancel::Current(); call && call->cancelled())
    entry_->lease->DiscardOnReturn();
  (*entry_->lease)->ForgetInterrupt();
  registry_->Give(entry_);
}

Connection& TransactionRegistry::Use::connection() { return **entry_->lease; }

// Only marks the transaction; it ends when the Use is destroyed and Give sees the mark. A reason
// already set is kept.
void TransactionRegistry::Use::Lose(std::string why) {
  std::lock_guard l(registry_->mu_);
  if (entry_->doomed.empty()) entry_->doomed = std::move(why);
}

std::string TransactionRegistry::Use::doomed() const {
  std::lock_guard l(registry_->mu_);
  return entry_->doomed;
}

// Finds the transaction, checks its key, that no other call is using it and its limits, and marks
// it busy. `counted` is false for Commit and Rollback, so ending a transaction needs no place
// among the data name's calls.
TransactionRegistry::Use TransactionRegistry::Take(std::string_view id_view, bool counted) {
  const std::string id(id_view);
  Entry* e = nullptr;
  std::unique_ptr<Entry> gone;  // past a limit: given back to its pool outside the lock
  const char* limit = nullptr;
  std::optional<ServiceError> lost;
  {
    std::lock_guard l(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) throw Lost(id);
    // Another key's transaction is answered as an id never begun.
    if (it->second->key != CallKey::CurrentNumber())
      throw ServiceError(kTransactionLostClass, std::string(kTransactionLostPrefix) + kUnknownText);
    e = it->second.get();
    if (e->busy) throw ArgumentError(kTransactionBusyText);
    // Checked here as well as in the reaper, so a limit holds even when the reaper has not come
    // round yet.
    limit = Expired(*e, Clock::now());
    if (limit) {
      // Remove has to come first: it records the text that Lost then looks up.
      gone = Remove(id, ExpiredText(limit));
      lost = Lost(id);
    } else {
      e->busy = true;  // the entry stays while busy
    }
  }
  if (gone) {
    LogExpired(*gone, limit);
    // Handed back before the throw, so the rollback is done by the time the caller hears of it.
    gone.reset();
    throw *lost;
  }
  // Among its data name's calls, outside the registry's lock (EnterCall may wait a moment
  // for a place, or refuse the call; the transaction is then free for the next call).
  if (counted) {
    try {
      e->source->EnterCall();
    } catch (...) {
      // No Use exists yet to clear the busy mark, so it is done by hand.
      Give(e);
      throw;
    }
  }
  // Outside the lock: a call cancelled already runs the interrupter at once.
  return Use(this, e);
}

// Needs the mutex held, since it reads `ended_`. An id that is not remembered there gets the
// general text.
ServiceError TransactionRegistry::Lost(const std::string& id) const {
  auto it = ended_.find(id);
  return ServiceError(
      kTransactionLostClass,
      kTransactionLostPrefix + (it == ended_.end() ? std::string(kUnknownText) : it->second));
}

// The lifetime runs on during a call, the idle limit does not. With both passed, "lifetime" is the
// answer. ExpiredText compares these words, so they must match there.
const char* TransactionRegistry::Expired(const Entry& e, Clock::time_point now) const {
  if (now - e.begun >= limits_.lifetime) return "lifetime";
  if (!e.busy && now - e.last_used >= limits_.idle) return "idle";
  return nullptr;
}

std::string TransactionRegistry::ExpiredText(const char* limit) const {
  if (std::strcmp(limit, "idle") == 0)
    return "it received no call for " + Seconds(limits_.idle) +
           " (transaction_idle_timeout_s) and was rolled back; nothing of it was committed";
  return "it was open longer than the lifetime of " + Seconds(limits_.lifetime) +
         " (transaction_max_lifetime_s) and was rolled back; nothing of it was committed";
}

void TransactionRegistry::LogExpired(const Entry& e, const char* limit) const {
  spdlog::info("a transaction on {} from {} was rolled back ({} limit)", LogText(e.source->name()),
               e.address.empty() ? "-" : e.address, limit);
}

// Ends a call's hold on the entry and, if it was marked or is past its lifetime, the transaction
// too. The caller must not touch the entry afterwards.
void TransactionRegistry::Give(Entry* entry) noexcept {
  std::unique_ptr<Entry> gone;
  {
    std::lock_guard l(mu_);
    entry->busy = false;
    // Set before the check below, so that the idle time starts again at zero and the lifetime is
    // what can end the transaction here.
    entry->last_used = Clock::now();
    // A call that ended past the lifetime ends the transaction with it.
    if (entry->doomed.empty() && (entry->expired = Expired(*entry, entry->last_used)))
      entry->doomed = ExpiredText(entry->expired);
    if (!entry->doomed.empty()) gone = Remove(entry->id, entry->doomed);
  }
  if (gone && gone->expired) LogExpired(*gone, gone->expired);
  // Destroyed after the lock is released, as it returns the connection to its pool.
  gone.reset();
  // Wakes Stop, which waits until no entry is busy.
  cv_.notify_all();
}

// Needs the mutex held. Takes the entry out of the map and the counters, records the reason, and
// leaves it to the caller to destroy the result outside the lock. Null when the id is not open.
std::unique_ptr<TransactionRegistry::Entry> TransactionRegistry::Remove(const std::string& id,
                                                                        std::string why) {
  auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  // `id` may refer to the entry's own string, as it does from Give; owning the entry here keeps
  // that string alive after the erase.
  std::unique_ptr<Entry> e = std::move(it->second);
  open_.erase(it);
  if (--per_address_[e->address] == 0) per_address_.erase(e->address);
  if (--per_source_[e->source] == 0) per_source_.erase(e->source);
  const auto address_source = std::make_pair(e->address, static_cast<const DataSource*>(e->source));
  if (--per_address_source_[address_source] == 0) per_address_source_.erase(address_source);
  // Beyond 4096 remembered ids the oldest is dropped, and calls naming it get the general text
  // from then on.
  if (ended_.size() >= kRememberEnded && !ended_order_.empty()) {
    ended_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
  // Only a newly added id is queued, so `ended_order_` holds each remembered id once.
  if (ended_.insert_or_assign(id, std::move(why)).second) ended_order_.push_back(id);
  return e;
}

// Turns the error of a failed statement into one that tells the caller what became of the
// transaction. A plain return means that `e` stands as it is; otherwise a replacement is thrown.
void TransactionRegistry::Explain(Use& use, const ServiceError& e) {
  // The registry ended the transaction while the call ran (lifetime, stop): that, not the
  // interrupted statement's error, is the answer.
  if (const std::string why = use.doomed(); !why.empty())
    throw ServiceError(kTransactionLostClass, kTransactionLostPrefix + why);
  if (e.class_name() != kDatabaseErrorClass) return;
  Connection& c = use.connection();
  const bool sqlite = c.kind() == BackendKind::SQLite;
  // PostgreSQL's lock time-out is reported with the ordinary calls' bound (LockWaitText);
  // inside a held transaction the transaction's own bound applied, which the note names.
  std::string what = e.what();
  if (!sqlite && e.sql_state() == "55P03" && what == LockWaitText())
    what = "canceling statement due to lock timeout";
  // A conflict with another connection: what the caller is to do about it.
  std::string retry;
  // 55P03 is a lock not obtained; 40001 and 40P01 are PostgreSQL's codes for a serialization
  // failure and a deadlock. With other codes `retry` stays empty.
  if (e.sql_state() == "55P03") {
    retry = sqlite ? "another connection holds the database's write lock (SQLite has one "
                     "writer at a time): roll the transaction back and retry it"
                   : "another session holds a lock the statement needs, and a statement of "
                     "a transaction waits at most " +
                         std::to_string(limits_.lock_wait.count()) +
                         " ms for one (transaction_lock_timeout_ms): roll the transaction "
                         "back and retry it";
  } else if (e.sql_state() == "40001" || e.sql_state() == "40P01") {
    retry = sqlite ? "another connection committed a write after this transaction began "
                     "reading, so it may not write: roll the transaction back and retry it"
                   : "the transaction conflicts with another session's: roll it back and "
                     "retry it";
  }
  // The connection's state after the failure decides: still open, aborted until a rollback, or
  // already ended by the database.
  switch (c.TransactionState()) {
    case Connection::TxState::Open:
      if (retry.empty()) return;
      throw DatabaseError(what + " (" + retry + ")", e.sql_state());
    case Connection::TxState::Failed: {
      // The database's own message already says that the transaction is aborted, so nothing is
      // added.
      if (std::strstr(e.what(), "current transaction is aborted")) return;
      throw DatabaseError(
          what + (retry.empty() ? " (the transaction is aborted: every statement fails "
                                  "until it is rolled back, or rolled back to a savepoint)"
                                : " (" + retry + "; until then every statement fails)"),
          e.sql_state());
    }
    case Connection::TxState::Idle:
      // Without this mark the entry would stay open although its connection no longer has a
      // transaction.
      use.Lose(
          "the database rolled it back after a failed statement; nothing of it was "
          "committed");
      throw DatabaseError(
          std::string(e.what()) + " (the database rolled the transaction back: it is lost)",
          e.sql_state());
  }
}

// The transaction ends either way: the reason is set after the commit or in the catch block, and
// the Use, destroyed on leaving, has Give remove the entry.
void TransactionRegistry::Commit(std::string_view id) {
  Use use = Take(id, false);
  Connection& c = use.connection();
  try {
    c.Commit();
  } catch (...) {
    use.Lose(kCommitFailedText);
    throw;
  }
  use.Lose(kCommittedText);
}

void TransactionRegistry::Rollback(std::string_view id) {
  Use use = Take(id, false);
  use.connection().Rollback();
  use.Lose(kRolledBackText);
}

// Answers only the number rolled back at once. Those in a call are marked and left out of the
// count, and their running statements are not interrupted.
size_t TransactionRegistry::RollbackKey(uint16_t key, std::string why) {
  std::vector<std::unique_ptr<Entry>> gone;
  {
    std::lock_guard l(mu_);
    std::vector<std::string> ids;
    for (auto& [id, e] : open_) {
      if (e->key != key) continue;
      if (e->busy) {
        // Ends as soon as its call does.
        if (e->doomed.empty()) e->doomed = why;
      } else {
        ids.push_back(id);
      }
    }
    // The ids were copied first, since Remove erases from the map the loop above walks through.
    for (const std::string& id : ids) gone.push_back(Remove(id, why));
  }
  cv_.notify_all();
  // `gone` was declared outside the locked block, so its connections go back only after the mutex
  // is free.
  return gone.size();
}

void TransactionRegistry::Stop() {
  std::vector<std::unique_ptr<Entry>> gone;
  {
    std::unique_lock l(mu_);
    // From here Begin refuses new transactions and the reaper leaves its loop.
    stopped_ = true;
    for (auto& [id, e] : open_)
      if (e->busy) {
        e->doomed = kStoppedText;
        if (e->interrupt) e->interrupt();
      }
    // Waiting releases the mutex, which Give needs to clear the busy marks. The interrupts above
    // are there to shorten this wait.
    cv_.wait(l, [&] {
      return std::none_of(open_.begin(), open_.end(),
                          [](const auto& kv) { return kv.second->busy; });
    });
    std::vector<std::string> ids;
    for (auto& [id, e] : open_) ids.push_back(id);
    // What is left are the transactions with no call running; the marked ones were removed by
    // Give.
    for (const std::string& id : ids) gone.push_back(Remove(id, kStoppedText));
  }
  cv_.notify_all();
  if (!gone.empty()) spdlog::info("{} open transaction(s) rolled back at stop", gone.size());
}

size_t TransactionRegistry::open_count() const {
  std::lock_guard l(mu_);
  return open_.size();
}

void TransactionRegistry::ReaperLoop() {
  // A quarter of the shorter limit, kept between 20 ms and 1 s: a 2 s idle limit is checked each
  // 500 ms, a 60 s one each second.
  const auto period =
      std::clamp<Clock::duration>(std::min(limits_.idle, limits_.lifetime) / 4,
                                  std::chrono::milliseconds(20), std::chrono::seconds(1));
  std::unique_lock l(mu_);
  while (!stopped_) {
    // Give's notify also wakes this wait, which just brings the next scan forward.
    cv_.wait_for(l, period);
    if (stopped_) break;
    const auto now = Clock::now();
    std::vector<std::pair<std::string, const char*>> expired;
    for (auto& [id, e] : open_) {
      const char* limit = Expired(*e, now);
      if (!limit) continue;
      if (!e->busy) {
        // Collected now and removed after the loop, because erasing here would invalidate the
        // iteration.
        expired.emplace_back(id, limit);
      } else if (e->doomed.empty()) {
        // Past the lifetime in a call: its statement is stopped, and the call's end ends
        // the transaction (Give).
        e->doomed = ExpiredText(limit);
        e->expired = limit;
        if (e->interrupt) e->interrupt();
      }
    }
    if (expired.empty()) continue;
    std::vector<std::pair<std::unique_ptr<Entry>, const char*>> gone;
    for (const auto& [id, limit] : expired)
      gone.emplace_back(Remove(id, ExpiredText(limit)), limit);
    // The log and the rollbacks run without the mutex, so other calls are not held up; `gone` owns
    // the entries by then. The lock is taken again before `stopped_` is read.
    l.unlock();
    for (const auto& [e, limit] : gone) LogExpired(*e, limit);
    gone.clear();  // the connections go back to their pools outside the lock
    l.lock();
  }
}

// ---- the operations ----

TransactionService::TransactionService(KDXDataservice& service, TransactionLimits limits,
                                       std::string instance_name)
    : service_(service), registry_(std::move(instance_name), limits) {}

TransactionService::~TransactionService() = default;

TransactionService::R<contract::CT::String> TransactionService::BeginTransaction(
    const std::string& vDataname) {
  // The address the call came from is what the limits per client address count by.
  return registry_.Begin(service_.sources().Get(vDataname), CallAddress::Current());
}

TransactionService::R<contract::CT::Variant> TransactionService::TxExecuteSQL(
    const std::string& vTransactionID, const std::string& vSQL) {
  const int64_t n = registry_.Run(vTransactionID, [&](Connection& c) { return c.Execute(vSQL); });
  // Answered as a 64-bit Variant, so a large count is not clamped as in ExecuteSQL.
  return kdx::Variant(n);
}

TransactionService::R<contract::CT::Binary> TransactionService::TxGetDataAndSchema(
    const std::string& vTransactionID, const std::string& vSQL, int32_t vMaxRows) {
  // FetchOn builds the whole answer inside Run, while the transaction is still marked busy.
  return registry_.Run(vTransactionID,
                       [&](Connection& c) { return service_.FetchOn(c, vSQL, vMaxRows); });
}

void TransactionService::CommitTransaction(const std::string& vTransactionID) {
  registry_.Commit(vTransactionID);
}

void TransactionService::RollbackTransaction(const std::string& vTransactionID) {
  registry_.Rollback(vTransactionID);
}

std::unique_ptr<Spill> TransactionService::FetchToSpill(const std::string& id,
                                                        const std::string& sql, int32_t max_rows,
                                                        SpillAccount account) {
  return registry_.Run(id, [&](Connection& c) {
    // `account` is moved out of the capture, so this function can be run only once.
    return service_.FetchToSpillOn(c, sql, max_rows, std::move(account));
  });
}

}  // namespace kdx::server
