// Transactions held open across calls: the KDXTransactions interface of the service.
//
// BeginTransaction leases a connection of the data name's pool, opens a transaction on it
// and keeps both in the registry under an id that cannot be guessed: this instance's name,
// ':' and 128 bits from the system's random source in hex. Every later call names the
// transaction by its id and runs on that connection; CommitTransaction and
// RollbackTransaction end it and give the connection back (rolled back and reset, as
// every pooled connection is).
//
// One call at a time per transaction: a second call while one runs is refused
// (ArgumentError kTransactionBusyText). Limits: a total and a per-client-address number of
// open transactions, and the transactions on one data name hold at most all but one of its
// connections (the last one stays for calls outside transactions), those of one client
// address at most half of that (at least one), so that another address can begin one.
//
// Time limits. A transaction that receives no call for the idle time-out (counted from the
// end of its last call) is rolled back, and so is one older than the lifetime, however
// often it is called: a call in flight then has its statement interrupted and is answered
// as lost, and a call that arrives past either limit is answered as lost before it runs,
// whether or not the reaper (which frees the connections) has come by yet. Stop() rolls
// back every one. A call naming a transaction that ended that way, or any id the registry
// does not hold, is answered with the class kTransactionLostClass and a text
// "Transaction lost: <why>"; the text never repeats the id.
//
// Locks. A statement of a transaction waits at most the lock wait for a lock another
// connection holds (Connection::BeginHeld), then fails with SQLSTATE 55P03; on SQLite a
// transaction takes the write lock only at its first write, so one that reads keeps no
// writer waiting, and a write that cannot take the lock fails at once (55P03, or 40001
// when another connection committed after the transaction read). Those failures' texts end
// by telling the caller to roll the transaction back and retry it.
//
// Failures inside a transaction: the backend's error passes on with its SQLSTATE; when it
// left the transaction aborted (PostgreSQL) the text says so and the transaction stays, to
// be rolled back; when the database rolled the transaction back itself (SQLite after an
// interrupt, or a connection gone) the text says so and the transaction is lost.
#ifndef KDX_SERVER_SERVICE_TRANSACTIONS_H_
#define KDX_SERVER_SERVICE_TRANSACTIONS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "contract/KDXDataServerLib_Intf.h"
#include "server/backends/pool.h"
#include "server/spill.h"

namespace kdx::server {

class KDXDataservice;

inline constexpr const char* kTransactionLostClass = "EKDXTransactionLost";
inline constexpr const char* kTransactionLostPrefix = "Transaction lost: ";
inline constexpr const char* kTransactionBusyText =
    "The transaction is running another call; a transaction takes one call at a time";

struct TransactionLimits {
  std::chrono::milliseconds idle{60000};       // from the end of the last call
  std::chrono::milliseconds lifetime{600000};  // from the begin, whatever the calls
  // The longest a statement of a transaction waits for a lock another connection holds.
  std::chrono::milliseconds lock_wait{10000};
  int max_total = 64;        // 0: no transaction may be begun
  int max_per_address = 16;  // 0: no limit per address
};

class TransactionRegistry {
 public:
  // `instance_name` opens every id (the host name when empty).
  TransactionRegistry(std::string instance_name, TransactionLimits limits);
  ~TransactionRegistry();
  TransactionRegistry(const TransactionRegistry&) = delete;
  TransactionRegistry& operator=(const TransactionRegistry&) = delete;

  // Begins a transaction on `source` for a client at `address`; answers its id. LimitError
  // past a limit; DatabaseError when the backend cannot begin one.
  std::string Begin(DataSource& source, std::string_view address);

  struct Entry;
  // One call's hold of a transaction: its connection for the call, with the connection's
  // interrupter registered with the calling thread's call. Given back when destroyed.
  class Use {
   public:
    Use(TransactionRegistry* registry, Entry* entry);
    Use(Use&& other) noexcept;
    Use& operator=(Use&&) = delete;
    ~Use();
    Connection& connection();
    // The transaction ends with this call, lost for `why` (the database ended it).
    void Lose(std::string why);
    // Why the transaction ends with this call (the registry doomed it while the call ran,
    // or Lose); empty while it goes on.
    std::string doomed() const;

   private:
    TransactionRegistry* registry_;
    Entry* entry_;
    std::unique_ptr<CallCancel::Registration> cancel_;
  };

  // The transaction `id` for one call. ServiceError kTransactionLostClass when the registry
  // does not hold it, another key began it (CallKey: the same text as an id never begun),
  // or it has passed its idle limit or lifetime (it is rolled back then); ArgumentError
  // kTransactionBusyText when a call of it runs. With `counted` the call counts among its
  // data name's calls (DataSource::EnterCall, which may refuse it); commit and rollback are
  // not, so that a busy data name never keeps a transaction open.
  Use Take(std::string_view id, bool counted = true);
  // Runs `f(connection)` inside the transaction, with the failure texts of the header (a
  // call that fails because the registry ended the transaction meanwhile is answered as
  // lost).
  template <typename F>
  auto Run(std::string_view id, F&& f) {
    Use use = Take(id);
    try {
      return f(use.connection());
    } catch (const ServiceError& e) {
      Explain(use, e);
      throw;
    }
  }
  // Ends the transaction: commits (DatabaseError when the commit fails: it is rolled back
  // then) or rolls back. Either way the id is known no more.
  void Commit(std::string_view id);
  void Rollback(std::string_view id);

  // Rolls back the open transactions begun by key `key` (one with a call in flight as
  // soon as that call ends); later calls naming them are lost for `why`. Answers how many
  // were open.
  size_t RollbackKey(uint16_t key, std::string why);

  // Rolls back every open transaction; later calls are lost "the service instance
  // stopped". Waits for calls in flight to end. Safe to call twice.
  void Stop();

  size_t open_count() const;
  const std::string& instance_name() const { return instance_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Raises the DatabaseError that tells what a failure did to the transaction (rethrows
  // `e` as it is when it did nothing to it).
  void Explain(Use& use, const ServiceError& e);
  void Give(Entry* entry) noexcept;
  // Removes `id`'s entry (caller holds mu_), remembering why it ended; the entry's lease
  // goes back to the pool when the answered pointer is destroyed, outside the lock.
  std::unique_ptr<Entry> Remove(const std::string& id, std::string why);
  // The limit `e` has passed at `now` (caller holds mu_): "idle", "lifetime", or null.
  const char* Expired(const Entry& e, Clock::time_point now) const;
  // Why a transaction ended at the limit Expired() named, as later calls are told.
  std::string ExpiredText(const char* limit) const;
  // The error of a call naming `id` that the registry does not hold (caller holds mu_).
  ServiceError Lost(const std::string& id) const;
  void LogExpired(const Entry& e, const char* limit) const;
  void ReaperLoop();
  std::string NewId() const;

  std::string instance_;
  TransactionLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // the reaper's wake-up, and the end of calls for Stop
  std::map<std::string, std::unique_ptr<Entry>> open_;
  int pending_ = 0;  // begins between their slot and their entry
  std::unordered_map<std::string, int> per_address_;
  std::unordered_map<const DataSource*, int> per_source_;
  std::map<std::pair<std::string, const DataSource*>, int> per_address_source_;
  // Why transactions ended, for the calls that still name them (the oldest forgotten first).
  std::unordered_map<std::string, std::string> ended_;
  std::deque<std::string> ended_order_;
  bool stopped_ = false;
  std::thread reaper_;
};

// The KDXTransactions operations on the service's data names.
class TransactionService final : public contract::IKDXTransactions {
 public:
  TransactionService(KDXDataservice& service, TransactionLimits limits, std::string instance_name);
  ~TransactionService() override;

  using CT = contract::CT;
  template <CT T>
  using R = contract::Result<T>;

  R<CT::String> BeginTransaction(const std::string& vDataname) override;
  R<CT::Variant> TxExecuteSQL(const std::string& vTransactionID, const std::string& vSQL) override;
  R<CT::Binary> TxGetDataAndSchema(const std::string& vTransactionID, const std::string& vSQL,
                                   int32_t vMaxRows) override;
  void CommitTransaction(const std::string& vTransactionID) override;
  void RollbackTransaction(const std::string& vTransactionID) override;

  // TxGetDataAndSchema for a streamed answer: the rows into a spill (as
  // KDXDataservice::FetchDatasetToSpill).
  std::unique_ptr<Spill> FetchToSpill(const std::string& id, const std::string& sql,
                                      int32_t max_rows, SpillAccount account);

  TransactionRegistry& registry() { return registry_; }
  void Stop() { registry_.Stop(); }

 private:
  KDXDataservice& service_;
  TransactionRegistry registry_;
};

// The instance name a service without one configured uses: the host name, cut to 64
// characters, each character outside [A-Za-z0-9._-] made '-'.
std::string DefaultInstanceName();

}  // namespace kdx::server

#endif  // KDX_SERVER_SERVICE_TRANSACTIONS_H_
