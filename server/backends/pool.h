// Data names and their connection pools. A DataSource opens connections on demand up to
// its limit, hands each to one user at a time (Lease) and keeps healthy ones for reuse.
//
// No call waits on a data name without bound, and a stalled data name never takes every
// HTTP worker (the calls are those of threads with a CallCancel::Scope; background threads
// take no place and wait as long as it takes):
// - bulkhead: the calls in progress that use one data name are at most `max_calls`. One
//   past it waits while the data name's calls turn over (a place was taken or given back
//   within `call_patience`), and is refused with BusyText() (SQLSTATE 55P03) as soon as
//   none has for that long: a burst of quick calls is served, while the calls of a stalled
//   data name leave the other data names their workers;
// - a call waits for a connection at most `wait_timeout` (then LimitError naming the data
//   name) and ends its wait at once when it is cancelled; at most `max_waiting` calls wait
//   at once, and one past them is refused at once with BusyText();
// - the same `max_waiting` bounds the statements that wait at once for the database's
//   write lock (SQLite; see LockWaiters), each wait bounded by LockWaitLimit().
// Thread-safe.
#ifndef KDX_SERVER_BACKENDS_POOL_H_
#define KDX_SERVER_BACKENDS_POOL_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/backends/backend.h"
#include "server/call_cancel.h"

namespace kdx::server {

struct DataSourceLimits {
  int max_connections = 1;
  std::chrono::milliseconds wait_timeout{5000};
  int max_waiting = 2;
  int max_calls = 0;  // 0: no limit
  std::chrono::milliseconds call_patience{200};
};

class DataSource {
 public:
  // `read_only`: every connection can write nothing (SQLite: the file opened read-only;
  // PostgreSQL: the role's rights are checked on each new connection, and a role that may
  // write is refused with ServerError naming what it may write). SetReadOnly changes it.
  DataSource(std::string name, std::string uri, DataSourceLimits limits, bool read_only = false);
  // The default limits with `max_connections`.
  DataSource(std::string name, std::string uri, int max_connections, bool read_only = false);
  ~DataSource();

  // A connection lent to one user. While the lease lives, the connection's interrupter is
  // registered with the calling thread's call (CallCancel), so that a call whose client
  // went away stops its statement; the registration ends before the connection goes back.
  class Lease {
   public:
    // `read_only`: how the connection was opened (see SetReadOnly).
    Lease(DataSource* source, std::unique_ptr<Connection> c, bool read_only);
    Lease(Lease&&) = default;
    ~Lease();
    Connection* operator->() const { return c_.get(); }
    Connection& operator*() const { return *c_; }
    // Ends the registration with the calling thread's call: for a lease kept beyond the
    // call that took it (a transaction held across calls registers per call itself).
    void DetachFromCall() { cancel_.reset(); }
    // The connection is closed rather than kept when the lease ends (a statement of it
    // was interrupted).
    void DiscardOnReturn() { discard_ = true; }

   private:
    DataSource* source_;
    std::unique_ptr<Connection> c_;
    std::unique_ptr<CallCancel::Registration> cancel_;
    bool read_only_;
    bool discard_ = false;
  };

  // A connection of this source; waits while every connection is in use (see above).
  // Enters the calling thread's call among the source's calls first (EnterCall). An idle
  // connection that is no longer open (Connection::StillOpen) is closed and another one
  // taken or opened, so a restart of the database fails no call. DatabaseError when the
  // backend refuses a new connection, or with BusyText() (55P03) when `max_waiting` calls
  // wait already; what the open check raised; LimitError when none came free within
  // `wait_timeout`; ServiceError "The call was cancelled" when the calling thread's call
  // is or gets cancelled.
  Lease Acquire();

  // Runs `check` on each connection the source opens from now on, before its first use: a
  // connection that `check` raises for is closed and Acquire raises what it raised. Set
  // before the source is shared with other threads.
  void set_open_check(std::function<void(Connection&)> check) { open_check_ = std::move(check); }

  // Counts the calling thread's call among this source's calls until its Scope ends (once
  // per call; nothing outside a call). When `max_calls` calls use the source, waits as said
  // above; DatabaseError BusyText() (55P03) when no place was taken or given back for
  // `call_patience`; ServiceError "The call was cancelled" when the call is cancelled.
  void EnterCall();
  // "Data name \"<name>\" is busy: <why>; try again"
  std::string BusyText(std::string_view why) const;

  const std::string& name() const { return name_; }
  const std::string& uri() const { return uri_; }
  BackendKind kind() const { return kind_; }
  int max_connections() const { return limits_.max_connections; }
  bool read_only() const;
  // From now on the connections the source lends are opened `read_only` (as the
  // constructor says): its idle connections opened otherwise are closed, and those lent
  // now are closed when they come back rather than kept. Lent ones stay their calls'.
  void SetReadOnly(bool read_only);
  // Opens one connection as `read_only` asks and closes it: what Acquire would raise for
  // it (for PostgreSQL read-only, ServerError naming what the role may write).
  void CheckOpen(bool read_only);
  const DataSourceLimits& limits() const { return limits_; }
  // Calls that use the source now (those EnterCall counted), calls waiting for a
  // connection, statements waiting for the database's lock.
  int calls() const;
  int waiting() const;
  int lock_waiting() const { return lock_waiters_->waiting(); }

 private:
  struct Idle {
    std::unique_ptr<Connection> c;
    bool read_only;  // how it was opened
  };
  // A new connection, checked as `read_only` asks.
  std::unique_ptr<Connection> Open(bool read_only);
  // Takes a connection back for reuse; closes it when `discard`, unhealthy or opened
  // otherwise than the source's read_only() now.
  void Return(std::unique_ptr<Connection> c, bool read_only, bool discard);

  std::string name_;
  std::string uri_;
  BackendKind kind_;
  DataSourceLimits limits_;
  bool read_only_;  // under mu_
  std::function<void(Connection&)> open_check_;
  std::shared_ptr<LockWaiters> lock_waiters_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  int open_ = 0;
  int waiting_ = 0;  // calls waiting for a connection
  int calls_ = 0;    // calls counted by EnterCall
  // When a place among the calls was last taken or given back.
  std::chrono::steady_clock::time_point calls_changed_;
};

class DataSources {
 public:
  void Add(const std::string& name, const std::string& uri, int max_connections,
           bool read_only = false);
  void Add(const std::string& name, const std::string& uri, DataSourceLimits limits,
           bool read_only = false);
  // The source of that name (exact, else without regard to letter case); ArgumentError
  // "Unknown data name ..." otherwise.
  DataSource& Get(const std::string& name);
  // As Get, null for an unknown name. Both raise ArgumentError "The data name holds a NUL
  // byte" for such a name.
  DataSource* Find(const std::string& name);
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::unique_ptr<DataSource>> sources_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_BACKENDS_POOL_H_
